/*
 * Connects page messages to the app's services and sends their answers and state changes back as
 * scripts. A message enters through handleMessage, which picks a handler by type; work that should
 * not run inside the message call goes through later, and daemon answers return to the main queue
 * first. Scripts leave through deliver, which checks the committed document at that moment. The
 * device-setup and removal publishers remember a key of the last state, so an unforced call with
 * an unchanged state sends nothing. Bridges must come from create, which also registers the
 * observers.
 */
#include "app/bridge/WebViewBridge.h"

#include "app/bridge/PageEventScripts.h"
#include "app/bridge/PageMessageFields.h"
#include "app/health/DeviceSetupPageState.h"
#include "app/notifications/HabitReminderPresenter.h"
#include "app/removal/RemovalPageState.h"
#include "app/shell/AppLanguagePreference.h"
#include "app/shell/JavaScriptStringLiteral.h"
#include "app/shell/TrustedWebOrigins.h"
#include "app/shell/UpdaterPolicy.h"

namespace qm {

namespace {

// Characters as the page counts them, not bytes.
std::size_t characterCount(const std::string &utf8) {
  std::size_t count = 0;
  for (const unsigned char byte : utf8) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 of "é"
    // count as one.
    count += (byte & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

} // namespace

std::shared_ptr<WebViewBridge> WebViewBridge::create(Env env) {
  auto bridge = std::make_shared<WebViewBridge>(std::move(env));
  // Cannot move into the constructor: weak_from_this gives an empty pointer until a shared_ptr
  // owns the object.
  bridge->observeSources();
  return bridge;
}

WebViewBridge::WebViewBridge(Env env) : env_(std::move(env)) {}

void WebViewBridge::observeSources() {
  // The observers hold the bridge weakly because env_ holds their sources; a strong pointer stored
  // there could keep both alive for good.
  const std::weak_ptr<WebViewBridge> weak = weak_from_this();
  if (env_.deviceSetup) {
    env_.deviceSetup->addObserver([weak] {
      if (auto self = weak.lock()) {
        self->deviceSetupDidChange();
      }
    });
  }
  if (env_.removalShell) {
    env_.removalShell->addObserver([weak] {
      if (auto self = weak.lock()) {
        self->removalDidChange();
      }
    });
  }
}

void WebViewBridge::log(const std::string &line) const {
  if (env_.log) {
    env_.log(line);
  }
}

void WebViewBridge::later(std::function<void(WebViewBridge &)> work) {
  // The weak pointer is locked when the task runs, so work is skipped if the bridge has gone, and
  // the bridge stays alive while work runs.
  env_.main->async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) {
      work(*self);
    }
  });
}

// --- Messages ---------------------------------------------------------------

