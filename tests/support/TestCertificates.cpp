/*
 * Builds a two-certificate chain in memory: a self-signed authority with a fresh P-256 key, then a
 * server certificate for the host signed by that key. Each OpenSSL step goes through a check that
 * throws, while smart pointers free the keys and certificates. The authority has to be complete
 * first, since the server certificate takes its issuer name and key identifier from it. The
 * authority's private key is not handed out.
 */
#include "support/TestCertificates.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace qm::fakes {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char *what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificates: ") + what);
  }
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  require(key != nullptr, "key generation");
  return key;
}

// The context tells OpenSSL where computed values come from: "hash" digests the subject's public
// key, "keyid" copies the issuer's subject key identifier. So the public key must be set before
// this is called.
void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  require(X509_add_ext(certificate, extension, -1) == 1, "add extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed authority; issuerKey must then be the subject's own key, or
// the signature will not verify.
Certificate issue(const std::string &commonName, EVP_PKEY *subjectKey, X509 *issuer,
                  EVP_PKEY *issuerKey, long serial) {
  Certificate certificate(X509_new(), &X509_free);
  require(certificate != nullptr, "certificate");
  X509 *c = certificate.get();
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  require(X509_set_version(c, 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  require(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(c), 86400) != nullptr, "not after");
  require(X509_set_pubkey(c, subjectKey) == 1, "public key");
  X509_NAME *name = X509_get_subject_name(c);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char *>(commonName.c_str()),
                                     -1, -1, 0) == 1,
          "name");
  // The name is copied, so a self-signed certificate needs its CN entry added before this.
  require(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  X509 *signer = issuer ? issuer : c;
  if (issuer == nullptr) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    // TLS clients match the host against this entry rather than the CN.
    addExtension(c, signer, NID_subject_alt_name, ("DNS:" + commonName).c_str());
    addExtension(c, signer, NID_authority_key_identifier, "keyid");
  }
  // Signed last, because the signature covers every field and extension set above.
  require(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signature");
  return certificate;
}

template <typename Write> std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  require(bio != nullptr && write(bio.get()) == 1, "PEM");
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns the bytes, so they are copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

TestCertificates TestCertificates::issueFor(const std::string &host) {
  Key authorityKey = newKey();
  Certificate authority =
      issue("Quillmarch test authority", authorityKey.get(), nullptr, authorityKey.get(), 1);
  Key serverKey = newKey();
  Certificate server = issue(host, serverKey.get(), authority.get(), authorityKey.get(), 2);
  TestCertificates out;
  out.authorityPem = pem([&](BIO *bio) { return PEM_write_bio_X509(bio, authority.get()); });
  out.serverCertificatePem = pem([&](BIO *bio) { return PEM_write_bio_X509(bio, server.get()); });
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  out.serverKeyPem = pem([&](BIO *bio) {
    return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

} // namespace qm::fakes
