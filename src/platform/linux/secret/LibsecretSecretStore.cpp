#include "platform/linux/secret/LibsecretSecretStore.h"

#include "base/text/Utf8.h"

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm::platform {

namespace {

// Items are looked up by these two attributes under our own schema name.
const SecretSchema *schema() {
  static const SecretSchema value = {
      "com.corvanta.mac.Item",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// A cancellable that cancels itself once the time is up, so no keyring call
// can hold its caller longer than that.
class Deadline {
public:
  explicit Deadline(double seconds) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, seconds] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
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

struct ErrorHolder {
  GError *error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) {
      g_error_free(error);
    }
  }
};

GHashTable *attributes(const SecretStore::Item &item) {
  GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char *>("service"), const_cast<char *>(item.service.c_str()));
  g_hash_table_insert(table, const_cast<char *>("account"), const_cast<char *>(item.account.c_str()));
  return table;
}

// The service without opening a session or loading collections; none when
// the bus or the service is missing or the deadline passed.
Ref<SecretService> service(const Deadline &deadline) {
  ErrorHolder failure;
  return Ref<SecretService>(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &failure.error));
}

// The matching items, unlocked or not, with their secrets where unlocked.
GList *search(SecretService *keyring, const SecretStore::Item &item, const Deadline &deadline,
              bool &failed) {
  ErrorHolder failure;
  GHashTable *table = attributes(item);
  GList *found = secret_service_search_sync(keyring, schema(), table, SECRET_SEARCH_LOAD_SECRETS,
                                            deadline.cancellable(), &failure.error);
  g_hash_table_unref(table);
  failed = failure.error != nullptr;
  return found;
}

void freeItems(GList *items) { g_list_free_full(items, g_object_unref); }

} // namespace

SecretStore::Read LibsecretSecretStore::read(const Item &item) {
  Deadline deadline(timeoutSeconds_);
  const auto keyring = service(deadline);
  if (!keyring) {
    return {Outcome::unavailable, {}};
  }
  bool failed = false;
  GList *items = search(keyring.get(), item, deadline, failed);
  if (failed) {
    freeItems(items);
    return {g_cancellable_is_cancelled(deadline.cancellable()) ? Outcome::unavailable
                                                                : Outcome::failed,
            {}};
  }
  if (items == nullptr) {
    return {Outcome::notFound, {}};
  }
  auto *first = static_cast<SecretItem *>(items->data);
  Read read{Outcome::unavailable, {}};
  if (!secret_item_get_locked(first)) {
    read.outcome = Outcome::found;
    if (SecretValue *value = secret_item_get_secret(first)) {
      gsize length = 0;
      const gchar *bytes = secret_value_get(value, &length);
      const std::string text(bytes, length);
      if (utf8::isValid(text)) {
        read.secret = text;
      }
      secret_value_unref(value);
    }
  }
  freeItems(items);
  return read;
}

bool LibsecretSecretStore::add(const Item &item, const std::string &secret) {
  Deadline deadline(timeoutSeconds_);
  const auto keyring = service(deadline);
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
  SecretValue *value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = item.service + " " + item.account;
  Ref<SecretItem> created(secret_item_create_sync(collection.get(), schema(), table, label.c_str(),
                                                  value, SECRET_ITEM_CREATE_REPLACE,
                                                  deadline.cancellable(), &failure.error));
  secret_value_unref(value);
  g_hash_table_unref(table);
  return created != nullptr;
}

bool LibsecretSecretStore::update(const Item &item, const std::string &secret) {
  Deadline deadline(timeoutSeconds_);
  const auto keyring = service(deadline);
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
  freeItems(items);
  return updated;
}

} // namespace qm::platform