void WebViewBridge::handleMessage(const nlohmann::json &body) {
  const auto type = PageMessageFields::type(body);
  if (!type) {
    return; // malformed: dropped without a word
  }
  auto &setup = env_.deviceSetup;
  // The first matching branch wins; a type that matches none of them is ignored without a log
  // line.
  if (*type == "auth_token") {
    handleAuthToken(body);
  } else if (*type == "logout") {
    HabitReminderPresenter::setSignedOut(true, *env_.defaults);
    if (setup) {
      setup->setOnboardingActive(std::nullopt);
    }
  } else if (const auto signal = PageMessageFields::onboardingSignal(*type)) {
    if (setup) {
      using Signal = PageMessageFields::OnboardingSignal;
      // The explicit optional<bool> is needed, since nullopt and a plain bool have no common type
      // for the conditional.
      setup->setOnboardingActive(*signal == Signal::unknown
                                     ? std::nullopt
                                     : std::optional<bool>(*signal == Signal::active));
    }
  } else if (const auto updaterMessage = parseUpdaterMessage(*type)) {
    // The updater pointer may be null here; the state is published afterwards either way, so the
    // page always gets an answer.
    handleUpdaterMessage(*updaterMessage, env_.updater.get(), env_.appVersion);
    publishUpdaterState();
  } else if (*type == "force_sync") {
    forceSync();
  } else if (*type == "get_blocking_status") {
    sendBlockingStatus();
  } else if (*type == "get_notification_status") {
    publishNotificationStatus(false);
  } else if (*type == "request_notification_permission") {
    publishNotificationStatus(true);
  } else if (*type == "open_notification_settings") {
    later([](WebViewBridge &self) { self.openNotificationSettings(); });
  } else if (*type == "open_extension_store") {
    later([](WebViewBridge &self) { self.openExtensionStore(); });
  } else if (*type == "get_device_setup_state") {
    if (setup) {
      // Refreshing comes first, and the forced post then answers the page even when the state is
      // unchanged.
      setup->refreshFilterProperties();
      postDeviceSetupStateNow();
    }
  } else if (*type == "get_removal_state") {
    later([](WebViewBridge &self) { self.publishRemovalState(true); });
  } else if (*type == "request_uninstall") {
    // The account is read now, because body is only borrowed for this call, while the install flag
    // is read when the task runs and so is current. An unfit account travels on as none.
    later([account = PageMessageFields::account(body)](WebViewBridge &self) {
      const bool inFlight = self.env_.deviceSetup && self.env_.deviceSetup->daemonInstallInFlight();
      self.env_.removalShell->requestUninstall(account, inFlight);
    });
  } else if (*type == "cancel_uninstall") {
    later([actionId = PageMessageFields::actionId(body),
           account = PageMessageFields::account(body)](WebViewBridge &self) {
      self.env_.removalShell->cancelUninstall(actionId, account);
    });
  } else if (*type == "remove_network_filter") {
    later([](WebViewBridge &self) { self.removeNetworkFilter(); });
  } else if (const auto action = deviceSetupActionFromRaw(*type)) {
    later([action = *action](WebViewBridge &self) { self.performSetupAction(action); });
  } else if (*type == "set_locale_preference") {
    handleSetLocale(body);
  } else if (*type == "pick_app") {
    handlePickApp(body);
  }
}

void WebViewBridge::handleAuthToken(const nlohmann::json &body) {
  const auto token = PageMessageFields::string(body, "token");
  if (!token) {
    log("[QuillmarchMac] auth_token bridge: missing token field");
    return;
  }
  // A missing device_id becomes the empty string, which the log line below reports as
  // deviceBound=false.
  const std::string deviceId = PageMessageFields::string(body, "device_id").value_or("");
  const RemovalShell &removal = env_.removalShell->shell();
  // The token is held back only when the daemon has replied and its snapshot says finishing; with
  // no reply or no snapshot it is forwarded.
  if (removal.daemonReplied && removal.snapshot &&
      removal.snapshot->state == RemovalSnapshot::State::finishing) {
    log("[QuillmarchMac] auth_token bridge: removal finishing, token not forwarded");
    if (env_.deviceSetup) {
      env_.deviceSetup->clearLockInCredential("removal finishing");
    }
    return;
  }
  // The length, never the token: it is a credential.
  log("[QuillmarchMac] auth_token bridge: forwarding (len=" +
      std::to_string(characterCount(*token)) +
      ", deviceBound=" + (deviceId.empty() ? "false" : "true") + ") to daemon");
  // Happens before the token is sent, so it does not wait for the daemon's verdict.
  if (env_.deviceSetup) {
    env_.deviceSetup->adoptLockInCredential(*token, deviceId);
  }
  // Taken before the send, so a logout while it is under way wins.
  const std::int64_t logoutSequence = HabitReminderPresenter::logoutSequence(*env_.defaults);
  auto self = shared_from_this(); // held until the daemon answered
  env_.daemonClient->setAuthToken(
      *token, deviceId, [self, logoutSequence](DaemonResult<DaemonDone> result) {
        self->env_.main->async([self, logoutSequence, result = std::move(result)] {
          if (!result.ok()) {
            self->log("[QuillmarchMac] auth_token bridge: daemon rejected: " +
                      describeDaemonError(result.error()));
            return;
          }
          self->log("[QuillmarchMac] auth_token bridge: daemon accepted token");
          // The daemon has already taken the token at this point; a false result concerns the
          // habit reminders alone.
          if (!HabitReminderPresenter::acceptSignIn(logoutSequence, *self->env_.defaults)) {
            self->log("[QuillmarchMac] auth_token bridge: accept landed after a logout; habit "
                      "reminders stay suppressed");
          }
        });
      });
}

