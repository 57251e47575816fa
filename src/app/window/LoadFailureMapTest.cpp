/*
 * Checks the failure table together with the reducer's retry rule. Domains are taken from the
 * libraries' own error quarks, so a misspelt domain string in the table makes a case fail. Errors
 * without a row and the certificate failure are tested apart, as neither may be retried.
 */
#include "app/window/LoadFailureMap.h"

#include "app/shell/ShellLoadReducer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace qm {
namespace {

// The quark's text is the domain name that a GError of that domain carries.
std::string domainOf(GQuark quark) { return g_quark_to_string(quark); }

TEST(LoadFailureMap, EngineErrorsBecomeRetriedOrFinalCodes) {
  struct Case {
    GQuark domain;
    int code;
    std::int64_t urlCode;
    bool retried;
  };
  // Cancelled loads, TLS errors and a missing file are final; refused, timed-out or lost
  // connections and failed lookups are retried.
  const Case cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, -999, false},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, -999,
       false},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, -999, false},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, -1004, true},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, -1001, true},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, -1009, true},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, -1005, true},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, -1003, true},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, -1006, true},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, -1200, false},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, -1200, false},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, -1100, false},
  };
  for (const Case &c : cases) {
    const LoadFailure failure = mapLoadFailure(domainOf(c.domain), c.code);
    EXPECT_EQ(failure, (LoadFailure{"NSURLErrorDomain", c.urlCode})) << domainOf(c.domain);
    EXPECT_EQ(ShellLoadErrors::isRetried(failure.domain, failure.code), c.retried)
        << domainOf(c.domain) << " " << c.code;
  }
  // The domain is written out because the HTTP library's header is not included here; code 0 is
  // the table's parsing row.
  EXPECT_EQ(mapLoadFailure("soup-session-error-quark", 0).code, -1017);
}

TEST(LoadFailureMap, UnknownErrorsKeepTheirDomainAndAreNotRetried) {
  // No row has this domain, so the error comes back as it went in.
  const LoadFailure failure = mapLoadFailure(domainOf(WEBKIT_PLUGIN_ERROR), 204);
  EXPECT_EQ(failure.domain, "WebKitPluginError");
  EXPECT_FALSE(ShellLoadErrors::isRetried(failure.domain, failure.code));
  // This domain has rows, but none for this code: a known domain alone is not enough for a match.
  EXPECT_EQ(mapLoadFailure("g-io-error-quark", G_IO_ERROR_PERMISSION_DENIED).domain,
            "g-io-error-quark");
  EXPECT_FALSE(
      ShellLoadErrors::isRetried(tlsCertificateFailure().domain, tlsCertificateFailure().code));
}

} // namespace
} // namespace qm
