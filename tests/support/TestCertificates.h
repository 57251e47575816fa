#pragma once

#include <string>

namespace qm::fakes {

// A certificate authority made at run time and a server certificate it
// issued for one host name, all in PEM. Nothing is stored: a test writes
// them where its sandbox alone can see them.
struct TestCertificates {
  std::string authorityPem;
  std::string serverCertificatePem;
  std::string serverKeyPem;

  // Valid from an hour ago for a day; throws std::runtime_error on failure.
  static TestCertificates issueFor(const std::string &host);
};

} // namespace qm::fakes