void WebViewBridge::handleSetLocale(const nlohmann::json &body) {
  // A missing or non-text preference reaches parse as none, and parse decides whether that is
  // valid.
  const auto parsed = AppLanguagePreference::parse(PageMessageFields::string(body, "preference"));
  if (std::holds_alternative<AppLanguagePreference::Invalid>(parsed)) {
    log("[WebViewBridge] set_locale_preference: ignoring an unsupported value");
    return;
  }
  if (const Status stored = AppLanguagePreference::store(*env_.defaults, parsed); !stored) {
    log("[WebViewBridge] set_locale_preference: could not store the choice: " +
        log::escapeOutside(stored.message()));
  }
}

void WebViewBridge::handlePickApp(const nlohmann::json &body) {
  const auto platform = PageMessageFields::string(body, "platform");
  // A missing or empty platform counts as this one; only a different name is turned away.
  if (platform && !platform->empty() && *platform != "macos") {
    log("[WebViewBridge] Ignoring pick_app for another platform: " + log::escapeOutside(*platform));
    return;
  }
  // Holds the bridge strongly, unlike later, so it lives at least until the task has run.
  env_.main->async([self = shared_from_this()] { self->pickApp(); });
}

void WebViewBridge::forceSync() {
  auto self = shared_from_this();
  // The outcome is only logged; the page gets no event for it.
  env_.daemonClient->forceSync([self](DaemonResult<DaemonDone> result) {
    self->env_.main->async([self, result = std::move(result)] {
      self->log(result.ok() ? std::string("[QuillmarchMac] force_sync bridge: daemon accepted")
                            : "[QuillmarchMac] force_sync bridge: failed: " +
                                  describeDaemonError(result.error()));
    });
  });
}

void WebViewBridge::sendBlockingStatus() {
  auto self = shared_from_this();
  env_.daemonClient->getStatus(std::nullopt, [self](DaemonResult<BlockingStatus> result) {
    if (!result.ok()) {
      return; // the page asks again; nothing to tell it
    }
    // The script text is finished before the hop, so the queued task carries just that text and
    // the removal state.
    self->env_.main->async([self, removal = result.value().removal,
                            script = PageEventScripts::blockingStatus(result.value())] {
      // The daemon counts every status it serves the app as seen, and may go
      // away on the strength of this one: its removal state must reach the
      // app's own, or a committed removal is never shown.
      if (self->env_.removalShell) {
        self->env_.removalShell->apply(removal);
      }
      // Through the gate: the answer carries the user's lists.
      self->deliver(script);
    });
  });
}

void WebViewBridge::openNotificationSettings() {
  // Commands are tried in order and the first that starts ends the search. Without a startProgram
  // callback nothing starts, and the log line follows.
  for (const auto &command : NotificationHelper::settingsCommands(env_.currentDesktop)) {
    if (env_.startProgram && env_.startProgram(command)) {
      return;
    }
  }
  log("[WebViewBridge] open_notification_settings: no settings program of this desktop could be "
      "started");
}

void WebViewBridge::openExtensionStore() {
  if (!env_.openURL || !env_.openURL(std::string(WebAppDeployment::extensionStoreURL))) {
    log("[WebViewBridge] open_extension_store: the default browser refused the store URL");
  }
}

