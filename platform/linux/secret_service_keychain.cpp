#include "linux/secret_service_keychain.h"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

namespace orvix::linuxbackend {

using keychain::OSStatus;
using keychain::Query;

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNoPrompt = "/";

// Owning handles for GLib objects.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Variant = std::unique_ptr<GVariant, GVariantUnref>;
using Error = std::unique_ptr<GError, GErrorFree>;

// A failed step: the status it maps to and the service's explanation.
struct Failure {
  OSStatus status = keychain::errSecInternalComponent;
  std::string detail;
};

// Maps a GLib error of a bus call to a status, conservatively: a locked item or keyring is a
// prompt we will not show, never a stale item.
Failure failureOf(GError* error) {
  Failure failure;
  if (!error) return failure;
  g_autofree gchar* remote = g_dbus_error_get_remote_error(error);
  const std::string name = remote ? remote : "";
  if (remote) g_dbus_error_strip_remote_error(error);
  failure.detail = error->message ? error->message : "";
  if (name == "org.freedesktop.Secret.Error.IsLocked") {
    failure.status = keychain::errSecInteractionRequired;
  } else if (name == "org.freedesktop.Secret.Error.NoSuchObject" ||
             name == "org.freedesktop.DBus.Error.UnknownObject") {
    failure.status = keychain::errSecItemNotFound;
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    failure.status = keychain::ioErr;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      failure.detail =
          "out of time after " + std::to_string(SecretServiceKeychain::kBudgetMs) + " ms";
  } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED)) {
    failure.status = keychain::errSecNotAvailable;
  }
  return failure;
}

// The budget of one call: a cancellable that a watchdog cancels at the deadline (it covers the
// steps that have no timeout of their own, such as authenticating to a bus that does not answer),
// and the milliseconds left for bus calls.
class Budget {
 public:
  explicit Budget(int ms)
      : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)),
        cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline_, [this] { return done_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  ~Budget() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // What is left, at least 1 ms (0 would mean GDBus's default of 25 s).
  int remainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return left.count() < 1 ? 1 : static_cast<int>(left.count());
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// A failure, or the value of a step.
template <typename T>
struct Result {
  std::optional<T> value;
  Failure failure;
  explicit operator bool() const { return value.has_value(); }
};

}  // namespace

struct SecretServiceKeychain::State {
  // The main context a connection made here belongs to: GLib queues its work for the connection
  // (such as announcing that it closed, which holds the connection until it runs) there. Nothing
  // else runs it, so each call runs what is pending first.
  GMainContext* context = g_main_context_new();
  GDBusConnection* connection = nullptr;
  SecretService* service = nullptr;
  bool interactionAllowed = true;
  // The last failure, for copyErrorMessageString.
  std::optional<Failure> last;

  ~State() {
    drop();
    drain();
    g_main_context_unref(context);
  }

  void drain() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  // Runs f with `context` as the thread's default, so that the connection and the service's proxy
  // made in it queue their work there.
  template <typename F>
  auto inContext(F f) {
    g_main_context_push_thread_default(context);
    auto result = f();
    g_main_context_pop_thread_default(context);
    return result;
  }

  void drop() {
    if (service) g_object_unref(service);
    if (connection) g_object_unref(connection);
    service = nullptr;
    connection = nullptr;
  }

