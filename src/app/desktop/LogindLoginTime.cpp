/*
 * Finds how long ago the user logged in through a chain of asynchronous D-Bus calls to logind. The
 * chain opens the system bus, asks for the session of the given process and turns that session's
 * creation time into an age. If no session is found, it takes a detour through the user object to
 * the user's display session. One heap-allocated Query is the callback data throughout: each step
 * either passes it to the next call or ends in finish, and must not do both.
 */
#include "app/desktop/LogindLoginTime.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace qm::LogindLoginTime {

namespace {

constexpr const char *kLogind = "org.freedesktop.login1";
constexpr const char *kManagerPath = "/org/freedesktop/login1";
constexpr const char *kManager = "org.freedesktop.login1.Manager";

struct Query {
  GDBusConnection *bus = nullptr;
  pid_t pid = 0;
  uid_t uid = 0;
  std::function<double()> wallNow;
  std::function<void(std::optional<double>)> answer;
  ~Query() {
    if (bus != nullptr) {
      g_object_unref(bus);
    }
  }
};

// Takes ownership of the query, so callers must not touch it afterwards. The answer runs first;
// the query and its bus reference go at the end of the scope.
void finish(Query *query, std::optional<double> seconds) {
  std::unique_ptr<Query> owned(query);
  owned->answer(seconds);
}

// Returns a reply that the caller must unref, or null on failure. The error is freed unread
// because callers only ask whether there is a reply.
GVariant *finishCall(GObject *source, GAsyncResult *result) {
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error != nullptr) {
    g_error_free(error);
  }
  return reply;
}

void call(Query *query, const char *path, const char *interface, const char *method,
          GVariant *parameters, const GVariantType *replyType, GAsyncReadyCallback done) {
  // With this flag a logind that is not running is not started, and the call fails instead. The
  // time-out counts per call: the longest path makes four calls, so at 2000 ms each it may take
  // about 8 seconds.
  g_dbus_connection_call(query->bus, kLogind, path, interface, method, parameters, replyType,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, done, query);
}

void onTimestamp(GObject *source, GAsyncResult *result, gpointer data) {
  auto *query = static_cast<Query *>(data);
  GVariant *reply = finishCall(source, result);
  if (reply == nullptr) {
    finish(query, std::nullopt);
    return;
  }
  GVariant *boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<double> seconds;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT64)) {
    const guint64 microseconds = g_variant_get_uint64(boxed);
    // Zero stands for no known time and leaves the answer empty, rather than giving an age counted
    // from the epoch.
    if (microseconds != 0) {
      // The timestamp is in microseconds since the epoch, so wallNow must give epoch seconds. With
      // wallNow at 1000 and a timestamp of 940000000, the age is 1000 - 940 = 60 seconds. A clock
      // set back since the login can make it negative.
      seconds = query->wallNow() - static_cast<double>(microseconds) / 1e6;
    }
  }
  g_variant_unref(boxed);
  g_variant_unref(reply);
  finish(query, seconds);
}

void askTimestamp(Query *query, const std::string &sessionPath) {
  call(query, sessionPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", "org.freedesktop.login1.Session", "Timestamp"), G_VARIANT_TYPE("(v)"),
       onTimestamp);
}

void onDisplay(GObject *source, GAsyncResult *result, gpointer data) {
  auto *query = static_cast<Query *>(data);
  GVariant *reply = finishCall(source, result);
  if (reply == nullptr) {
    finish(query, std::nullopt);
    return;
  }
  GVariant *boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::string path;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("(so)"))) {
    const char *objectPath = nullptr;
    // Display holds a session id and an object path, and only the path is wanted. The & formats
    // borrow from the variant, so the text is copied before the unref below.
    g_variant_get(boxed, "(&s&o)", nullptr, &objectPath);
    path = objectPath != nullptr ? objectPath : "";
  }
  g_variant_unref(boxed);
  g_variant_unref(reply);
  // A D-Bus object path cannot be empty, so logind gives "/" for a user without a display session.
  if (path.empty() || path == "/") {
    finish(query, std::nullopt);
    return;
  }
  askTimestamp(query, path);
}

void onUser(GObject *source, GAsyncResult *result, gpointer data) {
  auto *query = static_cast<Query *>(data);
  GVariant *reply = finishCall(source, result);
  if (reply == nullptr) {
    finish(query, std::nullopt);
    return;
  }
  const char *userPath = nullptr;
  g_variant_get(reply, "(&o)", &userPath);
  const std::string path = userPath;
  g_variant_unref(reply);
  call(query, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"), G_VARIANT_TYPE("(v)"),
       onDisplay);
}

void onSessionByPid(GObject *source, GAsyncResult *result, gpointer data) {
  auto *query = static_cast<Query *>(data);
  GVariant *reply = finishCall(source, result);
  if (reply == nullptr) {
    // Not started inside a session (a service, say): the user's graphical
    // session stands for the console login.
    call(query, kManagerPath, kManager, "GetUser", g_variant_new("(u)", query->uid),
         G_VARIANT_TYPE("(o)"), onUser);
    return;
  }
  const char *sessionPath = nullptr;
  g_variant_get(reply, "(&o)", &sessionPath);
  const std::string path = sessionPath;
  g_variant_unref(reply);
  askTimestamp(query, path);
}

void onBus(GObject *, GAsyncResult *result, gpointer data) {
  auto *query = static_cast<Query *>(data);
  // Gives a reference of our own, which the Query destructor releases. The error is not asked for,
  // as null says enough.
  query->bus = g_bus_get_finish(result, nullptr);
  if (query->bus == nullptr) {
    finish(query, std::nullopt);
    return;
  }
  call(query, kManagerPath, kManager, "GetSessionByPID",
       g_variant_new("(u)", static_cast<guint32>(query->pid)), G_VARIANT_TYPE("(o)"),
       onSessionByPid);
}

} // namespace

void secondsSinceLogin(pid_t pid, uid_t uid, std::function<double()> wallNow,
                       std::function<void(std::optional<double>)> answer) {
  // From here the callbacks own the query. onBus runs later from the main context, so that context
  // must be iterated for an answer to come.
  auto *query = new Query{nullptr, pid, uid, std::move(wallNow), std::move(answer)};
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, onBus, query);
}

} // namespace qm::LogindLoginTime
