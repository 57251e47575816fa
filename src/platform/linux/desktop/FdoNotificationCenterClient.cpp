/*
 * Sends desktop notices over D-Bus and keeps track of whether a server can take them. A name watch
 * drives the presence: an appearing server settles it at once, while a missing one leads to a
 * question about which names the bus can start. Authorization requests made before that answer
 * wait in a list and complete when it comes. Notices go out as asynchronous calls, each with its
 * own completion. The callbacks share one state object, which they reach through a box that may
 * yield nothing.
 */
#include "platform/linux/desktop/FdoNotificationCenterClient.h"

#include <map>
#include <optional>
#include <sys/stat.h>

namespace qm::platform {

namespace {

constexpr const char *kServer = "org.freedesktop.Notifications";
constexpr const char *kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 10000;

// present also covers a server that is not running but that the bus can start.
enum class Presence { unknown, present, absent };

} // namespace

// Shared by the client and the bus callbacks. A callback whose box yields no state returns without
// doing anything.
struct FdoNotificationCenterClient::State {
  gio::Ref<GDBusConnection> bus;
  Config config;
  gio::Ref<GCancellable> cancellable{g_cancellable_new()};
  // The context is referenced when the client is made and released in the destructor. Later
  // completions are attached to it, whatever thread asks for them.
  GMainContext *context = g_main_context_ref_thread_default();
  guint watch = 0;
  Presence presence = Presence::unknown;
  // Starts as true and keeps its last value when GetCapabilities fails.
  bool readsMarkup = true;
  std::vector<std::function<void()>> awaitingPresence;

  using Box = gio::WeakBox<State>;

  ~State() { g_main_context_unref(context); }

  // The presence is set first, so a completion that asks for the status sees the answer. The list
  // is moved out before the loop, so a completion cannot change the vector being walked.
  void settle(Presence now) {
    presence = now;
    auto waiting = std::move(awaitingPresence);
    awaitingPresence.clear();
    for (auto &done : waiting) {
      done();
    }
  }

  // The watch hands the same box to each appeared and vanished call and frees it through
  // Box::destroy, so these two peek. The replies to single calls have a box of their own and take
  // it.
  static void onAppeared(GDBusConnection *, const gchar *, const gchar *, gpointer data) {
    auto self = Box::peek(data);
    if (!self) {
      return;
    }
    // Asked again on each appearance, since another server may have other capabilities. The
    // presence below does not wait for this reply, which arrives later on the main context.
    g_dbus_connection_call(self->bus.get(), kServer, kPath, kServer, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                           self->cancellable.get(), &State::onCapabilities, Box::make(self));
    self->settle(Presence::present);
  }

  // A server that is not running may still be started by the bus on the
  // first notice.
  static void onVanished(GDBusConnection *, const gchar *, gpointer data) {
    auto self = Box::peek(data);
    if (!self) {
      return;
    }
    g_dbus_connection_call(self->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           self->cancellable.get(), &State::onActivatable, Box::make(self));
  }

  static void onActivatable(GObject *source, GAsyncResult *result, gpointer data) {
    gio::Error failure;
    gio::VariantRef reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure.error));
    auto self = Box::take(data);
    // A server may appear while the list of names is on its way; this older question must not
    // overrule it.
    if (!self || self->presence == Presence::present) {
      return;
    }
    bool startable = false;
    if (reply) {
      const gchar **names = nullptr;
      // This format allocates the array but borrows the strings from the reply. The array alone is
      // freed, and the reply has to outlive its use.
      g_variant_get(reply.get(), "(^a&s)", &names);
      startable = names != nullptr && g_strv_contains(names, kServer);
      g_free(names);
    }
    // A failed call leaves startable false and so counts as absent, which still completes the
    // waiting requests. A server that appears later turns it to present.
    self->settle(startable ? Presence::present : Presence::absent);
  }

  static void onCapabilities(GObject *source, GAsyncResult *result, gpointer data) {
    gio::Error failure;
    gio::VariantRef reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure.error));
    auto self = Box::take(data);
    if (!self || !reply) {
      return;
    }
    const gchar **capabilities = nullptr;
    g_variant_get(reply.get(), "(^a&s)", &capabilities);
    self->readsMarkup = capabilities != nullptr && g_strv_contains(capabilities, "body-markup");
    g_free(capabilities);
  }
};

namespace {

// Carries one notice's completion through the bus call. onReply takes ownership first, so the
// object is freed on the cancelled path too.
struct AddCall {
  std::function<void(std::optional<std::string>)> done;

  static void onReply(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<AddCall> call(static_cast<AddCall *>(data));
    gio::Error failure;
    gio::VariantRef reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure.error));
    // A cancelled call belongs to a client that is gone: nobody waits.
    if (!reply && g_error_matches(failure.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return;
    }
    // No value means that the server accepted the notice; otherwise the text is the bus error.
    call->done(reply ? std::nullopt : std::optional<std::string>(failure.message()));
  }
};

} // namespace

FdoNotificationCenterClient::FdoNotificationCenterClient(gio::Ref<GDBusConnection> sessionBus,
                                                         Config config)
    : state_(std::make_shared<State>()) {
  state_->bus = std::move(sessionBus);
  state_->config = std::move(config);
  // Without a bus nothing could ever settle the presence, so it is absent from the start and no
  // request is left waiting.
  if (!state_->bus) {
    state_->presence = Presence::absent;
    return;
  }
  // GLib calls one of the two handlers once the watch is set up, even when nothing changes, and
  // that moves the presence on from unknown.
  state_->watch = g_bus_watch_name_on_connection(
      state_->bus.get(), kServer, G_BUS_NAME_WATCHER_FLAGS_NONE, &State::onAppeared,
      &State::onVanished, State::Box::make(state_), &State::Box::destroy);
}