  // A bus call on the service's bus name; the reply, or the failure.
  Result<Variant> call(const Budget& budget, const char* path, const char* interface,
                       const char* method, GVariant* parameters, const char* replyType) {
    if (!connection) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return {std::nullopt, {keychain::errSecNotAvailable, "the session bus connection closed"}};
    }
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kBusName, path, interface, method, parameters,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        budget.remainingMs(), budget.cancellable(), &raw);
    Error error(raw);
    if (!reply) {
      auto failure = failureOf(error.get());
      // A call the bus could not deliver because the connection is gone: connect again next time.
      if (g_dbus_connection_is_closed(connection)) drop();
      return {std::nullopt, std::move(failure)};
    }
    return {Variant(reply), {}};
  }

  // Connects to the session bus and opens the service with an encrypted session (no collections
  // are loaded, nothing is unlocked). Kept for later calls while the connection lasts.
  std::optional<Failure> open(const Budget& budget) {
    drain();
    if (connection && g_dbus_connection_is_closed(connection)) {
      drop();
      // Lets GLib announce the closing, which lets go of the connection.
      drain();
    }
    if (!connection) {
      // The process's session-bus connection, which libsecret shares. GLib keeps it only while
      // someone holds it: once it has closed and everyone has let go, the next call gets a new
      // one.
      GError* raw = nullptr;
      connection =
          inContext([&] { return g_bus_get_sync(G_BUS_TYPE_SESSION, budget.cancellable(), &raw); });
      if (!connection) {
        Error error(raw);
        Failure failure = failureOf(error.get());
        if (failure.status != keychain::ioErr) failure.status = keychain::errSecNotAvailable;
        failure.detail = "cannot connect to the session bus: " + failure.detail;
        return failure;
      }
      // By default GLib ends the process when the session bus goes away; the host must outlive it.
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      if (g_dbus_connection_is_closed(connection)) {
        drop();
        return Failure{keychain::errSecNotAvailable, "the session bus connection closed"};
      }
    }
    if (!service) {
      GError* raw = nullptr;
      // Signals and cached properties are not wanted: nothing runs the default main context
      // here, and each call asks the service for what it needs.
      auto* opened = inContext([&] {
        return g_initable_new(
            SECRET_TYPE_SERVICE, budget.cancellable(), &raw, "flags", SECRET_SERVICE_OPEN_SESSION,
            "g-flags",
            static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
            "g-name", kBusName, "g-bus-type", G_BUS_TYPE_SESSION, "g-object-path", kServicePath,
            "g-interface-name", kServiceInterface, "g-default-timeout", budget.remainingMs(),
            nullptr);
      });
      if (!opened) {
        Error error(raw);
        Failure failure = failureOf(error.get());
        if (connection && g_dbus_connection_is_closed(connection)) drop();
        return failure;
      }
      service = SECRET_SERVICE(opened);
      // Bus calls go where the service's session lives.
      GDBusConnection* used = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
      if (used != connection) {
        g_object_ref(used);
        g_object_unref(connection);
        connection = used;
        g_dbus_connection_set_exit_on_close(connection, FALSE);
      }
    }
    return std::nullopt;
  }

  // The items whose attributes include `attributes`, split by whether their collection is
  // unlocked; nothing is unlocked to find them.
  struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
  };
  Result<Found> search(const Budget& budget, const Query& query) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    if (query.service)
      g_variant_builder_add(&attributes, "{ss}", "service", query.service->c_str());
    if (query.account)
      g_variant_builder_add(&attributes, "{ss}", "account", query.account->c_str());
    auto reply = call(budget, kServicePath, kServiceInterface, "SearchItems",
                      g_variant_new("(a{ss})", &attributes), "(aoao)");
    if (!reply) return {std::nullopt, reply.failure};
    Found found;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(reply.value->get(), "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    while (g_variant_iter_loop(unlocked, "&o", &path))
      found.unlocked.emplace_back(path);
    while (g_variant_iter_loop(locked, "&o", &path))
      found.locked.emplace_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    return {std::move(found), {}};
  }

  // A prompt the service handed back is dismissed, never shown.
  void dismiss(const Budget& budget, const std::string& prompt) {
    call(budget, prompt.c_str(), kPromptInterface, "Dismiss", nullptr, nullptr);
  }

  std::optional<Failure> promptRefused(const Budget& budget, const gchar* prompt,
                                       const char* what) {
    if (!prompt || std::string_view(prompt) == kNoPrompt) return std::nullopt;
    dismiss(budget, prompt);
    return Failure{keychain::errSecInteractionRequired,
                   std::string("the service asked for a prompt to ") + what + "; dismissed"};
  }

  // The session-encrypted form of `data` (an (oayays) secret).
  Variant encode(const std::string& data) {
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    GVariant* secret = secret_service_encode_dbus_secret(service, value.get());
    if (secret) g_variant_take_ref(secret);
    return Variant(secret);
  }

  Result<std::string> readSecret(const Budget& budget, const std::string& item) {
    auto reply =
        call(budget, item.c_str(), kItemInterface, "GetSecret",
             g_variant_new("(o)", secret_service_get_session_dbus_path(service)), "((oayays))");
    if (!reply) return {std::nullopt, reply.failure};
    Variant secret(g_variant_get_child_value(reply.value->get(), 0));
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_service_decode_dbus_secret(service, secret.get()));
    if (!value)
      return {std::nullopt, {keychain::errSecInternalComponent, "the secret could not be decoded"}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {std::string(bytes ? bytes : "", bytes ? length : 0), {}};
  }

  std::optional<Failure> setProperty(const Budget& budget, const std::string& item,
                                     const char* name, GVariant* value) {
    auto reply = call(budget, item.c_str(), kPropertiesInterface, "Set",
                      g_variant_new("(ssv)", kItemInterface, name, value), nullptr);
    if (!reply) return reply.failure;
    return std::nullopt;
  }

  Result<Variant> getProperty(const Budget& budget, const std::string& object,
                              const char* interface, const char* name) {
    auto reply = call(budget, object.c_str(), kPropertiesInterface, "Get",
                      g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return reply;
    GVariant* inner = nullptr;
    g_variant_get(reply.value->get(), "(v)", &inner);
    return {Variant(inner), {}};
  }
};

