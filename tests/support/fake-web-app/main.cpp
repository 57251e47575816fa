// A stand-in for the web app the app's window shows, for local runs: serves
// one page over https as the trusted web host, with a certificate from an
// authority made at start. It writes that authority to FOLDER/ca.crt (for
// the sandbox alone to trust), prints "ready" once it listens on ADDRESS:443,
// "painted" once the page is on screen, "bridge EVENT DETAIL" for each
// event the app's bridge delivers to the page and "shown SECTION ROWS" for
// what the page then shows a person (ROWS a JSON object of its terms and
// words; the removal's also says whether its button is enabled), and runs
// until SIGINT or
// SIGTERM. A JSON message POSTed to /to-page is handed to the app's bridge by
// the page, as a click on the web app would, so tests can act on the page;
// {"type": "press_request_removal"} presses the page's removal button, as a
// person would (POST /request-removal does the same, and answers once the
// page shows the removal asked for). --app-name ID=NAME
// (repeatable) names an app the page lists by its identifier.

#include "support/StopSignals.h"
#include "support/TestCertificates.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr const char *kHost = "quillmarch.example";

constexpr const char *kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvanta</title>
<style>
body { font: 15px sans-serif; margin: 2em; background: #f4f7f5; color: #223; max-width: 46em; }
h1 { color: #2a7a55; } code { background: #e4ebe7; padding: 0 .3em; }
dl { display: grid; grid-template-columns: 14em auto; gap: .3em 1.5em; }
dt { font-weight: bold; } dd { margin: 0; }
.note { color: #556; }
</style></head>
<body>
<h1>Corvanta</h1>
<p>This is the local stand-in for the web app. The device is signed in and its
policy comes from the fake backend in this sandbox.</p>
<p id="native">Not opened by the app.</p>
<h2>Blocking</h2>
<dl id="status"><dt>Waiting for the app.</dt></dl>
<p class="note">Sites and apps listed as blocked stay blocked whatever the
Blocking line says; while blocking is lifted, coins pay for metered sites.</p>
<h2>Removal</h2>
<dl id="removal"><dt>Waiting for the app.</dt></dl>
<p><button id="request-removal">Request removal</button> The blocking service
is removed only after the account's cooldown, which the backend holds.</p>
<script>
if (window.isQuillmarchMac === true) {
  document.getElementById('native').textContent =
      'Opened by the Corvanta app ' + (window.quillmarchVersion || '') + '.';
}
// What the app's bridge tells the page, as a person reads it.
// Two decimals, as the menu shows them: a hair under zero is none.
const coins = (energy) => {
  const shown = Number(energy).toFixed(2);
  return shown === '-0.00' ? '0.00' : shown;
};
const listed = (items) => (items && items.length ? items.join(', ') : 'none');
// The names the account's apps were picked by, as the web app keeps them.
const appNames = __APP_NAMES__;
const named = (ids) => (ids || []).map((id) => appNames[id] || id);
// Seconds since 1970, in this machine's own time zone, which it names.
const when = (seconds) => (typeof seconds === 'number' && isFinite(seconds)
    ? new Date(seconds * 1000).toLocaleString(undefined,
        { year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric',
          minute: '2-digit', timeZoneName: 'short' })
    : '-');
// The daemon asks by itself when the app is missing where it was installed:
// it cannot tell a move from a deletion, and neither does the page.
const origins = {
  in_app: 'on this page',
  app_missing: 'by the blocking service: the app was missing where it was installed',
};
const states = {
  none: 'not asked for',
  pending: 'asked for: waiting for the cooldown',
  committed: 'approved: the blocking service is being removed',
  finishing: 'approved: finishing the removal',
  removed: 'the blocking service is removed',
  unavailable: 'not known yet (the blocking service has not answered)',
};
const readable = {
  quillmarch_blocking_status: ['status', (d) => [
    ['Blocking', d.blocking ? 'on: metered sites are closed too'
        : 'lifted for metered sites; blocked sites stay blocked'],
    ['Coins', coins(d.energy)],
    ['Blocked sites', listed(d.blockedDomains)],
    ['Blocked apps', listed(named(d.blockedApps))]]],
  quillmarch_removal_state: ['removal', (d) => [
    ['State', (d.lastKnown ? 'last known: ' : '') +
        (d.requesting ? 'asking the backend now'
            : (d.state === 'none' && withdrawn ? 'withdrawn: not asked for any more'
                : (states[d.state] || d.state))) +
        (d.appMissing ? ' (this app is no longer where it was installed: it can ask for '
            + 'nothing until it is back)' : '')],
    ['Asked for', d.origin ? (origins[d.origin] || d.origin) : '-'],
    ['Held until', when(d.expiresAt)],
    ['Content filter removable', filterRemovable(d.filterRemovable)]]],
};
// Why the content filter can or cannot be removed here, from what device
// setup last told: an installed blocking service removes the filter with
// itself, and nothing is removed where no filter is installed.
let setup = {};
window.addEventListener('quillmarch_device_setup_state', (event) => {
  setup = event.detail || {};
});
const filterRemovable = (removable) => {
  if (removable) {
    return 'yes';
  }
  const daemon = (setup.daemon && setup.daemon.state) || 'checking';
  if (daemon === 'checking') {
    return 'no: the blocking service has not been checked yet';
  }
  if (daemon !== 'notInstalled') {
    return 'no: the blocking service is installed, and the filter is removed with it';
  }
  return 'no: no content filter is installed';
};
const show = (element, rows) => {
  const list = document.getElementById(element);
  list.replaceChildren();
  for (const [term, value] of rows) {
    const dt = document.createElement('dt');
    const dd = document.createElement('dd');
    dt.textContent = term;
    dd.textContent = String(value);
    list.append(dt, dd);
  }
};
// A removal already asked for cannot be asked for again.
const button = document.getElementById('request-removal');
// An app the blocking service no longer trusts cannot ask either.
const asked = (d) => Boolean(d.requesting) || Boolean(d.appMissing) ||
    ['pending', 'committed', 'finishing', 'removed'].includes(d.state);
// A request this page showed held, then none: it was withdrawn (cancelled
// here, or by the daemon once the app it missed was back).
let held = false;
let withdrawn = false;
window.addEventListener('quillmarch_removal_state', (event) => {
  const d = event.detail || {};
  if (['pending', 'committed', 'finishing', 'removed'].includes(d.state)) {
    held = true;
    withdrawn = false;
  } else if (d.state === 'none' && held) {
    held = false;
    withdrawn = true;
  }
  button.disabled = asked(d);
});
// Shown, and reported word for word for tests, with what the page shows.
for (const [name, [element, rows]] of Object.entries(readable)) {
  window.addEventListener(name, (event) => {
    show(element, rows(event.detail || {}));
    fetch('/bridge', { method: 'POST', body: name + ' ' + JSON.stringify(event.detail) });
    const shown = Object.fromEntries(rows(event.detail || {}));
    if (element === 'removal') { shown.button = button.disabled ? 'disabled' : 'enabled'; }
    fetch('/shown', { method: 'POST', body: element + ' ' + JSON.stringify(shown) });
  });
}
const bridge = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.quillmarch;
if (bridge) {
  const ask = () => {
    bridge.postMessage({ type: 'get_blocking_status' });
    bridge.postMessage({ type: 'get_removal_state' });
  };
  // Once: changes of device setup come by themselves.
  bridge.postMessage({ type: 'get_device_setup_state' });
  ask();
  setInterval(ask, 2000);
  // The first step of the protected removal: ask for it, for the account the
  // app shows.
  let account = null;
  window.addEventListener('quillmarch_removal_state', (event) => {
    account = (event.detail && event.detail.account) || account;
  });
  const requestRemoval = () => {
    const message = { type: 'request_uninstall' };
    if (account) { message.account = account; }
    bridge.postMessage(message);
  };
  button.addEventListener('click', requestRemoval);
  // What the page is told to send, one message at a time.
  const relay = () => fetch('/to-page')
      .then((reply) => reply.status === 200 ? reply.json() : null)
      .then((message) => {
        if (message && message.type === 'press_request_removal') {
          requestRemoval();
        } else if (message) {
          bridge.postMessage(message);
        }
      })
      .catch(() => {})
      .finally(() => setTimeout(relay, 250));
  relay();
}
// Two frames later the page is on screen.
requestAnimationFrame(() => requestAnimationFrame(() => fetch('/painted', { method: 'POST' })));
</script>
</body></html>
)";

} // namespace

int main(int argc, char **argv) {
  std::string folder;
  std::string address = "127.0.0.1";
  nlohmann::json appNames = nlohmann::json::object();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
      address = argv[++i];
    } else if (std::strcmp(argv[i], "--app-name") == 0 && i + 1 < argc &&
               std::strchr(argv[i + 1], '=') != nullptr) {
      const std::string pair = argv[++i];
      appNames[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    } else {
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: quillmarch-fake-web-app --folder DIR [--address ADDRESS] "
                         "[--app-name ID=NAME]...\n");
    return 2;
  }

  const qm::testing::StopSignals stopSignals;

  try {
    const auto certificates = qm::fakes::TestCertificates::issueFor(kHost);
    const std::string cert = folder + "/" + kHost + ".crt";
    const std::string key = folder + "/" + kHost + ".key";
    std::ofstream(cert) << certificates.serverCertificatePem;
    std::ofstream(key) << certificates.serverKeyPem;
    std::ofstream(folder + "/ca.crt") << certificates.authorityPem;

    httplib::SSLServer server(cert.c_str(), key.c_str());
    // The names as a script literal that no "</script>" in them can end.
    std::string page = kPage;
    std::string names = appNames.dump();
    for (auto at = names.find("</"); at != std::string::npos; at = names.find("</", at)) {
      names.replace(at, 2, "<\\/");
    }
    page.replace(page.find("__APP_NAMES__"), std::strlen("__APP_NAMES__"), names);
    server.Get("/", [page](const httplib::Request &, httplib::Response &response) {
      response.set_content(page, "text/html; charset=utf-8");
    });
    server.Post("/painted", [](const httplib::Request &, httplib::Response &) {
      std::printf("painted\n");
      std::fflush(stdout);
    });
    // What the page last showed of the removal, for a press to wait on.
    std::mutex shownMutex;
    std::condition_variable shownChanged;
    std::string shownRemoval;
    // One line per event the page heard from the app ("bridge EVENT DETAIL"),
    // and one for what it then showed ("shown SECTION ROWS").
    for (const char *kind : {"bridge", "shown"}) {
      server.Post(
          std::string("/") + kind, [&, kind](const httplib::Request &request, httplib::Response &) {
            std::string line = request.body;
            std::replace_if(
                line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            std::printf("%s %s\n", kind, line.c_str());
            std::fflush(stdout);
            if (std::string_view(kind) == "shown" && line.starts_with("removal ")) {
              const std::lock_guard lock(shownMutex);
              shownRemoval = line.substr(std::strlen("removal "));
              shownChanged.notify_all();
            }
          });
    }
    // Messages for the page to send to the app's bridge, oldest first.
    std::mutex toPageMutex;
    std::deque<std::string> toPage;
    server.Post("/to-page", [&](const httplib::Request &request, httplib::Response &response) {
      if (!nlohmann::json::accept(request.body)) {
        response.status = 400;
        response.set_content("not JSON\n", "text/plain");
        return;
      }
      const std::lock_guard lock(toPageMutex);
      toPage.push_back(request.body);
      response.status = 204;
    });
    // Answers once the page shows the removal asked for (the backend has then
    // held it), so whatever a person runs next finds it done; or, after half
    // a minute, with what the page still shows.
    server.Post("/request-removal", [&](const httplib::Request &, httplib::Response &response) {
      {
        const std::lock_guard lock(toPageMutex);
        toPage.push_back(R"({"type":"press_request_removal"})");
      }
      const auto held = [&] {
        return shownRemoval.find(R"("State":"asked for)") != std::string::npos ||
               shownRemoval.find(R"("State":"approved)") != std::string::npos;
      };
      std::unique_lock lock(shownMutex);
      if (shownChanged.wait_for(lock, std::chrono::seconds(30), held)) {
        response.set_content("pressed the page's Request removal button; the page shows " +
                                 shownRemoval + "\n",
                             "text/plain");
      } else {
        response.status = 504;
        response.set_content("pressed the page's Request removal button, but after 30 s the "
                             "page shows " +
                                 (shownRemoval.empty() ? std::string("no removal") : shownRemoval) +
                                 "\n",
                             "text/plain");
      }
    });
    server.Get("/to-page", [&](const httplib::Request &, httplib::Response &response) {
      const std::lock_guard lock(toPageMutex);
      if (toPage.empty()) {
        response.status = 204;
        return;
      }
      response.set_content(toPage.front(), "application/json");
      toPage.pop_front();
    });
    if (!server.bind_to_port(address, 443)) {
      std::fprintf(stderr, "quillmarch-fake-web-app: cannot listen on %s:443\n", address.c_str());
      return 1;
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    std::printf("ready\n");
    std::fflush(stdout);
    stopSignals.await();
    server.stop();
    serving.join();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "quillmarch-fake-web-app: %s\n", error.what());
    return 1;
  }
  return 0;
}
