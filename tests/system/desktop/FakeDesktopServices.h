/*
 * Runs a small GLib main loop on its own thread to answer D-Bus calls in place of real desktop
 * services, while the test drives it from another thread. The constructor blocks until that thread
 * has connected, taken its bus names and published its objects, so a client started afterwards
 * finds them there. Incoming calls and property reads arrive on the loop thread, while signals are
 * sent straight from the test's thread. The notices, the lock state and the one-shot refusal are
 * shared between the two threads under one mutex. Destruction stops the loop and joins the thread.
 */
#pragma once

// What a desktop session offers the app over D-Bus, played by the test on
// private buses: a notification server that records every notice (and can
// be told to refuse the next), and a logind with one session whose lock
// state and the machine's sleep the test sets. They run on a thread and
// main context of their own.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

// One accepted Notify call, holding its own copies of the text because the message it came from is
// gone once the call is answered.
struct RecordedNotice {
  std::string appName;
  std::string title;
  std::string body;
  // Hints of another type are dropped, so a byte-valued "urgency" never shows up here, while a
  // string such as "desktop-entry" does.
  std::map<std::string, std::string> hints; // string hints only
};

class FakeDesktopServices {
public:
  // The session object is published here, GetSessionByPID answers with it and the lock signal is
  // sent from it; a client matches them by this path, so all three must agree.
  static constexpr const char *sessionPath = "/org/freedesktop/login1/session/_31";

  // Either address may be empty: that service is then not offered.
  FakeDesktopServices(std::string sessionBusAddress, std::string systemBusAddress)
      : sessionAddress_(std::move(sessionBusAddress)), systemAddress_(std::move(systemBusAddress)) {
    // Started in the body, not in the initializer list: thread_ is declared before the mutex, the
    // condition variable and the flags that run() uses, and by now all of them are constructed.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }

  ~FakeDesktopServices() {
    // The loop thread owns the context from its push in run() on, so this call only queues the
    // quit there. Even if the loop has not begun to run yet, the quit waits for its first
    // iteration and is not lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop *>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // Published objects hold a bare pointer to this object, so the thread must have closed its
    // buses before the members go away.
    thread_.join();
  }

  // Returns a copy, so the test can look through it while further notices arrive.
  std::vector<RecordedNotice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // The next Notify is answered with an error.
  void refuseNextNotice() {
    std::lock_guard lock(mutex_);
    refuseNext_ = true;
  }

  // Passes the flag on as the signal's argument and stores nothing; true announces that sleep is
  // coming, false that the machine is awake again.
  void prepareForSleep(bool asleep) {
    emit(system_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", asleep));
  }
  void setLocked(bool locked) {
    {
      // Stored before the signal goes out, so a client that answers the signal by reading
      // LockedHint gets the new value.
      std::lock_guard lock(mutex_);
      locked_ = locked;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // The arguments are the interface, the changed properties with their values, and an empty list
    // of invalidated names, which the null pointer stands for.
    emit(system_, sessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
  // Sets the state without a signal, for a session that is already locked or unlocked when the app
  // first reads it.
  void startLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
  }

private:
  static constexpr const char *notificationsXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "</interface></node>";
  static constexpr const char *managerXml =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='GetSessionByPID'><arg type='u' direction='in'/>"
      "<arg type='o' direction='out'/></method>"
      "<signal name='PrepareForSleep'><arg type='b'/></signal>"
      "</interface></node>";
  static constexpr const char *sessionXml =
      "<node><interface name='org.freedesktop.login1.Session'>"
      "<property name='LockedHint' type='b' access='read'/>"
      "</interface></node>";

  // Needs the service to have been offered: with a null bus the test fails here and nothing is
  // sent. The flush returns once the message is written out, not once a client has handled it.
  static void emit(GDBusConnection *bus, const char *path, const char *interface,
                   const char *signal, GVariant *arguments) {
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, arguments, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  static GDBusConnection *connect(const std::string &address, const char *name) {
    if (address.empty()) {
      return nullptr;
    }
    GError *error = nullptr;
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return nullptr;
    }
    // A failed call is reported as a test failure, but the connection is still returned, so run()
    // goes on to publish on it and closes it at the end.
    GVariant *owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (owned == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    } else {
      g_variant_unref(owned);
    }
    return bus;
  }

  void publish(GDBusConnection *bus, const char *xml, const char *path) {
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeDesktopServices::onCall, &FakeDesktopServices::onGetProperty, nullptr, {}};
    // Calls are delivered to the thread-default context of the registering thread, so this has to
    // run on the loop thread after the push. Only the first interface of the XML is registered;
    // each description above has just one.
    const guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
    EXPECT_NE(id, 0u) << path;
    g_dbus_node_info_unref(node);
  }

  static void onCall(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                     const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                     gpointer data) {
    auto *self = static_cast<FakeDesktopServices *>(data);
    if (g_strcmp0(method, "GetSessionByPID") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar *capabilities[] = {"body", "body-markup", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (g_strcmp0(method, "Notify") == 0) {
      RecordedNotice notice;
      const gchar *app = nullptr;
      const gchar *title = nullptr;
      const gchar *body = nullptr;
      GVariantIter *hints = nullptr;
      // The & strings point into the message and need no freeing, the null places skip arguments,
      // and the hints iterator is allocated and must be freed. The skipped number is the id of a
      // notice to replace, so a replacement is recorded as one more notice.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, nullptr, nullptr, &title, &body,
                    nullptr, &hints, nullptr);
      notice.appName = app;
      notice.title = title;
      notice.body = body;
      const gchar *key = nullptr;
      GVariant *value = nullptr;
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          notice.hints[key] = g_variant_get_string(value, nullptr);
        }
        // The key is borrowed from the message, but each value comes with a reference of its own.
        g_variant_unref(value);
      }
      g_variant_iter_free(hints);
      std::lock_guard lock(self->mutex_);
      if (self->refuseNext_) {
        // Cleared on use, so just one notice is refused; it is not recorded and takes up no id.
        self->refuseNext_ = false;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "recorder refused");
        return;
      }
      self->notices_.push_back(std::move(notice));
      // Ids count the recorded notices: the first gets 1, the second 2. The notice is stored
      // before the reply, so a caller that has its answer can already find it in notices().
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u)", static_cast<guint32>(self->notices_.size())));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "not offered");
    }
  }

