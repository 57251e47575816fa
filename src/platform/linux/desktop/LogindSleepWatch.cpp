/*
 * Follows system sleep and the session's screen lock through asynchronous D-Bus calls to logind.
 * start() subscribes to the sleep signal, then a chain of replies looks for the session, first by
 * process id and then through the user's Display property. follow() ends that chain by watching
 * the session's properties and reading LockedHint once. Pending calls and subscriptions hold only
 * weak references to the shared State, so a reply that arrives after the watch is gone finds no
 * owner and does nothing. Lock values pass through reportLocked(), which drops repeats.
 */
#include "platform/linux/desktop/LogindSleepWatch.h"

#include <unistd.h>

#include <atomic>
#include <utility>

namespace qm::platform {

namespace {

constexpr const char *kLogind = "org.freedesktop.login1";
constexpr const char *kManagerPath = "/org/freedesktop/login1";
constexpr const char *kManager = "org.freedesktop.login1.Manager";
constexpr const char *kSession = "org.freedesktop.login1.Session";
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
// Applies to each call by itself; finding the session may take several calls in turn, so the whole
// chain can last longer than five seconds.
constexpr int kCallTimeoutMs = 5000;

} // namespace

// Held by shared_ptr so that a callback can lock it while it runs: a handler that destroys the
// watch leaves State alive until that callback returns.
struct LogindSleepWatch::State {
  gio::Ref<GDBusConnection> bus;
  pid_t pid = 0;
  uid_t uid = 0;
  log::Sink log;
  Handlers handlers;
  // Shared by all calls made through call(), so one cancel in the destructor ends whatever is
  // pending.
  gio::Ref<GCancellable> cancellable{g_cancellable_new()};
  // Zero means not subscribed; the destructor skips such an id.
  guint sleepSubscription = 0;
  guint lockSubscription = 0;
  std::optional<std::string> session;
  // Empty until the first value is known, which is different from unlocked.
  std::optional<bool> locked;

  using Box = gio::WeakBox<State>;

  void logLine(const std::string &line) const {
    if (log) {
      log(line);
    }
  }

  // Sends one request whose reply goes to `done`. The callback must pass its data to Box::take()
  // exactly once, since that frees the box made here; GIO runs it on failure and cancellation too.
  // GDBus consumes the floating `arguments` and turns a reply of another type than `replyType`
  // into an error, so the callbacks can unpack a reply without checking its outer type.
  void call(const char *path, const char *interface, const char *method, GVariant *arguments,
            const char *replyType, GAsyncReadyCallback done, const std::shared_ptr<State> &self) {
    g_dbus_connection_call(bus.get(), kLogind, path, interface, method, arguments,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           cancellable.get(), done, Box::make(self));
  }

  // Null stands for every kind of failure: an error from logind, a time-out, a cancellation or a
  // reply of the wrong type. The error's text is dropped.
  static gio::VariantRef finish(GObject *source, GAsyncResult *result) {
    gio::Error failure;
    return gio::VariantRef(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure.error));
  }

  // Passes on changes only. The first value is always a change, because an empty optional equals
  // neither true nor false: a first false calls the handler with false, and a second false stops
  // here.
  void reportLocked(bool value) {
    if (locked == value) {
      return;
    }
    locked = value;
    if (handlers.screensSleep) {
      handlers.screensSleep(value);
    }
  }

