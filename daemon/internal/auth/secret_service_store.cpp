// The Secret Service store over libsecret.
//
// Two rules keep start-up and sign-in from ever hanging at a keyring: nothing here asks for an
// unlock (the default collection is checked, without prompting, before an item is added, and
// searches never unlock), and every call runs under a deadline that cancels the D-Bus traffic
// once it expires, so a bus or service that accepts a connection and then says nothing costs at
// most the deadline.

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "auth/secret_store.h"
#include "base/mutex.h"

namespace auth {

namespace {

const SecretSchema* schema() {
  // Items are found by the service and account attributes alone; the schema name is not matched.
  static const SecretSchema kSchema = {kKeychainService,
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       }};
  return &kSchema;
}

void unref(void* object) {
  if (object != nullptr) g_object_unref(object);
}

base::Error timedOut(std::chrono::milliseconds limit) {
  return base::Error("secret service did not answer within " + std::to_string(limit.count()) + " ms (" +
                         std::to_string(kSecretTimedOut) + ")",
                     base::ErrorCode::kTimeout);
}

// After a call ran out of time, calls fail at once for this long instead of waiting again, so a
// sign-in that stores two items (a delete and an add each) costs one deadline, not four.
constexpr std::chrono::seconds kQuietPeriod{30};

// Cancels its GCancellable when the limit passes before the deadline is destroyed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit),
        cancellable_(g_cancellable_new()),
        watcher_([this](std::stop_token stop) { watch(stop); }) {}
  ~Deadline() {
    watcher_.request_stop();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // Turns a failed call's GError (consumed) into this store's error form.
  base::Error Failure(GError* err) const {
    if (fired_) {
      if (err != nullptr) g_error_free(err);
      return timedOut(limit_);
    }
    if (err == nullptr) return base::Error("secret service call failed (0)");
    base::Error e(std::string(err->message) + " (" + std::to_string(err->code) + ")");
    g_error_free(err);
    return e;
  }

 private:
  void watch(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, limit_, [] { return false; }) && !stop.stop_requested()) {
      fired_ = true;
      g_cancellable_cancel(cancellable_);
    }
  }

  const std::chrono::milliseconds limit_;
  GCancellable* const cancellable_;
  std::atomic<bool> fired_{false};
  std::jthread watcher_;  // last: starts after the members it reads
};

// The attributes that identify the account's items.
class Attributes {
 public:
  explicit Attributes(const std::string& account) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(kKeychainService));
    g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  base::Status Add(const std::string& account, const std::string& label, const std::string& secret) override {
    return guarded<void>([&](const Deadline& d) { return add(account, label, secret, d); });
  }

  base::Result<std::string> Find(const std::string& account) override {
    return guarded<std::string>([&](const Deadline& d) { return find(account, d); });
  }

  base::Status Remove(const std::string& account) override {
    return guarded<void>([&](const Deadline& d) { return remove(account, d); });
  }

 private:
  // Runs one call under the lock and a fresh deadline, or fails at once while the service is
  // known not to answer.
  template <typename T, typename F>
  base::Result<T> guarded(F&& call) {
    base::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now < quietUntil_) return timedOut(deadline_);
    Deadline d(deadline_);
    base::Result<T> result = call(d);
    if (!result && result.error().Is(base::ErrorCode::kTimeout)) quietUntil_ = now + kQuietPeriod;
    return result;
  }

  static base::Status add(const std::string& account, const std::string& label, const std::string& secret,
                          const Deadline& d) {
    auto svc = connect(d);
    if (!svc) return svc.error();
    if (auto st = checkDefaultUnlocked(*svc, d); !st) {
      unref(*svc);
      return st.error();
    }
    Attributes attrs(account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    const gboolean ok = secret_service_store_sync(*svc, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, d.cancellable(), &err);
    secret_value_unref(value);
    unref(*svc);
    if (!ok) return d.Failure(err);
    return {};
  }

  static base::Result<std::string> find(const std::string& account, const Deadline& d) {
    auto svc = connect(d);
    if (!svc) return svc.error();
    Attributes attrs(account);
    GError* err = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked with a prompt.
    GList* items = secret_service_search_sync(*svc, schema(), attrs.get(), SECRET_SEARCH_LOAD_SECRETS,
                                              d.cancellable(), &err);
    unref(*svc);
    if (err != nullptr) return d.Failure(err);
    if (items == nullptr) {
      return base::Error("item not found (" + std::to_string(kSecretNotFound) + ")",
                         base::ErrorCode::kNotFound);
    }
    auto* item = static_cast<SecretItem*>(items->data);
    base::Result<std::string> result = readSecret(item, d);
    g_list_free_full(items, g_object_unref);
    return result;
  }

  static base::Status remove(const std::string& account, const Deadline& d) {
    auto svc = connect(d);
    if (!svc) return svc.error();
    Attributes attrs(account);
    GError* err = nullptr;
    secret_service_clear_sync(*svc, schema(), attrs.get(), d.cancellable(),
                              &err);  // FALSE: nothing to delete
    unref(*svc);
    if (err != nullptr) return d.Failure(err);
    return {};
  }

  static base::Result<SecretService*> connect(const Deadline& d) {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, d.cancellable(), &err);
    if (svc == nullptr) return d.Failure(err);
    return svc;
  }

  // Adding to a missing or locked default collection would make the service prompt the user.
  static base::Status checkDefaultUnlocked(SecretService* svc, const Deadline& d) {
    GError* err = nullptr;
    SecretCollection* coll = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, d.cancellable(), &err);
    if (coll == nullptr) {
      if (err != nullptr) return d.Failure(err);
      return base::Error("no default keyring (" + std::to_string(kSecretNoDefaultKeyring) + ")");
    }
    const bool locked = secret_collection_get_locked(coll);
    unref(coll);
    if (locked) return base::Error("default keyring is locked (" + std::to_string(kSecretLocked) + ")");
    return {};
  }

  static base::Result<std::string> readSecret(SecretItem* item, const Deadline& d) {
    if (secret_item_get_locked(item)) {
      return base::Error("keyring item is locked (" + std::to_string(kSecretLocked) + ")");
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      GError* err = nullptr;
      if (!secret_item_load_secret_sync(item, d.cancellable(), &err)) return d.Failure(err);
      value = secret_item_get_secret(item);
      if (value == nullptr) return base::Error("keyring item has no secret (0)");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return secret;
  }

  const std::chrono::milliseconds deadline_;
  base::Mutex mu_;  // serialises calls: one D-Bus conversation at a time
  std::chrono::steady_clock::time_point quietUntil_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<SecretStore> NewSecretServiceStore(std::chrono::milliseconds deadline) {
  return std::make_unique<SecretServiceStore>(deadline);
}

}  // namespace auth