FdoNotificationCenterClient::~FdoNotificationCenterClient() {
  // Pending Notify calls then end as cancelled, and AddCall drops their completions. The watch id
  // stays 0 when there was no bus.
  g_cancellable_cancel(state_->cancellable.get());
  if (state_->watch != 0) {
    g_bus_unwatch_name(state_->watch);
  }
}

NotificationAuthorizationStatus FdoNotificationCenterClient::authorizationStatus() {
  switch (state_->presence) {
  case Presence::unknown:
    return NotificationAuthorizationStatus::notDetermined;
  case Presence::present:
    return NotificationAuthorizationStatus::authorized;
  case Presence::absent:
    break;
  }
  return NotificationAuthorizationStatus::denied;
}

void FdoNotificationCenterClient::requestAuthorization(std::function<void()> done) {
  if (state_->presence == Presence::unknown) {
    state_->awaitingPresence.push_back(std::move(done));
    return;
  }
  // Completions never run inside the call that asked for them.
  GSource *later = g_idle_source_new();
  // The source owns the heap copy of the completion: its destroy function deletes it after the one
  // run, or when the source is dropped without running. It holds nothing of the client, so it can
  // still run after the client is gone.
  g_source_set_callback(
      later,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(done)),
      [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
  // Attaching gives the context its own reference, so the one held here can be released right
  // away.
  g_source_attach(later, state_->context);
  g_source_unref(later);
}

std::string FdoNotificationCenterClient::themeSoundName(const std::string &soundFile) {
  // Names of the freedesktop sound theme, closest to each of the app's sounds.
  static const std::map<std::string, std::string, std::less<>> names = {
      {"corvanta-gain.aiff", "complete"},
      {"corvanta-loss.aiff", "dialog-warning"},
      {"corvanta-reblock.aiff", "bell"},
      {"corvanta-signature.aiff", defaultSoundName},
  };
  // The match is on the exact file name: "corvanta-gain.aiff" gives "complete", and a name not in
  // the table gives the default.
  const auto found = names.find(soundFile);
  return found == names.end() ? std::string(defaultSoundName) : found->second;
}

std::vector<std::pair<std::string, std::string>> FdoNotificationCenterClient::hints(
    const NotificationRequest &request, const Config &config,
    const std::function<bool(const std::string &)> &soundFileExists) {
  std::vector<std::pair<std::string, std::string>> result{{"desktop-entry", config.desktopEntry}};
  // Only a plain file name: a name from elsewhere never points outside the
  // sounds folder.
  const bool plainName = request.soundName && !request.soundName->empty() &&
                         request.soundName->find('/') == std::string::npos &&
                         *request.soundName != "." && *request.soundName != "..";
  // A missing or empty name, or one such as "a/b.aiff", ends here with the default sound.
  if (!plainName) {
    result.emplace_back("sound-name", defaultSoundName);
    return result;
  }
  const std::string file = config.soundsFolder + "/" + *request.soundName;
  // With the folder "/s", "corvanta-gain.aiff" becomes the sound file "/s/corvanta-gain.aiff" if
  // that exists, and otherwise the theme sound "complete". An empty folder or a null predicate
  // also leads to the theme.
  if (!config.soundsFolder.empty() && soundFileExists && soundFileExists(file)) {
    result.emplace_back("sound-file", file);
  } else {
    result.emplace_back("sound-name", themeSoundName(*request.soundName));
  }
  return result;
}

void FdoNotificationCenterClient::add(const NotificationRequest &request,
                                      std::function<void(std::optional<std::string>)> done) {
  if (!state_->bus) {
    done(std::string("no session bus"));
    return;
  }
  GVariantBuilder hintsBuilder;
  g_variant_builder_init(&hintsBuilder, G_VARIANT_TYPE("a{sv}"));
  // stat follows links, so a link to a regular file counts as installed, while a folder of that
  // name does not.
  const auto regularFile = [](const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  for (const auto &[key, value] : hints(request, state_->config, regularFile)) {
    g_variant_builder_add(&hintsBuilder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
  }
  // Left empty, so the notice offers no actions.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Texts that are not UTF-8 would make the call itself invalid.
  const auto text = [](const std::string &value) {
    gchar *valid = g_utf8_make_valid(value.c_str(), static_cast<gssize>(value.size()));
    std::string copy(valid);
    g_free(valid);
    return copy;
  };
  const std::string title = text(request.title);
  const std::string body = text(request.body);
  // 0 replaces no earlier notice, the empty text names no icon, and -1 leaves the display time to
  // the server. g_variant_new copies the strings and consumes both builders, so neither needs
  // clearing.
  GVariant *arguments = g_variant_new("(susssasa{sv}i)", state_->config.appName.c_str(), 0u, "",
                                      title.c_str(), body.c_str(), &actions, &hintsBuilder, -1);
  // Unlike GetCapabilities, this call lets the bus start the server, which is why a startable one
  // counts as present. The call takes over the floating arguments, and onReply frees the AddCall.
  g_dbus_connection_call(state_->bus.get(), kServer, kPath, kServer, "Notify", arguments,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         state_->cancellable.get(), &AddCall::onReply,
                         new AddCall{std::move(done)});
}

bool FdoNotificationCenterClient::bodyReadsMarkup() const { return state_->readsMarkup; }

} // namespace qm::platform