void WebViewBridge::removeNetworkFilter() {
  // Asked when the deferred task runs, not when the message came in, so a service installed in
  // between still stops the removal.
  if (!env_.deviceSetup || !env_.deviceSetup->filterRemovable()) {
    log("[WebViewBridge] remove_network_filter ignored: a blocking service is installed or "
        "there is no filter");
    return;
  }
  env_.deviceSetup->removeFilter([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->filterRemovalDidFinish();
    }
  });
}

void WebViewBridge::performSetupAction(DeviceSetupAction action) {
  if (!env_.deviceSetup) {
    return;
  }
  // The post that follows is forced, so the page hears back even if the action changed nothing.
  env_.deviceSetup->perform(action);
  postDeviceSetupStateNow();
}

// --- Delivery and publications -------------------------------------------------

void WebViewBridge::deliver(const std::string &script) {
  const auto page = page_.lock();
  if (!page) {
    return;
  }
  // The committed load, not the view's address: that changes as soon as a
  // navigation starts, while the old document may still run scripts.
  const auto committed = page->committedURI();
  if (!isTrustedWebURL(committed)) {
    // Before the first page has loaded there is nothing to tell anyone.
    if (committed && droppedLoggedFor_ != committed) {
      droppedLoggedFor_ = committed;
      log("[WebViewBridge] Dropping native → web delivery: current document is not "
          "bridge-trusted");
    }
    return;
  }
  // Forgets the logged document once a trusted one is reached, so a later return to the same
  // untrusted address is logged again.
  droppedLoggedFor_.reset();
  // Every event goes through here, so no literal in it can end a line early.
  page->evaluate(escapeLineSeparators(script));
}

void WebViewBridge::postDeviceSetupStateNow() {
  // Recording the key now keeps an observer's unforced publication of the same state from sending
  // it a second time before the queued task runs. That task reads the state afresh, so it sends
  // the newest. Callers must have checked that env_.deviceSetup is set.
  lastDeviceSetupKey_ = deviceSetupStateKey(env_.deviceSetup->pageState());
  later([](WebViewBridge &self) { self.publishDeviceSetupState(true); });
}

void WebViewBridge::publishDeviceSetupState(bool force) {
  if (!env_.deviceSetup) {
    return;
  }
  const nlohmann::json state = env_.deviceSetup->pageState();
  const auto key = deviceSetupStateKey(state);
  if (!force && key == lastDeviceSetupKey_) {
    return;
  }
  // Stored whether or not deliver lets the script through, so an unchanged state is sent again
  // only by a forced call.
  lastDeviceSetupKey_ = key;
  if (const auto script = deviceSetupStateScript(state)) {
    deliver(*script);
  }
}

void WebViewBridge::publishRemovalState(bool force) {
  const bool filterRemovable = env_.deviceSetup && env_.deviceSetup->filterRemovable();
  const nlohmann::json state = RemovalPageState::make(env_.removalShell->shell(), filterRemovable);
  std::string key;
  try {
    key = state.dump(); // objects keep their keys sorted
  } catch (const nlohmann::json::exception &) {
    // Text that is not UTF-8 makes dump throw; nothing is sent and the last key stays as it was.
    return;
  }
  // Before the first publication lastRemovalKey_ is empty, which equals no string, so that one
  // goes out even unforced.
  if (!force && lastRemovalKey_ == key) {
    return;
  }
  lastRemovalKey_ = key;
  if (const auto script = RemovalPageState::script(state)) {
    deliver(*script);
  }
}

void WebViewBridge::publishNotificationStatus(bool requestPermission) {
  if (!env_.notificationStatus) {
    return;
  }
  env_.notificationStatus(requestPermission,
                          [weak = weak_from_this()](NotificationAuthorizationState state) {
                            if (auto self = weak.lock()) {
                              self->deliver(NotificationHelper::authorizationStatusScript(state));
                            }
                          });
}

