// A tray host as a desktop panel provides one: the StatusNotifier watcher on
// the session bus, which takes items' registrations and says a host is there.
// It answers from a thread of its own, so a test may wait on other things.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <thread>

namespace qm::testing {

// The constructor starts a thread that connects to the bus, exports the watcher object, asks for
// its name and runs a main loop; the destructor quits that loop and joins. The constructor does
// not wait for the name, so a test should wait until nameOwned() is true before it relies on the
// host.
class FakeTrayHost {
public:
  FakeTrayHost() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      // GDBus delivers callbacks on the context that is the thread default at registration.
      // Without this push they would go to the global default context, which this thread does not
      // run.
      g_main_context_push_thread_default(context_);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // Without a session bus nothing is exported and nameOwned() stays false, but the loop still
      // runs so that the destructor can end it.
      if (bus_ != nullptr) {
        GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {onMethod, onProperty, nullptr, {}};
        // The object is exported before the name is requested, so a client that sees the name
        // appear finds the object already there.
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        ownerId_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                                G_BUS_NAME_OWNER_FLAGS_NONE, onNameAcquired,
                                                nullptr, this, nullptr);
      }
      g_main_loop_run(loop_);
      if (ownerId_ != 0) {
        g_bus_unown_name(ownerId_);
      }
      if (bus_ != nullptr) {
        // Writes out messages still queued, such as method replies, before this reference to the
        // connection is dropped.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
  }

  ~FakeTrayHost() {
    // Queued on the host's own context: a quit before its loop runs is kept.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop *>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop and the context up to its last step, so both are released only
    // after the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  FakeTrayHost(const FakeTrayHost &) = delete;
  FakeTrayHost &operator=(const FakeTrayHost &) = delete;

  bool nameOwned() const { return owned_; }
  int registrations() const { return registrations_; }

private:
  // GDBus uses this description to answer introspection and to check calls and property reads, so
  // the types here must match what onProperty returns.
  static constexpr const char *kIntrospection =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
      "direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' "
      "direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void onNameAcquired(GDBusConnection *, const gchar *, gpointer data) {
    static_cast<FakeTrayHost *>(data)->owned_ = true;
  }

  // Counts item registrations without looking at their argument, so an item that registers twice
  // counts twice. Each call gets an empty reply, as neither method declares a result.
  static void onMethod(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *method, GVariant *, GDBusMethodInvocation *invocation,
                       gpointer data) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      ++static_cast<FakeTrayHost *>(data)->registrations_;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant *onProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *name, GError **, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
      return g_variant_new_boolean(TRUE);
    }
    if (g_strcmp0(name, "ProtocolVersion") == 0) {
      return g_variant_new_int32(0);
    }
    // The one property left is the list of items, answered as an empty string array.
    return g_variant_new_strv(nullptr, 0);
  }

  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  // The connection and the name's ID are touched only by the host's thread, so they need no lock.
  GDBusConnection *bus_ = nullptr;
  guint ownerId_ = 0;
  // Written by callbacks on the host's thread and read from the test's, hence atomic.
  std::atomic<bool> owned_{false};
  std::atomic<int> registrations_{0};
  std::thread thread_;
};

} // namespace qm::testing
