/*
 * Translates a GLib error, given as domain name and code, into the domain and code pair the load
 * reducer judges. mapLoadFailure() scans one fixed table from the top, and the first matching row
 * wins; without a match the error passes through unchanged. Domains are compared as text, which
 * lets the table cover the HTTP library without linking it. A refused certificate has a function
 * of its own and does not go through the table.
 */
#include "app/window/LoadFailureMap.h"

#include "app/shell/ShellLoadReducer.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace qm {

namespace {

struct Row {
  // Views a string literal, which lives as long as the program.
  std::string_view domain;
  int code; // -1: every code of the domain
  std::int64_t urlCode;
};

// URL-loading codes.
constexpr std::int64_t kCancelled = -999;
constexpr std::int64_t kBadURL = -1000;
constexpr std::int64_t kTimedOut = -1001;
constexpr std::int64_t kUnsupportedURL = -1002;
constexpr std::int64_t kCannotFindHost = -1003;
constexpr std::int64_t kCannotConnectToHost = -1004;
constexpr std::int64_t kConnectionLost = -1005;
constexpr std::int64_t kDNSLookupFailed = -1006;
constexpr std::int64_t kTooManyRedirects = -1007;
constexpr std::int64_t kNotConnectedToInternet = -1009;
constexpr std::int64_t kBadServerResponse = -1011;
constexpr std::int64_t kCannotParseResponse = -1017;
constexpr std::int64_t kFileDoesNotExist = -1100;
constexpr std::int64_t kSecureConnectionFailed = -1200;
constexpr std::int64_t kServerCertificateUntrusted = -1202;

// The HTTP library's session errors, by their documented numbers (the app
// does not link it directly).
constexpr int kSoupParsing = 0;
constexpr int kSoupEncoding = 1;
constexpr int kSoupTooManyRedirects = 2;
constexpr int kSoupTooManyRestarts = 3;
constexpr int kSoupRedirectNoLocation = 4;
constexpr int kSoupRedirectBadURI = 5;

// A row for one code must stand above a -1 row of the same domain, or it would never be reached.
// GLib defines G_IO_ERROR_CONNECTION_CLOSED as another name for G_IO_ERROR_BROKEN_PIPE, so those
// two rows have the same key and the first one decides.
const Row kRows[] = {
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_CANCELLED, kCancelled},
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_TRANSPORT, kConnectionLost},
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, kUnsupportedURL},
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, kFileDoesNotExist},
    // A navigation replaced before it committed: the engine's own cancel.
    {"WebKitPolicyError", WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, kCancelled},
    {"g-io-error-quark", G_IO_ERROR_CANCELLED, kCancelled},
    {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, kTimedOut},
    {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, kCannotConnectToHost},
    {"g-io-error-quark", G_IO_ERROR_HOST_UNREACHABLE, kCannotConnectToHost},
    {"g-io-error-quark", G_IO_ERROR_PROXY_FAILED, kCannotConnectToHost},
    {"g-io-error-quark", G_IO_ERROR_NETWORK_UNREACHABLE, kNotConnectedToInternet},
    {"g-io-error-quark", G_IO_ERROR_CONNECTION_CLOSED, kConnectionLost},
    {"g-io-error-quark", G_IO_ERROR_BROKEN_PIPE, kConnectionLost},
    {"g-io-error-quark", G_IO_ERROR_NOT_CONNECTED, kConnectionLost},
    {"g-io-error-quark", G_IO_ERROR_INVALID_DATA, kCannotParseResponse},
    {"g-resolver-error-quark", G_RESOLVER_ERROR_NOT_FOUND, kCannotFindHost},
    {"g-resolver-error-quark", G_RESOLVER_ERROR_TEMPORARY_FAILURE, kDNSLookupFailed},
    {"g-resolver-error-quark", G_RESOLVER_ERROR_INTERNAL, kDNSLookupFailed},
    {"g-tls-error-quark", -1, kSecureConnectionFailed},
    {"soup-session-error-quark", kSoupParsing, kCannotParseResponse},
    {"soup-session-error-quark", kSoupEncoding, kCannotParseResponse},
    {"soup-session-error-quark", kSoupTooManyRedirects, kTooManyRedirects},
    {"soup-session-error-quark", kSoupTooManyRestarts, kTooManyRedirects},
    {"soup-session-error-quark", kSoupRedirectNoLocation, kBadServerResponse},
    {"soup-session-error-quark", kSoupRedirectBadURI, kBadURL},
};

} // namespace

LoadFailure mapLoadFailure(std::string_view glibDomain, int code) {
  for (const Row &row : kRows) {
    // Both domain and code must match unless the row holds -1: a timed-out GIO error becomes
    // -1001, while a TLS error of whatever code becomes -1200.
    if (row.domain == glibDomain && (row.code == -1 || row.code == code)) {
      return {std::string(ShellLoadErrors::urlDomain), row.urlCode};
    }
  }
  // The GLib domain stays with the code, so the number cannot be mistaken for a URL-loading code.
  return {std::string(glibDomain), code};
}

// Gives -1202, which tells a refused certificate apart from the -1200 of other TLS errors.
LoadFailure tlsCertificateFailure() {
  return {std::string(ShellLoadErrors::urlDomain), kServerCertificateUntrusted};
}

} // namespace qm
