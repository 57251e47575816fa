// A stand-in notification server for the sandbox's session bus: it owns
// org.freedesktop.Notifications, as a desktop's notification daemon does,
// shows nothing, and records every notice it is sent, one line each:
//
//   <app name>: <title> | <body>
//
// (line breaks and backslashes inside a field are written \n and \\).
//
//   quillmarch-notification-server RECORD
//
// It prints "ready" once it owns the name (with DBUS_SESSION_BUS_ADDRESS
// naming the bus) and runs until SIGINT or SIGTERM; it exits 1 when the bus
// cannot be reached or another server owns the name.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// Runs on one GLib main loop: main opens the record, sets up the loop and signal handlers, and
// asks for the name, and everything after that happens in callbacks. They share one Server, passed
// to them as user data. onBus exports the object, onCall answers its methods, and onLost or
// onSignal ends the loop, after which main returns the status left in Server.
constexpr const char *kName = "org.freedesktop.Notifications";
constexpr const char *kPath = "/org/freedesktop/Notifications";
// GDBus checks a call's arguments against these types before onCall runs, so the format strings
// there must change together with this text.
constexpr const char *kInterfaceXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// Lives on main's stack: the callbacks' pointers to it hold because they run inside main's
// g_main_loop_run.
struct Server {
  std::FILE *record = nullptr;
  GMainLoop *loop = nullptr;
  guint32 lastId = 0;
  int status = 0;
};

// Keeps a notice on one line. Null gives an empty field and carriage returns are dropped, so
// "a\r\nb" is written a\nb. Doubling backslashes keeps a typed backslash and n distinct from a
// real line break.
std::string field(const char *text) {
  std::string out;
  for (const char *c = text; c != nullptr && *c != '\0'; ++c) {
    if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\\') {
      out += "\\\\";
    } else if (*c != '\r') {
      out += *c;
    }
  }
  return out;
}

void onCall(GDBusConnection *bus, const gchar *, const gchar *, const gchar *, const gchar *method,
            GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
  auto *server = static_cast<Server *>(data);
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = nullptr;
    guint32 replaces = 0;
    const gchar *title = nullptr;
    const gchar *body = nullptr;
    // The & strings point into parameters and are not freed here; a nullptr skips its value: the
    // string before the title, the array, the dictionary and the last integer.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, nullptr, &title, &body,
                  nullptr, nullptr, nullptr);
    const std::string line = field(app) + ": " + field(title) + " | " + field(body) + "\n";
    std::fputs(line.c_str(), server->record);
    // Flushed before the reply, so a caller that has its id can already find the line in the
    // record.
    std::fflush(server->record);
    // A nonzero replaces comes back as the id and leaves lastId alone: new, replace 1, new gives
    // 1, 1, 2.
    const guint32 id = replaces != 0 ? replaces : ++server->lastId;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // Reason 3: closed by a call to CloseNotification.
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar *capabilities[] = {"body", "actions", nullptr};
    // ^as reads a C array up to its closing nullptr.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(ssss)", "quillmarch-notification-server", "Quillmarch", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "not offered");
  }
}

void onAcquired(GDBusConnection *, const gchar *, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void onLost(GDBusConnection *, const gchar *, gpointer data) {
  auto *server = static_cast<Server *>(data);
  std::fprintf(stderr, "quillmarch-notification-server: %s is not ours (no bus, or taken)\n",
               kName);
  server->status = 1;
  g_main_loop_quit(server->loop);
}

// Runs once the bus is connected but before the name is requested, so the object is in place when
// clients can find it by name.
void onBus(GDBusConnection *bus, const gchar *, gpointer data) {
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, data, nullptr,
                                    nullptr);
  // The registration keeps its own reference to the interface description.
  g_dbus_node_info_unref(node);
}

gboolean onSignal(gpointer data) {
  g_main_loop_quit(static_cast<Server *>(data)->loop);
  // Keeps the handler installed, so a repeated signal only asks the loop to quit again.
  return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmarch-notification-server RECORD\n");
    return 64;
  }
  Server server;
  // Appends, so lines from an earlier run stay.
  server.record = std::fopen(argv[1], "a");
  if (server.record == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  server.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, onSignal, &server);
  g_unix_signal_add(SIGTERM, onSignal, &server);
  // Returns at once; the outcome reaches onAcquired or onLost through the loop. Without queueing,
  // a name already taken goes to onLost instead of waiting.
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     onBus, onAcquired, onLost, &server, nullptr);
  g_main_loop_run(server.loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(server.loop);
  std::fclose(server.record);
  return server.status;
}