namespace {

// Runs one keychain call under the lock and a fresh budget; remembers its failure.
template <typename Body>
OSStatus run(std::mutex& mutex, SecretServiceKeychain::State& state, Body body) {
  std::lock_guard lock(mutex);
  state.last.reset();
  Budget budget(SecretServiceKeychain::kBudgetMs);
  std::optional<Failure> failure = state.open(budget);
  if (!failure) failure = body(budget);
  if (!failure) return keychain::errSecSuccess;
  state.last = *failure;
  return failure->status;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() : state_(std::make_unique<State>()) {}
SecretServiceKeychain::~SecretServiceKeychain() = default;

OSStatus SecretServiceKeychain::itemCopyMatching(const Query& query, std::string* data) {
  return run(mutex_, *state_, [&](const Budget& budget) -> std::optional<Failure> {
    auto found = state_->search(budget, query);
    if (!found) return found.failure;
    if (found.value->unlocked.empty()) {
      if (found.value->locked.empty()) return Failure{keychain::errSecItemNotFound, ""};
      return Failure{keychain::errSecInteractionRequired, "the item is in a locked keyring"};
    }
    if (!query.returnData) return std::nullopt;
    auto secret = state_->readSecret(budget, found.value->unlocked.front());
    if (!secret) return secret.failure;
    if (data) *data = std::move(*secret.value);
    return std::nullopt;
  });
}

OSStatus SecretServiceKeychain::itemUpdate(const Query& query, const Query& attributesToUpdate) {
  return run(mutex_, *state_, [&](const Budget& budget) -> std::optional<Failure> {
    auto found = state_->search(budget, query);
    if (!found) return found.failure;
    // Nothing changes while any matching item is out of reach.
    if (!found.value->locked.empty())
      return Failure{keychain::errSecInteractionRequired, "the item is in a locked keyring"};
    if (found.value->unlocked.empty()) return Failure{keychain::errSecItemNotFound, ""};
    for (const auto& item : found.value->unlocked) {
      if (attributesToUpdate.valueData) {
        Variant secret = state_->encode(*attributesToUpdate.valueData);
        if (!secret)
          return Failure{keychain::errSecInternalComponent, "the secret could not be encoded"};
        auto reply = state_->call(budget, item.c_str(), kItemInterface, "SetSecret",
                                  g_variant_new("(@(oayays))", secret.get()), nullptr);
        if (!reply) return reply.failure;
      }
      if (attributesToUpdate.label) {
        if (auto failure = state_->setProperty(
                budget, item, "Label", g_variant_new_string(attributesToUpdate.label->c_str())))
          return failure;
      }
      if (attributesToUpdate.description) {
        // The attributes are replaced as a whole: keep the others.
        auto current = state_->getProperty(budget, item, kItemInterface, "Attributes");
        if (!current) return current.failure;
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        GVariantIter iter;
        g_variant_iter_init(&iter, current.value->get());
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
          if (std::string_view(key) != "description")
            g_variant_builder_add(&attributes, "{ss}", key, value);
        g_variant_builder_add(&attributes, "{ss}", "description",
                              attributesToUpdate.description->c_str());
        if (auto failure =
                state_->setProperty(budget, item, "Attributes", g_variant_builder_end(&attributes)))
          return failure;
      }
    }
    return std::nullopt;
  });
}

OSStatus SecretServiceKeychain::itemAdd(const Query& attributes) {
  return run(mutex_, *state_, [&](const Budget& budget) -> std::optional<Failure> {
    if (!attributes.service || !attributes.account)
      return Failure{keychain::errSecParam, "an item needs a service and an account"};
    auto found = state_->search(budget, attributes);
    if (!found) return found.failure;
    if (!found.value->unlocked.empty() || !found.value->locked.empty())
      return Failure{keychain::errSecDuplicateItem, ""};
    // New items go to the default collection, which must exist and be unlocked: creating or
    // unlocking it would need a prompt.
    auto alias = state_->call(budget, kServicePath, kServiceInterface, "ReadAlias",
                              g_variant_new("(s)", "default"), "(o)");
    if (!alias) return alias.failure;
    const gchar* collection = nullptr;
    g_variant_get(alias.value->get(), "(&o)", &collection);
    if (std::string_view(collection) == kNoPrompt)
      return Failure{keychain::errSecNoDefaultKeychain, "no keyring is set as the default"};
    const std::string collectionPath = collection;
    auto locked = state_->getProperty(budget, collectionPath, kCollectionInterface, "Locked");
    if (!locked) return locked.failure;
    if (g_variant_is_of_type(locked.value->get(), G_VARIANT_TYPE_BOOLEAN) &&
        g_variant_get_boolean(locked.value->get()))
      return Failure{keychain::errSecInteractionRequired, "the default keyring is locked"};

    GVariantBuilder itemAttributes;
    g_variant_builder_init(&itemAttributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&itemAttributes, "{ss}", "service", attributes.service->c_str());
    g_variant_builder_add(&itemAttributes, "{ss}", "account", attributes.account->c_str());
    if (attributes.description)
      g_variant_builder_add(&itemAttributes, "{ss}", "description",
                            attributes.description->c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(
        &properties, "{sv}", "org.freedesktop.Secret.Item.Label",
        g_variant_new_string(attributes.label.value_or(*attributes.service).c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&itemAttributes));
    Variant secret = state_->encode(attributes.valueData.value_or(""));
    if (!secret)
      return Failure{keychain::errSecInternalComponent, "the secret could not be encoded"};
    auto created =
        state_->call(budget, collectionPath.c_str(), kCollectionInterface, "CreateItem",
                     g_variant_new("(a{sv}@(oayays)b)", &properties, secret.get(), FALSE), "(oo)");
    if (!created) return created.failure;
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(created.value->get(), "(&o&o)", &item, &prompt);
    return state_->promptRefused(budget, prompt, "store the item");
  });
}

OSStatus SecretServiceKeychain::itemDelete(const Query& query) {
  return run(mutex_, *state_, [&](const Budget& budget) -> std::optional<Failure> {
    auto found = state_->search(budget, query);
    if (!found) return found.failure;
    // An item of a locked keyring is never removed (the service would refuse it anyway).
    if (!found.value->locked.empty())
      return Failure{keychain::errSecInteractionRequired, "the item is in a locked keyring"};
    if (found.value->unlocked.empty()) return Failure{keychain::errSecItemNotFound, ""};
    for (const auto& item : found.value->unlocked) {
      auto deleted = state_->call(budget, item.c_str(), kItemInterface, "Delete", nullptr, "(o)");
      if (!deleted) return deleted.failure;
      const gchar* prompt = nullptr;
      g_variant_get(deleted.value->get(), "(&o)", &prompt);
      if (auto failure = state_->promptRefused(budget, prompt, "delete the item")) return failure;
    }
    return std::nullopt;
  });
}

OSStatus SecretServiceKeychain::setUserInteractionAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  state_->interactionAllowed = allowed;
  return keychain::errSecSuccess;
}

std::optional<std::string> SecretServiceKeychain::copyErrorMessageString(OSStatus status) {
  std::string text;
  switch (status) {
    case keychain::errSecInteractionRequired:
      text = "the keyring is locked, and unlocking it would need a prompt";
      break;
    case keychain::errSecNotAvailable:
      text = "no Secret Service is available on the session bus";
      break;
    case keychain::errSecNoDefaultKeychain:
      text = "the Secret Service has no default keyring to store the item in";
      break;
    case keychain::ioErr:
      text = "the Secret Service did not answer in time";
      break;
    case keychain::errSecItemNotFound:
      text = "the item was not found in the Secret Service";
      break;
    case keychain::errSecDuplicateItem:
      text = "the item already exists in the Secret Service";
      break;
    case keychain::errSecParam:
      text = "a parameter was not valid";
      break;
    case keychain::errSecInternalComponent:
      text = "the Secret Service call failed";
      break;
    default:
      return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (state_->last && state_->last->status == status && !state_->last->detail.empty())
    text += " (" + state_->last->detail + ")";
  return text;
}

}  // namespace orvix::linuxbackend
