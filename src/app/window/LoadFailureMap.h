#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// A failed load in the load reducer's vocabulary.
struct LoadFailure {
  std::string domain;
  std::int64_t code;
  bool operator==(const LoadFailure &) const = default;
};

// The web engine reports failures as GLib errors of several domains (its
// own, GIO's, the resolver's, TLS, the HTTP library's). This table maps them
// onto the URL-loading codes the reducer retries or gives up on; an error it
// does not know keeps its own domain, so it is never retried.
LoadFailure mapLoadFailure(std::string_view glibDomain, int code);

// A certificate the engine would not accept: a secure-connection failure,
// never an error we let the page get past.
LoadFailure tlsCertificateFailure();

} // namespace qm
