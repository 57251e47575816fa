/*
 * Reads and writes single keyring items through libsecret's blocking calls without holding up the
 * caller for long. Each public method copies its arguments into a job that bounded() runs on a
 * detached thread. The job sets up a Deadline, gets the service and then searches or writes,
 * sharing one cancellable across these steps. So there are two limits: the Deadline cancels the
 * work, and bounded() gives up waiting slightly later if cancelling did not help.
 */
#include "platform/linux/secret/LibsecretSecretStore.h"

#include "base/text/Utf8.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::platform {

namespace {

constexpr const char *kServiceName = "org.freedesktop.secrets";

// Items are looked up by these two attributes under our own schema name.
const SecretSchema *schema() {
  // With SECRET_SCHEMA_NONE the schema's name takes part in lookups, so renaming it would hide
  // items already stored. The entry with a null name ends the attribute list.
  static const SecretSchema value = {"com.corvanta.mac.Item",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// A cancellable that cancels itself once the time is up, so no keyring call
// can hold its caller longer than that.
class Deadline {
public:
  explicit Deadline(double seconds) : cancellable_(g_cancellable_new()) {
    // Started in the body, when all members the thread uses are already constructed.
    watcher_ = std::thread([this, seconds] {
      std::unique_lock lock(mutex_);
      // The predicate also covers a destructor that sets `done_` before this thread starts to
      // wait, when the notification alone would be missed.
      if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // Wakes the watcher at once instead of letting it wait out the time. The join must come before
  // the unref, because the watcher may still be cancelling.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;

  GCancellable *cancellable() const { return cancellable_; }

private:
  GCancellable *cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

template <class T> struct Unref {
  void operator()(T *object) const {
    if (object != nullptr) {
      g_object_unref(object);
    }
  }
};
template <class T> using Ref = std::unique_ptr<T, Unref<T>>;

// Must start out null, as GLib requires of an error it is to fill in.
struct ErrorHolder {
  GError *error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) {
      g_error_free(error);
    }
  }
};

// The table borrows the item's strings and frees none of them, so `item` must outlive it. The
// caller unrefs the table.
GHashTable *attributes(const SecretStore::Item &item) {
  GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char *>("service"),
                      const_cast<char *>(item.service.c_str()));
  g_hash_table_insert(table, const_cast<char *>("account"),
                      const_cast<char *>(item.account.c_str()));
  return table;
}

// Whether the session bus has a secret service running or able to start,
// asked with the bus's own bounded calls: libsecret itself waits the full
// D-Bus time-out (25 s) for a service that is not there.
bool serviceExists(const Deadline &deadline, double timeoutSeconds) {
  ErrorHolder failure;
  Ref<GDBusConnection> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &failure.error));
  if (!bus) {
    return false;
  }
  // Returns null on failure, else a reference the caller must release. The time-out is in
  // milliseconds, so 2.0 s becomes 2000 for each question, while the shared deadline limits them
  // together.
  const auto ask = [&](const char *method, GVariant *arguments) -> GVariant * {
    ErrorHolder callFailure;
    return g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeoutSeconds * 1000),
        deadline.cancellable(), &callFailure.error);
  };
  bool exists = false;
  if (GVariant *owned = ask("NameHasOwner", g_variant_new("(s)", kServiceName))) {
    g_variant_get(owned, "(b)", &exists);
    g_variant_unref(owned);
  }
  // A service that is not running still counts if the bus can start it by name.
  if (!exists) {
    if (GVariant *names = ask("ListActivatableNames", nullptr)) {
      GVariantIter *iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar *name = nullptr;
      // "&s" borrows each name, so stopping at the first match leaves only the iterator to free.
      while (!exists && g_variant_iter_next(iter, "&s", &name)) {
        exists = g_strcmp0(name, kServiceName) == 0;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  return exists;
}

// The service with a session open; none when the bus or the service is
// missing or the deadline passed.
Ref<SecretService> service(const Deadline &deadline, double timeoutSeconds) {
  // Asked first, so that libsecret is not called for a service that is not there.
  if (!serviceExists(deadline, timeoutSeconds)) {
    return nullptr;
  }
  ErrorHolder failure;
  return Ref<SecretService>(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &failure.error));
}

// The matching items, unlocked or not, with their secrets where unlocked.
GList *search(SecretService *keyring, const SecretStore::Item &item, const Deadline &deadline,
              bool &failed) {
  ErrorHolder failure;
  GHashTable *table = attributes(item);
  // Without the unlock flag a locked item is returned as it is, and no prompt appears.
  GList *found = secret_service_search_sync(keyring, schema(), table, SECRET_SEARCH_LOAD_SECRETS,
                                            deadline.cancellable(), &failure.error);
  g_hash_table_unref(table);
  // A null list alone is ambiguous: it is also what a search without matches gives.
  failed = failure.error != nullptr;
  return found;
}

// Drops the reference to each item as well as the list; null is an empty list.
void freeItems(GList *items) { g_list_free_full(items, g_object_unref); }

// Runs `work` on a thread of its own and waits at most a little past its
// deadline: a session bus that never answers (some libsecret and GDBus
// waits ignore cancellation) leaves that thread behind, never the caller.
template <class T> T bounded(double seconds, T fallback, std::function<T()> work) {
  // Owned by both the caller and the thread, so a thread that finishes after the caller gave up
  // still writes to live memory.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    // Runs without the mutex: wait_for() must take it back before it can return, so holding it
    // here would keep the caller past its time-out.
    T result = work();
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The extra quarter second lets work cancelled at the deadline still hand over its own result:
  // with 2.0 s the caller waits up to 2.25 s. A result stored before the wait begins is seen by
  // the predicate.
  if (!shared->cv.wait_for(lock, std::chrono::duration<double>(seconds + 0.25),
                           [&] { return shared->result.has_value(); })) {
    return fallback;
  }
  return std::move(*shared->result);
}

} // namespace

namespace {

// Tells four cases apart: no service, a locked item or a passed deadline is unavailable, another
// search error is failed, no match is notFound, and an unlocked item is found.
SecretStore::Read readNow(const SecretStore::Item &item, double timeoutSeconds) {
  using Outcome = SecretStore::Outcome;
  using Read = SecretStore::Read;
  // Declared first, so it is destroyed last, after the objects whose calls use its cancellable.
  Deadline deadline(timeoutSeconds);
  const auto keyring = service(deadline, timeoutSeconds);
  if (!keyring) {
    return {Outcome::unavailable, {}};
  }
  bool failed = false;
  GList *items = search(keyring.get(), item, deadline, failed);
  if (failed) {
    freeItems(items);
    // An error after the cancellable fired is put down to the deadline, not to the keyring.
    return {g_cancellable_is_cancelled(deadline.cancellable()) ? Outcome::unavailable
                                                               : Outcome::failed,
            {}};
  }
  if (items == nullptr) {
    return {Outcome::notFound, {}};
  }
  auto *first = static_cast<SecretItem *>(items->data);
  // This outcome stands if the item turns out to be locked.
  Read read{Outcome::unavailable, {}};
  if (!secret_item_get_locked(first)) {
    read.outcome = Outcome::found;
    if (SecretValue *value = secret_item_get_secret(first)) {
      gsize length = 0;
      const gchar *bytes = secret_value_get(value, &length);
      // Built from the length, so the bytes need no terminator and may contain zeros.
      const std::string text(bytes, length);
      // Bytes that are not UTF-8 leave the outcome at found but are not handed on as the secret.
      if (utf8::isValid(text)) {
        read.secret = text;
      }
      secret_value_unref(value);
    }
  }
  freeItems(items);
  return read;
}

// True only if the item was created or replaced. Each earlier obstacle, such as a missing service
// or a locked collection, gives false without a write.
bool addNow(const SecretStore::Item &item, const std::string &secret, double timeoutSeconds) {
  Deadline deadline(timeoutSeconds);
  const auto keyring = service(deadline, timeoutSeconds);
  if (!keyring) {
    return false;
  }
  ErrorHolder failure;
  // Only into an existing, unlocked default collection: making or unlocking
  // one would prompt the user.
  Ref<SecretCollection> collection(secret_collection_for_alias_sync(
      keyring.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(),
      &failure.error));
  if (!collection || secret_collection_get_locked(collection.get())) {
    return false;
  }
  GHashTable *table = attributes(item);
  // The explicit size keeps zero bytes inside the secret.
  SecretValue *value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = item.service + " " + item.account;
  // With the replace flag an item that has the same attributes is overwritten, so adding one that
  // exists is no error.
  Ref<SecretItem> created(secret_item_create_sync(collection.get(), schema(), table, label.c_str(),
                                                  value, SECRET_ITEM_CREATE_REPLACE,
                                                  deadline.cancellable(), &failure.error));
  secret_value_unref(value);
  g_hash_table_unref(table);
  return created != nullptr;
}

// Changes an existing item only: when nothing matches or the first match is locked, it returns
// false and creates nothing.
bool updateNow(const SecretStore::Item &item, const std::string &secret, double timeoutSeconds) {
  Deadline deadline(timeoutSeconds);
  const auto keyring = service(deadline, timeoutSeconds);
  if (!keyring) {
    return false;
  }
  bool failed = false;
  GList *items = search(keyring.get(), item, deadline, failed);
  bool updated = false;
  if (!failed && items != nullptr) {
    auto *first = static_cast<SecretItem *>(items->data);
    if (!secret_item_get_locked(first)) {
      ErrorHolder failure;
      SecretValue *value =
          secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      updated = secret_item_set_secret_sync(first, value, deadline.cancellable(), &failure.error);
      secret_value_unref(value);
    }
  }
  // Only now, since `first` is borrowed from the list.
  freeItems(items);
  return updated;
}

bool removeNow(const SecretStore::Item &item, double timeoutSeconds) {
  Deadline deadline(timeoutSeconds);
  const auto keyring = service(deadline, timeoutSeconds);
  if (!keyring) {
    return false;
  }
  bool failed = false;
  GList *items = search(keyring.get(), item, deadline, failed);
  // Starts as true after a search that worked, so an item that does not exist counts as removed.
  // The first locked item or failed deletion turns it false and ends the loop.
  bool removed = !failed;
  for (GList *entry = items; removed && entry != nullptr; entry = entry->next) {
    // A locked item would need the user's unlock prompt: it stays.
    auto *found = static_cast<SecretItem *>(entry->data);
    ErrorHolder failure;
    removed = !secret_item_get_locked(found) &&
              secret_item_delete_sync(found, deadline.cancellable(), &failure.error);
  }
  freeItems(items);
  return removed;
}

} // namespace

SecretStore::Read LibsecretSecretStore::read(const Item &item) {
  // The job captures copies, the time-out included, and not `this`: its thread may outlive both
  // the caller's arguments and the store.
  return bounded<Read>(timeoutSeconds_, Read{Outcome::unavailable, {}},
                       [item, timeout = timeoutSeconds_] { return readNow(item, timeout); });
}

bool LibsecretSecretStore::add(const Item &item, const std::string &secret) {
  // False is also the answer when the wait runs out. The detached thread may still be at work
  // then, so false does not prove that nothing was written; the same holds for update() and
  // remove().
  return bounded<bool>(timeoutSeconds_, false, [item, secret, timeout = timeoutSeconds_] {
    return addNow(item, secret, timeout);
  });
}

bool LibsecretSecretStore::update(const Item &item, const std::string &secret) {
  return bounded<bool>(timeoutSeconds_, false, [item, secret, timeout = timeoutSeconds_] {
    return updateNow(item, secret, timeout);
  });
}

bool LibsecretSecretStore::remove(const Item &item) {
  return bounded<bool>(timeoutSeconds_, false,
                       [item, timeout = timeoutSeconds_] { return removeNow(item, timeout); });
}

} // namespace qm::platform
