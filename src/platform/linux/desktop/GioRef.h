#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace qm::platform::gio {

// Owning handles for GLib objects, variants and errors.
struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) {
      g_object_unref(object);
    }
  }
};
template <class T> using Ref = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant *value) const {
    if (value != nullptr) {
      g_variant_unref(value);
    }
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

struct Error {
  GError *error = nullptr;
  Error() = default;
  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;
  ~Error() {
    if (error != nullptr) {
      g_error_free(error);
    }
  }
  // The message without the remote error's D-Bus name.
  std::string message() const {
    if (error == nullptr) {
      return {};
    }
    g_dbus_error_strip_remote_error(error);
    return error->message != nullptr ? error->message : "";
  }
};

// A heap-held weak reference for a GLib callback's user data: the owner may
// be gone by the time a reply or signal arrives.
template <class T> struct WeakBox {
  std::weak_ptr<T> weak;
  static gpointer make(const std::shared_ptr<T> &owner) { return new WeakBox{owner}; }
  static std::shared_ptr<T> take(gpointer data) {
    auto *box = static_cast<WeakBox *>(data);
    auto owner = box->weak.lock();
    delete box;
    return owner;
  }
  static std::shared_ptr<T> peek(gpointer data) {
    return static_cast<WeakBox *>(data)->weak.lock();
  }
  static void destroy(gpointer data) { delete static_cast<WeakBox *>(data); }
};

// The bus of this type, connected now; none when there is no such bus.
inline Ref<GDBusConnection> connectBus(GBusType type) {
  Error failure;
  return Ref<GDBusConnection>(g_bus_get_sync(type, nullptr, &failure.error));
}

} // namespace qm::platform::gio
