// The status item's menu as a tray host reads it, over the session bus the
// app is on: the item under the indicators' folder, its "Menu" object, and
// the dbusmenu interface.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

inline constexpr const char *kAppBusName = "com.corvanta.QuillmarchMac";
inline constexpr const char *kIndicatorItemsPath = "/org/ayatana/NotificationItem";

// The defaults stand for what an entry leaves out: one that carries no "visible" property counts
// as shown, and one without a label keeps an empty string.
struct MenuLine {
  int id = 0;
  std::string label;
  bool visible = true;
};

// Nothing is cached between calls: each read introspects the indicators' folder for the item, asks
// the item for its "Menu" path and only then talks to the menu, so lines() makes three blocking
// bus calls. A failure at any step comes back as an empty result, not as an error.
class ExportedMenu {
public:
  // The session connection is shared within the process; this object holds one reference to it,
  // which the destructor gives back.
  ExportedMenu() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~ExportedMenu() {
    if (bus_ != nullptr) {
      g_object_unref(bus_);
    }
  }

  // The top-level entries in menu order, hidden ones included. An empty result means either a menu
  // without entries or one that could not be read.
  std::vector<MenuLine> lines() {
    std::vector<MenuLine> out;
    const auto path = menuPath();
    if (!path) {
      return out;
    }
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
    // for all properties. The call takes over the floating parameters, so they are not released
    // here.
    GVariant *reply = call(path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) {
      return out;
    }
    // The reply is a revision followed by the layout, and the layout is (id, properties,
    // children): hence index 1 here and index 2 below.
    GVariant *layout = g_variant_get_child_value(reply, 1);
    GVariant *children = g_variant_get_child_value(layout, 2);
    for (gsize index = 0; index < g_variant_n_children(children); ++index) {
      GVariant *boxed = g_variant_get_child_value(children, index);
      // Children travel as an array of variants, so each is unboxed before its fields can be read.
      GVariant *child = g_variant_get_variant(boxed);
      MenuLine line;
      g_variant_get_child(child, 0, "i", &line.id);
      GVariant *properties = g_variant_get_child_value(child, 1);
      const char *label = nullptr;
      // "&s" lends a pointer into `properties`, so the text is copied into the line before that
      // variant is released.
      if (g_variant_lookup(properties, "label", "&s", &label)) {
        line.label = label;
      }
      // GLib writes a gboolean, which is an int, so a C++ bool must not be passed here.
      gboolean visible = TRUE;
      if (g_variant_lookup(properties, "visible", "b", &visible)) {
        line.visible = visible;
      }
      out.push_back(line);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  // The first visible entry whose label starts with `prefix`, from a fresh read of the menu. With
  // "Quit", a label "Quit now" matches and "Do not Quit" does not; an empty prefix matches the
  // first visible entry.
  std::optional<MenuLine> line(const std::string &prefix) {
    for (const auto &line : lines()) {
      if (line.visible && line.label.rfind(prefix, 0) == 0) {
        return line;
      }
    }
    return std::nullopt;
  }

  // The text a tray host shows beside the item's icon.
  std::optional<std::string> label() { return stringProperty("XAyatanaLabel"); }
  // The icon as the item names it (a theme name or a file).
  std::optional<std::string> iconName() { return stringProperty("IconName"); }

  // True means that the event call was answered, not that the entry's action has had its effect; a
  // test has to wait for that separately. `id` is one that lines() reported.
  bool click(int id) {
    const auto path = menuPath();
    GVariant *reply = path
                          ? call(path->c_str(), "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u))
                          : nullptr;
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
    return reply != nullptr;
  }

private:
  // Blocks for at most 2000 ms. The caller owns the returned variant and must release it; null
  // stands for any error, whose details are dropped.
  GVariant *call(const char *path, const char *interface, const char *method,
                 GVariant *parameters) {
    return g_dbus_connection_call_sync(bus_, kAppBusName, path, interface, method, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  }

  // The item's object under the indicators' folder.
  std::optional<std::string> itemPath() {
    GVariant *xml =
        call(kIndicatorItemsPath, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (xml == nullptr) {
      return std::nullopt;
    }
    const char *text = nullptr;
    g_variant_get(xml, "(&s)", &text);
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(text, nullptr);
    std::optional<std::string> item;
    // Only the first child node is used. Its path is relative to the folder, so a node "x" gives
    // kIndicatorItemsPath + "/x".
    if (node != nullptr && node->nodes != nullptr && node->nodes[0] != nullptr) {
      item = std::string(kIndicatorItemsPath) + "/" + node->nodes[0]->path;
    }
    if (node != nullptr) {
      g_dbus_node_info_unref(node);
    }
    g_variant_unref(xml);
    return item;
  }

  // A property of the item, boxed as the bus carries it; null when unread.
  GVariant *itemProperty(const char *name) {
    const auto item = itemPath();
    if (!item) {
      return nullptr;
    }
    GVariant *reply = call(item->c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) {
      return nullptr;
    }
    // "Get" answers a tuple holding one variant. Unpacking yields the value inside with a
    // reference of its own, so the reply can be released first and the caller releases the value.
    GVariant *boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }

  std::optional<std::string> stringProperty(const char *name) {
    GVariant *boxed = itemProperty(name);
    if (boxed == nullptr) {
      return std::nullopt;
    }
    std::optional<std::string> text;
    // Both types are accepted because a menu's location may come as an object path while labels
    // and icon names are plain strings. A value of another type reads as nullopt.
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(boxed, nullptr);
    }
    g_variant_unref(boxed);
    return text;
  }

  std::optional<std::string> menuPath() { return stringProperty("Menu"); }

  GDBusConnection *bus_;
};

} // namespace qm::testing