void WebViewBridge::publishUpdaterState() {
  const platform::Updater *updater = env_.updater.get();
  const bool available = updater != nullptr;
  // The short circuit keeps a null updater from being asked for its setting; it is reported as
  // unavailable with checks off.
  const json::Json state = UpdaterPolicy::pageState(
      available, available && updater->automaticallyChecksForUpdates(), env_.appVersion);
  // The script is fixed now and only its delivery waits, unlike the device-setup state, which is
  // read again when its task runs.
  later([script = updaterStateScript(state)](WebViewBridge &self) { self.deliver(script); });
}

void WebViewBridge::postNavigationPending() {
  const auto router = linkRouter_.lock();
  // Looks for something pending before calling freshPending, which clears an entry that is too
  // old.
  if (!router || !router->inbox().pending) {
    return;
  }
  if (!router->freshPending()) {
    return; // too old: cleared, not announced
  }
  later([](WebViewBridge &self) {
    self.deliver(PageEventScripts::event(PageEventScripts::navigationPending));
  });
}

void WebViewBridge::requestOnboardingState() {
  // The page can answer with one of the onboarding messages, which handleMessage turns into
  // setOnboardingActive.
  later([](WebViewBridge &self) {
    self.deliver(PageEventScripts::event(PageEventScripts::requestOnboardingState));
  });
}

// --- Triggers and the page's lifecycle ----------------------------------------

void WebViewBridge::deviceSetupDidChange() {
  publishDeviceSetupState(false);
  // The removal state includes whether the filter can be removed, which device setup decides, so a
  // change there may alter both publications.
  later([](WebViewBridge &self) { self.publishRemovalState(false); });
}

void WebViewBridge::removalDidChange() {
  later([](WebViewBridge &self) { self.publishRemovalState(false); });
}

void WebViewBridge::appDidBecomeActive() {
  // Passing false reads the permission without asking the user for it.
  later([](WebViewBridge &self) { self.publishNotificationStatus(false); });
  if (env_.deviceSetup) {
    postDeviceSetupStateNow();
  }
}

void WebViewBridge::filterRemovalDidFinish() {
  if (env_.deviceSetup) {
    env_.deviceSetup->refreshFilterProperties();
  }
  // Forced, so the page learns that the attempt has ended even when the state is the same as
  // before.
  later([](WebViewBridge &self) { self.publishRemovalState(true); });
}

void WebViewBridge::didCommitLoad() {
  if (env_.deviceSetup) {
    // What the previous document reported does not hold for the new one; the state stays unknown
    // until the page answers the request made in didFinishLoad.
    env_.deviceSetup->setOnboardingActive(std::nullopt);
  }
}

void WebViewBridge::didFinishLoad() {
  requestOnboardingState();
  postNavigationPending();
}

// Unlike a finished load, this announces no pending navigation.
void WebViewBridge::didFailLoad() { requestOnboardingState(); }

void WebViewBridge::contentProcessTerminated() {
  if (env_.deviceSetup) {
    // The page that reported the onboarding state has lost its process, so its last report no
    // longer counts.
    env_.deviceSetup->setOnboardingActive(std::nullopt);
  }
}

// --- The application picker ----------------------------------------------------

void WebViewBridge::pickApp() {
  if (appPickerOpen_ || page_.expired() || !env_.showAppPicker) {
    log("[WebViewBridge] pick_app: a picker is already open");
    return;
  }
  // Set before the call because showAppPicker might run its callback before returning; set
  // afterwards, the flag would then stay true and block later picks.
  appPickerOpen_ = true;
  env_.showAppPicker([weak = weak_from_this()](std::optional<PickedApp> app) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // Cleared before the choice is examined, so cancelling also allows the next pick. The callback
    // must therefore run on cancel too.
    self->appPickerOpen_ = false;
    // A choice without an id is treated like a cancel: the page gets no event.
    if (!app || app->bundleId.empty()) {
      return;
    }
    if (const auto script =
            PageEventScripts::appPicked(app->bundleId, app->name, app->iconDataURL)) {
      self->deliver(*script);
    }
  });
}

} // namespace qm