  static GVariant *onGetProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                 const gchar *property, GError **error, gpointer data) {
    auto *self = static_cast<FakeDesktopServices *>(data);
    if (g_strcmp0(property, "LockedHint") != 0) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      return nullptr;
    }
    std::lock_guard lock(self->mutex_);
    return g_variant_new_boolean(self->locked_);
  }

  void run() {
    context_ = g_main_context_new();
    // Must come before connecting and publishing, which bind their callbacks to the context that
    // is the thread's default at that moment.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    session_ = connect(sessionAddress_, "org.freedesktop.Notifications");
    system_ = connect(systemAddress_, "org.freedesktop.login1");
    if (session_ != nullptr) {
      publish(session_, notificationsXml, "/org/freedesktop/Notifications");
    }
    if (system_ != nullptr) {
      publish(system_, managerXml, "/org/freedesktop/login1");
      publish(system_, sessionXml, sessionPath);
    }
    {
      std::lock_guard lock(mutex_);
      // Set even when a connection failed, so the constructor does not wait forever; the failure
      // has been reported by then.
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    for (GDBusConnection *bus : {session_, system_}) {
      if (bus != nullptr) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string sessionAddress_;
  std::string systemAddress_;
  std::thread thread_;
  // This and the three pointers below are written by the loop thread before started_ is set and
  // not changed afterwards, which is why the test's thread may read them without the mutex.
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GDBusConnection *session_ = nullptr;
  GDBusConnection *system_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<RecordedNotice> notices_;
  bool refuseNext_ = false;
  bool locked_ = false;
};

} // namespace qm::testing