  static void onPrepareForSleep(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                const gchar *, GVariant *parameters, gpointer data) {
    auto self = Box::peek(data);
    // Unlike replies, signals come with no type check from GDBus, and g_variant_get needs a
    // matching type.
    if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      return;
    }
    gboolean asleep = FALSE;
    g_variant_get(parameters, "(b)", &asleep);
    if (self->handlers.systemSleep) {
      self->handlers.systemSleep(asleep != FALSE);
    }
  }

  static void onSessionProperties(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                  const gchar *, GVariant *parameters, gpointer data) {
    auto self = Box::peek(data);
    if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      return;
    }
    const gchar *interface = nullptr;
    GVariant *changed = nullptr;
    const gchar **invalidated = nullptr;
    // The interface name is borrowed from `parameters`, `changed` is a new reference, and
    // `invalidated` is a new array of borrowed strings. Hence the unref and the plain g_free
    // below, which must not free the strings themselves.
    g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
    gboolean locked = FALSE;
    bool reread = false;
    if (g_strcmp0(interface, kSession) == 0) {
      if (g_variant_lookup(changed, "LockedHint", "b", &locked)) {
        self->reportLocked(locked != FALSE);
      } else if (invalidated != nullptr && g_strv_contains(invalidated, "LockedHint")) {
        // An invalidated property is announced without its new value, so it has to be asked for.
        reread = true;
      }
    }
    g_variant_unref(changed);
    g_free(invalidated);
    if (reread) {
      self->readLocked(self);
    }
  }

  // Needs `session` to be set, which follow() does before anything can call this.
  void readLocked(const std::shared_ptr<State> &self) {
    call(session->c_str(), kProperties, "Get", g_variant_new("(ss)", kSession, "LockedHint"), "(v)",
         &State::onLockedRead, self);
  }

  static void onLockedRead(GObject *source, GAsyncResult *result, gpointer data) {
    auto reply = finish(source, result);
    auto self = Box::take(data);
    // The owner is checked before the reply: destroying the watch cancels its calls, and those
    // failures should not be logged.
    if (!self) {
      return;
    }
    if (!reply) {
      self->logLine("logind: the session's lock state cannot be read");
      return;
    }
    // Unpacking "v" yields a new reference to the inner value, released at the end of this
    // function.
    GVariant *value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      self->reportLocked(g_variant_get_boolean(value) != FALSE);
    }
    g_variant_unref(value);
  }

  // Subscribes before the first read, so no change falls between the two.
  void follow(const std::shared_ptr<State> &self, std::string path) {
    // Kept as a member because later rereads need the path too.
    session = std::move(path);
    lockSubscription = g_dbus_connection_signal_subscribe(
        bus.get(), kLogind, kProperties, "PropertiesChanged", session->c_str(), kSession,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::onSessionProperties, Box::make(self), &Box::destroy);
    readLocked(self);
  }

  // Any failure leads on to the lookup by user, a time-out as much as a process that has no
  // session.
  static void onSessionByPid(GObject *source, GAsyncResult *result, gpointer data) {
    auto reply = finish(source, result);
    auto self = Box::take(data);
    if (!self) {
      return;
    }
    if (reply) {
      const gchar *path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      // The borrowed path becomes a std::string here, before `reply` is released.
      self->follow(self, path);
      return;
    }
    // Started outside a login session (a user service): the user's own
    // graphical session stands for the screens.
    self->call(kManagerPath, kManager, "GetUser", g_variant_new("(u)", self->uid), "(o)",
               &State::onUser, self);
  }

  static void onUser(GObject *source, GAsyncResult *result, gpointer data) {
    auto reply = finish(source, result);
    auto self = Box::take(data);
    if (!self) {
      return;
    }
    if (!reply) {
      self->logLine("logind: no login session of this user; the screen lock is not followed");
      return;
    }
    // Points into `reply`, which outlives the call below.
    const gchar *user = nullptr;
    g_variant_get(reply.get(), "(&o)", &user);
    self->call(user, kProperties, "Get",
               g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"), "(v)",
               &State::onDisplay, self);
  }

  static void onDisplay(GObject *source, GAsyncResult *result, gpointer data) {
    auto reply = finish(source, result);
    auto self = Box::take(data);
    if (!self) {
      return;
    }
    // Stays empty when the call failed or the value has another type, so both end in the same log
    // line as a user without a graphical session.
    std::string path;
    if (reply) {
      GVariant *value = nullptr;
      g_variant_get(reply.get(), "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
        const gchar *id = nullptr;
        const gchar *object = nullptr;
        g_variant_get(value, "(&s&o)", &id, &object);
        // Copied now, because `object` points into `value`, which is released just below.
        path = object;
      }
      g_variant_unref(value);
    }
    // The root path is treated as no session, so it is never subscribed to.
    if (path.empty() || path == "/") {
      self->logLine("logind: no login session of this user; the screen lock is not followed");
      return;
    }
    self->follow(self, path);
  }
};

LogindSleepWatch::LogindSleepWatch(gio::Ref<GDBusConnection> systemBus, pid_t pid, uid_t uid,
                                   log::Sink log)
    : state_(std::make_shared<State>()) {
  state_->bus = std::move(systemBus);
  state_->pid = pid;
  state_->uid = uid;
  state_->log = std::move(log);
}

// Cancelled calls still get their callbacks later, which free their boxes and find no owner.
// Unsubscribing lets GDBus free the subscriptions' boxes through Box::destroy.
LogindSleepWatch::~LogindSleepWatch() {
  g_cancellable_cancel(state_->cancellable.get());
  if (state_->bus) {
    for (const guint id : {state_->sleepSubscription, state_->lockSubscription}) {
      if (id != 0) {
        g_dbus_connection_signal_unsubscribe(state_->bus.get(), id);
      }
    }
  }
}

std::unique_ptr<LogindSleepWatch> LogindSleepWatch::forThisProcess(log::Sink log) {
  return std::make_unique<LogindSleepWatch>(gio::connectBus(G_BUS_TYPE_SYSTEM), ::getpid(),
                                            ::getuid(), std::move(log));
}

void LogindSleepWatch::start(Handlers handlers) {
  // Set before subscribing, so the first signal already finds its handler.
  state_->handlers = std::move(handlers);
  if (!state_->bus) {
    // The bus is the process's, not the watch's: one line says it for every
    // watch the process starts.
    static std::atomic_flag told = ATOMIC_FLAG_INIT;
    // test_and_set() returns the earlier value, so only the first caller gets false and logs.
    if (!told.test_and_set()) {
      state_->logLine("logind: no system bus; sleep and screen lock are not followed");
    }
    return;
  }
  // Only logind itself can own its name on the system bus, so the sender
  // filter keeps anyone else from faking a sleep.
  state_->sleepSubscription = g_dbus_connection_signal_subscribe(
      state_->bus.get(), kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &State::onPrepareForSleep, State::Box::make(state_),
      &State::Box::destroy);
  // Sleep is followed from here on whatever the session lookup finds; only the lock state depends
  // on it.
  state_->call(kManagerPath, kManager, "GetSessionByPID",
               g_variant_new("(u)", static_cast<guint32>(state_->pid)), "(o)",
               &State::onSessionByPid, state_);
}

std::optional<std::string> LogindSleepWatch::sessionPath() const { return state_->session; }

} // namespace qm::platform
