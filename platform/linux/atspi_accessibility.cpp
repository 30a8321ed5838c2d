#include "linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "linux/atspi_mapping.h"
#include "linux/linux_workspace.h"

namespace orvix::linuxbackend::atspi {

namespace {

constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
// The platform's default: a call gives up after six seconds.
constexpr int kDefaultTimeoutMs = 6000;
// Objects whose role is remembered; past this the memory starts again (roles are refetched).
constexpr std::size_t kRoleMemoryLimit = 200000;

std::atomic<std::uint64_t> callCount{0};

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

// One object on the accessibility bus.
struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
  std::string key() const { return bus + '\n' + path; }
};

// How a failed call reads in the model: the object (or its application) is gone, or the call
// could not complete; an interface the object does not implement means the attribute is absent.
enum class CallFailure { kNone, kGone, kCannotComplete, kUnsupported };

CallFailure classify(const GError* error) {
  if (!error) return CallFailure::kNone;
  if (g_dbus_error_is_remote_error(error)) {
    Error copy(g_error_copy(error));
    gchar* remote = g_dbus_error_get_remote_error(copy.get());
    std::string name = remote ? remote : "";
    g_free(remote);
    if (name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return CallFailure::kGone;
    if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownProperty" ||
        name == "org.freedesktop.DBus.Error.InvalidArgs" ||
        name == "org.freedesktop.DBus.Error.NotSupported")
      return CallFailure::kUnsupported;
    return CallFailure::kCannotComplete;
  }
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
       error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT))
    return CallFailure::kGone;
  if (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
                                        error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE ||
                                        error->code == G_DBUS_ERROR_UNKNOWN_PROPERTY))
    return CallFailure::kUnsupported;
  return CallFailure::kCannotComplete;
}

struct Call {
  Ref target;
  const char* interface;
  const char* method;
  GVariant* parameters;  // floating; consumed by the call
  const char* replyType;
};

struct Reply {
  Variant value;
  CallFailure failure = CallFailure::kNone;
};

std::vector<Ref> parseReferences(GVariant* array) {
  std::vector<Ref> refs;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path))
    refs.push_back({bus, path});
  return refs;
}

std::map<std::string, std::string> parseStringMap(GVariant* dict) {
  std::map<std::string, std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
    out.emplace(key, value);
  return out;
}

// A valid UTF-8 copy: GVariant strings are UTF-8 by contract, but a peer's text is still checked.
std::string textOf(GVariant* v) {
  gsize length = 0;
  const gchar* s = g_variant_get_string(v, &length);
  if (g_utf8_validate(s, static_cast<gssize>(length), nullptr)) return std::string(s, length);
  gchar* valid = g_utf8_make_valid(s, static_cast<gssize>(length));
  std::string out(valid);
  g_free(valid);
  return out;
}

// What one object has given us so far, in one read or over one read pass.
struct Fetched {
  Facts facts;
  unsigned have = 0;  // the Need flags already asked for (answered or not)
  std::vector<Ref> children;
  std::optional<Ref> parent;
  ax::AXError gone = ax::kAXErrorSuccess;  // set when the object no longer answers
  unsigned subtreeHas = 0;  // the Need flags every descendant already has (read passes only)
};

struct FetchJob {
  const Ref* ref;
  Fetched* fetched;
  ax::AXError result = ax::kAXErrorSuccess;
};

struct PassCache {
  int depth = 0;
  std::unordered_map<std::string, Fetched> objects;
  std::size_t prefetched = 0;  // objects fetched ahead of the readers
};

// Objects one read pass fetches ahead of the readers at most: the largest walk's node budget.
constexpr std::size_t kPrefetchLimit = 4000;

thread_local PassCache* currentPass = nullptr;

class Backend;

// Replies to the calls of a batch, taken off the connection as they come in (a filter on the
// connection's own thread), with one wake-up when the last one is in. Asking GDBus for each reply
// costs a task and a wake-up of the waiting thread per call, which in batches of a thousand calls
// was most of a poll's time.
class ReplyCollector {
 public:
  struct Batch {
    std::vector<Reply>* replies = nullptr;
    std::vector<const char*> replyTypes;
    std::size_t remaining = 0;
  };

  // Installed on every connection the backend opens; never removed (the collector lives as long
  // as the process).
  void watch(GDBusConnection* connection) {
    g_dbus_connection_add_filter(connection, &ReplyCollector::filter, this, nullptr);
  }

  // Sends `calls` and waits for their replies, at most `timeoutMs`.
  void run(GDBusConnection* connection, std::vector<Call>& calls, int timeoutMs,
           std::vector<Reply>& replies, std::atomic<std::uint64_t>& counter);

 private:
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data);
  using Key = std::pair<GDBusConnection*, guint32>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) ^ (std::hash<guint32>()(k.second) * 31u);
    }
  };
  struct Slot {
    Batch* batch;
    std::size_t index;
  };
  std::mutex mutex_;
  std::condition_variable done_;
  std::unordered_map<Key, Slot, KeyHash> pending_;
};

GDBusMessage* ReplyCollector::filter(GDBusConnection* connection, GDBusMessage* message,
                                     gboolean incoming, gpointer data) {
  if (!incoming) return message;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
    return message;
  auto* self = static_cast<ReplyCollector*>(data);
  std::lock_guard lock(self->mutex_);
  auto it = self->pending_.find({connection, g_dbus_message_get_reply_serial(message)});
  if (it == self->pending_.end()) return message;
  const Slot slot = it->second;
  self->pending_.erase(it);
  Reply& reply = (*slot.batch->replies)[slot.index];
  if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
    GError* raw = nullptr;
    g_dbus_message_to_gerror(message, &raw);
    Error error(raw);
    reply.failure = classify(error.get());
  } else {
    GVariant* body = g_dbus_message_get_body(message);
    const char* expected = slot.batch->replyTypes[slot.index];
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE(expected))) {
      reply.value.reset(g_variant_ref(body));
    } else {
      reply.failure = CallFailure::kCannotComplete;
    }
  }
  if (--slot.batch->remaining == 0) self->done_.notify_all();
  g_object_unref(message);
  return nullptr;
}

void ReplyCollector::run(GDBusConnection* connection, std::vector<Call>& calls, int timeoutMs,
                         std::vector<Reply>& replies, std::atomic<std::uint64_t>& counter) {
  Batch batch;
  batch.replies = &replies;
  batch.replyTypes.reserve(calls.size());
  std::vector<GDBusMessage*> messages;
  messages.reserve(calls.size());
  for (auto& call : calls) {
    // References come from applications' answers: a bus name or path that is not well formed
    // names no object (and GDBus would refuse to build the call).
    GDBusMessage* message = nullptr;
    if (g_dbus_is_name(call.target.bus.c_str()) &&
        g_variant_is_object_path(call.target.path.c_str())) {
      message = g_dbus_message_new_method_call(call.target.bus.c_str(), call.target.path.c_str(),
                                               call.interface, call.method);
    }
    if (message) {
      if (call.parameters) g_dbus_message_set_body(message, call.parameters);
      g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    } else if (call.parameters) {
      g_variant_unref(g_variant_ref_sink(call.parameters));
    }
    call.parameters = nullptr;
    messages.push_back(message);
    batch.replyTypes.push_back(call.replyType);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::unique_lock lock(mutex_);
  // Sent with the lock held, so that no reply is looked for before its call is on the list.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ++counter;
    guint32 serial = 0;
    if (!messages[i]) {
      replies[i].failure = CallFailure::kGone;
      continue;
    }
    if (g_dbus_connection_send_message(connection, messages[i], G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                       &serial, nullptr)) {
      pending_[{connection, serial}] = {&batch, i};
      ++batch.remaining;
    } else {
      replies[i].failure = CallFailure::kCannotComplete;
    }
    g_object_unref(messages[i]);
  }
  // A connection that closes answers no more: looked at every 100 ms.
  while (batch.remaining > 0 && std::chrono::steady_clock::now() < deadline &&
         !g_dbus_connection_is_closed(connection)) {
    done_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(100)));
  }
  if (batch.remaining == 0) return;
  // Time is up: what has not come is a failure, and a late reply is no longer taken.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.batch == &batch) {
      replies[it->second.index].failure = CallFailure::kCannotComplete;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

class Element final : public ax::ElementRef {
 public:
  // An application element: the root of the application that `pid` runs.
  Element(Backend* backend, pid_t pid) : backend_(backend), pid_(pid), application_(true) {}
  Element(Backend* backend, Ref ref, bool application)
      : backend_(backend), ref_(std::move(ref)), application_(application) {}
  // The system-wide element.
  explicit Element(Backend* backend) : backend_(backend), systemWide_(true) {}

  ax::AXError copyAttributeValue(std::string_view attribute, ax::Value& out) const override;
  ax::AXError copyMultipleAttributeValues(const std::vector<std::string_view>& attributes,
                                          bool stopOnError,
                                          std::vector<ax::AttributeAnswer>& out) const override;
  ax::AXError copyAttributeNames(std::vector<std::string>& out) const override;
  ax::AXError copyParameterizedAttributeValue(std::string_view attribute,
                                              const ax::Value& parameter,
                                              ax::Value& out) const override;
  ax::AXError copyParameterizedAttributeNames(std::vector<std::string>& out) const override;
  ax::AXError setAttributeValue(std::string_view attribute, const ax::Value& value) const override;
  ax::AXError getPid(pid_t& out) const override;
  ax::AXError setMessagingTimeout(float seconds) const override;
  bool equals(const ax::ElementRef& other) const override;
  std::size_t hash() const override;
  // The object this element stands for, when it is known or can be found.
  std::optional<Ref> object() const {
    ax::AXError error = ax::kAXErrorSuccess;
    return resolve(error);
  }

 private:
  ObjectKind kind() const { return application_ ? ObjectKind::kApplication : ObjectKind::kNode; }
  // The object this element stands for; an application found by process may not be on the bus.
  std::optional<Ref> resolve(ax::AXError& error) const;
  int timeoutMs() const;
  ax::AXError readAll(const std::vector<std::string_view>& attributes,
                      std::vector<ax::AttributeAnswer>& answers, bool stopOnError) const;
  ax::AXError elementValue(ElementAttribute which, const Ref& ref, const Fetched& fetched,
                           ax::Value& out) const;
  // The attributes computed from calls beyond the fetched facts (isComputedAttribute).
  ax::AXError computedValue(std::string_view attribute, const Ref& ref, const Fetched& fetched,
                            ax::Value& out) const;
  ax::AXError stringForTextMarkerRange(const Ref& ref, const ax::Value& parameter,
                                       ax::Value& out) const;
  ax::AXError orderedTextMarkers(const Ref& ref, const ax::Value& parameter, ax::Value& out) const;
  ax::Value elementFor(const Ref& ref) const;
  ax::AXError selectText(const Ref& ref, ax::Range range) const;
  // The name of the first object of the labelled-by relation.
  ax::AXError labelOf(const Ref& ref, ax::Value& out) const;
  // The parameterized attributes the object offers (they depend on its role).
  ax::AXError parameterizedNamesOf(const Ref& ref, std::vector<std::string>& out) const;
  // Inside a read pass, a walk that asked for an object's children goes on to read them and
  // theirs: what it asked of the parent is fetched for the whole subtree, one level at a time,
  // each level's calls sent at once. The object's properties come first, so that objects without
  // children are not asked for them.
  void prefetchDescendants(const Ref& ref, Fetched& parent, unsigned needs) const;
  // The same in a few calls where the toolkit offers Collection: the subtree's objects in tree
  // order from one call, what is needed of each sent at once, and every children list put
  // together from the objects' Parent and ChildCount properties. False, with nothing kept, when
  // the subtree cannot be listed this way or holds more than `room` objects.
  bool prefetchSubtree(const Ref& ref, unsigned needs, std::size_t room,
                       std::vector<Fetched*>& visited) const;

  Backend* backend_;
  mutable std::optional<Ref> ref_;
  pid_t pid_ = 0;
  bool application_ = false;
  bool systemWide_ = false;
  mutable std::atomic<int> timeoutMs_{-1};
};

class Backend final : public ax::Accessibility {
 public:
  bool isProcessTrusted() override;
  ax::Element createApplication(pid_t pid) override {
    return ax::Element(std::make_shared<Element>(this, pid));
  }
  ax::Element createSystemWide() override { return ax::Element(std::make_shared<Element>(this)); }
  ax::AXError createObserver(pid_t pid, ax::ObserverCallback callback,
                             std::unique_ptr<ax::Observer>& out) override;
  void beginReadPass() override {
    if (!currentPass) currentPass = new PassCache();
    ++currentPass->depth;
  }
  void endReadPass() override {
    if (!currentPass) return;
    if (--currentPass->depth == 0) {
      delete currentPass;
      currentPass = nullptr;
    }
  }

  // Fetches what `needs` asks for of `ref` into `fetched` (what it already holds is not asked
  // again). Returns the object's failure when it is gone or cannot answer at all.
  ax::AXError fetch(const Ref& ref, unsigned needs, int timeoutMs, Fetched& fetched);
  // The same for several objects, every call sent at once.
  void fetchMany(std::vector<FetchJob>& jobs, unsigned needs, int timeoutMs);
  // The bus name of the process's application on the accessibility bus.
  std::optional<std::string> busForPid(pid_t pid, int timeoutMs);
  std::optional<pid_t> pidForBus(const std::string& bus, int timeoutMs);
  void forgetApplication(pid_t pid);

  int defaultTimeoutMs() const { return defaultTimeoutMs_.load(); }
  // Runs `task` on the thread that receives the bus's signals, and waits for it.
  void onEventThread(const std::function<void()>& task);
  // The bus, for signal subscriptions.
  GDBusConnection* eventConnection() { return connection(); }
  // Asks applications to send the events the observers use (once per connection).
  void registerEvents();
  void setDefaultTimeoutMs(int ms) { defaultTimeoutMs_ = ms; }

  // Sends every call at once; without a bus every reply is a failure that cannot complete.
  std::vector<Reply> callMany(std::vector<Call>& calls, int timeoutMs);
  // Whether the application on `bus` is Chromium (Application.ToolkitName), which counts some
  // text offsets in UTF-16 units; remembered per bus name.
  bool isChromium(const std::string& bus, int timeoutMs);
  // The focused object at or below `root`: one Collection.GetMatches call with a state rule.
  // Several matches (Chromium keeps hidden documents that say they are focused) are narrowed to
  // those with an area on the screen, the last in tree order winning. Sets `error` when the call
  // failed.
  std::optional<Ref> focusedWithin(const Ref& root, int timeoutMs, ax::AXError& error);
  // The focused object of the desktop: that of the application owning the active X window, else
  // of the first application that has one.
  std::optional<Ref> focusedOnDesktop(int timeoutMs);

 private:
  GDBusConnection* connection();
  std::vector<Reply> callAll(GDBusConnection* connection, std::vector<Call>& calls, int timeoutMs);
  Reply callOne(GDBusConnection* connection, Call& call, int timeoutMs);
  std::optional<std::uint32_t> rememberedRole(const std::string& key);
  void rememberRole(const std::string& key, std::uint32_t role);

  std::mutex mutex_;
  ReplyCollector replies_;
  GDBusConnection* connection_ = nullptr;
  std::chrono::steady_clock::time_point lastConnectAttempt_{};
  std::unordered_map<std::string, std::uint32_t> roles_;
  std::unordered_map<std::string, pid_t> pids_;  // by unique bus name (never reused)
  std::unordered_map<pid_t, std::string> buses_;
  std::atomic<int> defaultTimeoutMs_{kDefaultTimeoutMs};
  std::once_flag eventThreadStarted_;
  GMainContext* eventContext_ = nullptr;
  GDBusConnection* eventsRegisteredOn_ = nullptr;
  std::unordered_map<std::string, bool> chromium_;  // by unique bus name
  std::once_flag windowsOpened_;
  std::unique_ptr<X11Windows> windows_;
};

// ---- connection ---------------------------------------------------------------------------

GDBusConnection* openSessionBus() {
  Error error;
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  error.reset(raw);
  if (!address) return nullptr;
  raw = nullptr;
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  error.reset(raw);
  g_free(address);
  if (session) g_dbus_connection_set_exit_on_close(session, FALSE);
  return session;
}

// The accessibility bus's address: AT_SPI_BUS_ADDRESS when set, else the session's bus launcher.
std::optional<std::string> accessibilityBusAddress() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address)
    return std::string(address);
  GDBusConnection* session = openSessionBus();
  if (!session) return std::nullopt;
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &raw));
  Error error(raw);
  g_object_unref(session);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  return std::string(address);
}

// Whether assistive technologies are switched on for the session (org.a11y.Status IsEnabled).
// Without a session launcher (the bus given by AT_SPI_BUS_ADDRESS) the bus being there is enough.
bool accessibilityEnabled() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return true;
  GDBusConnection* session = openSessionBus();
  if (!session) return false;
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", kPropertiesInterface, "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &raw));
  Error error(raw);
  g_object_unref(session);
  if (!reply) return false;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

GDBusConnection* Backend::connection() {
  std::lock_guard lock(mutex_);
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return connection_;
  // A bus that went away is looked for again at most once a second.
  const auto now = std::chrono::steady_clock::now();
  if (lastConnectAttempt_.time_since_epoch().count() != 0 &&
      now - lastConnectAttempt_ < std::chrono::seconds(1))
    return connection_ && !g_dbus_connection_is_closed(connection_) ? connection_ : nullptr;
  lastConnectAttempt_ = now;
  if (connection_) {
    // Elements may still be using the old connection on other threads; it is left to them.
    connection_ = nullptr;
    pids_.clear();
    buses_.clear();
    roles_.clear();
    chromium_.clear();
  }
  auto address = accessibilityBusAddress();
  if (!address) return nullptr;
  GError* raw = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  Error error(raw);
  if (connection_) {
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    replies_.watch(connection_);
  }
  return connection_;
}

bool Backend::isProcessTrusted() {
  return accessibilityEnabled() && connection() != nullptr;
}

// ---- calls --------------------------------------------------------------------------------

Reply Backend::callOne(GDBusConnection* connection, Call& call, int timeoutMs) {
  ++callCount;
  GError* raw = nullptr;
  Reply reply;
  // A reference from an application's answer that is not well formed names no object.
  if (!g_dbus_is_name(call.target.bus.c_str()) ||
      !g_variant_is_object_path(call.target.path.c_str())) {
    if (call.parameters) g_variant_unref(g_variant_ref_sink(call.parameters));
    call.parameters = nullptr;
    reply.failure = CallFailure::kGone;
    return reply;
  }
  reply.value.reset(g_dbus_connection_call_sync(
      connection, call.target.bus.c_str(), call.target.path.c_str(), call.interface, call.method,
      call.parameters, G_VARIANT_TYPE(call.replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
      nullptr, &raw));
  Error error(raw);
  reply.failure = reply.value ? CallFailure::kNone : classify(error.get());
  return reply;
}

// Sends every call at once and waits for all replies (ReplyCollector).
std::vector<Reply> Backend::callAll(GDBusConnection* connection, std::vector<Call>& calls,
                                    int timeoutMs) {
  std::vector<Reply> replies(calls.size());
  if (calls.size() == 1) {
    replies[0] = callOne(connection, calls[0], timeoutMs);
    return replies;
  }
  if (calls.empty()) return replies;
  replies_.run(connection, calls, timeoutMs, replies, callCount);
  return replies;
}

std::optional<std::uint32_t> Backend::rememberedRole(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = roles_.find(key);
  if (it == roles_.end()) return std::nullopt;
  return it->second;
}

void Backend::rememberRole(const std::string& key, std::uint32_t role) {
  std::lock_guard lock(mutex_);
  if (roles_.size() >= kRoleMemoryLimit) roles_.clear();
  roles_[key] = role;
}

ax::AXError Backend::fetch(const Ref& ref, unsigned needs, int timeoutMs, Fetched& fetched) {
  std::vector<FetchJob> jobs{{&ref, &fetched}};
  fetchMany(jobs, needs, timeoutMs);
  return jobs[0].result;
}

namespace {

void applyReply(unsigned need, GVariant* v, Fetched& fetched, bool& needAttributes) {
  switch (need) {
    case kNeedRole: {
      std::uint32_t role = 0;
      g_variant_get(v, "(u)", &role);
      fetched.facts.role = role;
      break;
    }
    case kNeedProperties: {
      Variant dict(g_variant_get_child_value(v, 0));
      GVariantIter iter;
      g_variant_iter_init(&iter, dict.get());
      const gchar* name = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        Variant held(value);
        const std::string_view n(name);
        if (n == "Name" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
          fetched.facts.name = textOf(value);
        else if (n == "Description" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
          fetched.facts.description = textOf(value);
        else if (n == "ChildCount" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
          fetched.facts.childCount = g_variant_get_int32(value);
        else if (n == "Attributes" && g_variant_is_of_type(value, G_VARIANT_TYPE("a{ss}")))
          fetched.facts.attributes = parseStringMap(value);
        else if (n == "Parent" && g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
          const gchar* bus = nullptr;
          const gchar* path = nullptr;
          g_variant_get(value, "(&s&o)", &bus, &path);
          fetched.parent = Ref{bus, path};
        }
      }
      // Older toolkits do not publish the attributes as a property.
      if (!fetched.facts.attributes) needAttributes = true;
      break;
    }
    case kNeedChildren: {
      Variant array(g_variant_get_child_value(v, 0));
      fetched.children = parseReferences(array.get());
      break;
    }
    case kNeedStates: {
      Variant array(g_variant_get_child_value(v, 0));
      std::array<std::uint32_t, 2> states{0, 0};
      gsize n = 0;
      const auto* words =
          static_cast<const std::uint32_t*>(g_variant_get_fixed_array(array.get(), &n, 4));
      for (gsize k = 0; k < n && k < 2; ++k)
        states[k] = words[k];
      fetched.facts.states = states;
      break;
    }
    case kNeedText: {
      Variant text(g_variant_get_child_value(v, 0));
      fetched.facts.text = textOf(text.get());
      break;
    }
    case kNeedDocument: {
      Variant dict(g_variant_get_child_value(v, 0));
      auto attributes = parseStringMap(dict.get());
      auto it = attributes.find("URI");
      if (it == attributes.end()) it = attributes.find("DocURL");
      if (it != attributes.end()) fetched.facts.documentUri = it->second;
      break;
    }
    case kNeedExtents: {
      std::int32_t x = 0, y = 0, w = 0, h = 0;
      g_variant_get(v, "((iiii))", &x, &y, &w, &h);
      fetched.facts.extents = std::array<std::int32_t, 4>{x, y, w, h};
      break;
    }
    case kNeedValue: {
      GVariant* inner = nullptr;
      g_variant_get(v, "(v)", &inner);
      Variant owned(inner);
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_DOUBLE))
        fetched.facts.currentValue = g_variant_get_double(inner);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void Backend::fetchMany(std::vector<FetchJob>& jobs, unsigned needs, int timeoutMs) {
  if (needs & kNeedParent) needs |= kNeedProperties;
  needs &= ~kNeedParent;
  std::vector<Call> calls;
  struct Slot {
    std::size_t job;
    unsigned need;
  };
  std::vector<Slot> slots;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    FetchJob& job = jobs[j];
    Fetched& fetched = *job.fetched;
    job.result = fetched.gone;
    if (fetched.gone != ax::kAXErrorSuccess) continue;
    if ((needs & kNeedRole) && !(fetched.have & kNeedRole)) {
      if (auto role = rememberedRole(job.ref->key())) {
        fetched.facts.role = role;
        fetched.have |= kNeedRole;
      }
    }
    // An object that has just said it has no children is not asked for them.
    if ((needs & kNeedChildren) && !(fetched.have & kNeedChildren) && fetched.facts.childCount &&
        *fetched.facts.childCount == 0) {
      fetched.children.clear();
      fetched.have |= kNeedChildren;
    }
    const unsigned missing = needs & ~fetched.have;
    auto add = [&](unsigned need, const char* interface, const char* method, GVariant* parameters,
                   const char* replyType) {
      calls.push_back({*job.ref, interface, method, parameters, replyType});
      slots.push_back({j, need});
    };
    if (missing & kNeedRole) add(kNeedRole, kAccessibleInterface, "GetRole", nullptr, "(u)");
    if (missing & kNeedProperties)
      add(kNeedProperties, kPropertiesInterface, "GetAll",
          g_variant_new("(s)", kAccessibleInterface), "(a{sv})");
    if (missing & kNeedChildren)
      add(kNeedChildren, kAccessibleInterface, "GetChildren", nullptr, "(a(so))");
    if (missing & kNeedStates) add(kNeedStates, kAccessibleInterface, "GetState", nullptr, "(au)");
    if (missing & kNeedText)
      add(kNeedText, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    if (missing & kNeedDocument)
      add(kNeedDocument, "org.a11y.atspi.Document", "GetAttributes", nullptr, "(a{ss})");
    if (missing & kNeedExtents)
      add(kNeedExtents, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
          "((iiii))");
    if (missing & kNeedValue)
      add(kNeedValue, kPropertiesInterface, "Get",
          g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"), "(v)");
  }
  if (calls.empty()) return;
  GDBusConnection* bus = connection();
  if (!bus) {
    for (auto& call : calls) {
      if (call.parameters) g_variant_unref(g_variant_ref_sink(call.parameters));
    }
    for (const auto& slot : slots)
      jobs[slot.job].result = ax::kAXErrorCannotComplete;
    return;
  }

  auto replies = callAll(bus, calls, timeoutMs);
  std::vector<std::size_t> needAttributes;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    FetchJob& job = jobs[slots[i].job];
    Fetched& fetched = *job.fetched;
    const unsigned need = slots[i].need;
    Reply& reply = replies[i];
    if (fetched.gone != ax::kAXErrorSuccess) continue;
    if (reply.failure == CallFailure::kGone) {
      fetched.gone = job.result = ax::kAXErrorInvalidUIElement;
      continue;
    }
    // Only the Accessible interface is required of every object; an optional interface that is
    // not there leaves its piece empty.
    const bool required = need == kNeedRole || need == kNeedProperties || need == kNeedChildren ||
                          need == kNeedStates;
    if (reply.failure == CallFailure::kCannotComplete ||
        (required && reply.failure != CallFailure::kNone)) {
      job.result = ax::kAXErrorCannotComplete;
      continue;
    }
    fetched.have |= need;
    if (reply.failure != CallFailure::kNone) continue;
    bool attributesMissing = false;
    applyReply(need, reply.value.get(), fetched, attributesMissing);
    if (need == kNeedRole && fetched.facts.role) rememberRole(job.ref->key(), *fetched.facts.role);
    if (attributesMissing) needAttributes.push_back(slots[i].job);
  }
  if (needAttributes.empty()) return;
  std::vector<Call> attributeCalls;
  for (std::size_t j : needAttributes)
    attributeCalls.push_back(
        {*jobs[j].ref, kAccessibleInterface, "GetAttributes", nullptr, "(a{ss})"});
  auto attributeReplies = callAll(bus, attributeCalls, timeoutMs);
  for (std::size_t k = 0; k < needAttributes.size(); ++k) {
    FetchJob& job = jobs[needAttributes[k]];
    Reply& reply = attributeReplies[k];
    if (reply.failure == CallFailure::kGone) {
      job.fetched->gone = job.result = ax::kAXErrorInvalidUIElement;
    } else if (reply.value) {
      Variant dict(g_variant_get_child_value(reply.value.get(), 0));
      job.fetched->facts.attributes = parseStringMap(dict.get());
    } else {
      job.fetched->facts.attributes.emplace();
    }
  }
}

std::optional<pid_t> Backend::pidForBus(const std::string& busName, int timeoutMs) {
  {
    std::lock_guard lock(mutex_);
    auto it = pids_.find(busName);
    if (it != pids_.end()) return it->second;
  }
  GDBusConnection* bus = connection();
  if (!bus) return std::nullopt;
  Call call{{"org.freedesktop.DBus", "/org/freedesktop/DBus"},
            "org.freedesktop.DBus",
            "GetConnectionUnixProcessID",
            g_variant_new("(s)", busName.c_str()),
            "(u)"};
  Reply reply = callOne(bus, call, timeoutMs);
  if (!reply.value) return std::nullopt;
  std::uint32_t pid = 0;
  g_variant_get(reply.value.get(), "(u)", &pid);
  std::lock_guard lock(mutex_);
  pids_[busName] = static_cast<pid_t>(pid);
  return static_cast<pid_t>(pid);
}

std::optional<std::string> Backend::busForPid(pid_t pid, int timeoutMs) {
  {
    std::lock_guard lock(mutex_);
    auto it = buses_.find(pid);
    if (it != buses_.end()) return it->second;
  }
  GDBusConnection* bus = connection();
  if (!bus) return std::nullopt;
  Call call{{kRegistryName, kRootPath}, kAccessibleInterface, "GetChildren", nullptr, "(a(so))"};
  Reply reply = callOne(bus, call, timeoutMs);
  if (!reply.value) return std::nullopt;
  GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
  Variant owned(array);
  for (const auto& app : parseReferences(array)) {
    if (pidForBus(app.bus, timeoutMs) == pid) {
      std::lock_guard lock(mutex_);
      buses_[pid] = app.bus;
      return app.bus;
    }
  }
  return std::nullopt;
}

void Backend::forgetApplication(pid_t pid) {
  std::lock_guard lock(mutex_);
  buses_.erase(pid);
}

std::vector<Reply> Backend::callMany(std::vector<Call>& calls, int timeoutMs) {
  GDBusConnection* bus = connection();
  if (!bus) {
    for (auto& call : calls) {
      if (call.parameters) g_variant_unref(g_variant_ref_sink(call.parameters));
    }
    std::vector<Reply> replies(calls.size());
    for (auto& reply : replies)
      reply.failure = CallFailure::kCannotComplete;
    return replies;
  }
  return callAll(bus, calls, timeoutMs);
}

bool Backend::isChromium(const std::string& busName, int timeoutMs) {
  {
    std::lock_guard lock(mutex_);
    auto it = chromium_.find(busName);
    if (it != chromium_.end()) return it->second;
  }
  std::vector<Call> calls{{{busName, kRootPath},
                           kPropertiesInterface,
                           "Get",
                           g_variant_new("(ss)", "org.a11y.atspi.Application", "ToolkitName"),
                           "(v)"}};
  auto replies = callMany(calls, timeoutMs);
  if (!replies[0].value) return false;
  GVariant* inner = nullptr;
  g_variant_get(replies[0].value.get(), "(v)", &inner);
  Variant held(inner);
  const bool chromium = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) &&
                        std::string_view(g_variant_get_string(inner, nullptr)) == "Chromium";
  std::lock_guard lock(mutex_);
  chromium_[busName] = chromium;
  return chromium;
}

namespace {

// Collection.GetMatches for the objects at or below `root` that have `state` (every object when
// none), at most `count` of them (0: all), in tree order. The rule is (states, state match,
// attributes, attribute match, roles, role match, interfaces, interface match, invert); an empty
// set matched with "all" holds for every object. Match kinds and the sort order are libatspi's
// numbers; sort order 0 is "invalid" and answers nothing.
Call matchesCall(const Ref& root, std::optional<unsigned> state, std::int32_t count) {
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  if (state) {
    std::array<std::int32_t, 2> words{0, 0};
    words[*state / 32] = static_cast<std::int32_t>(std::uint32_t{1} << (*state % 32));
    for (auto word : words)
      g_variant_builder_add(&states, "i", word);
  }
  const auto all = static_cast<std::int32_t>(ATSPI_Collection_MATCH_ALL);
  const auto none = static_cast<std::int32_t>(ATSPI_Collection_MATCH_NONE);
  GVariant* rule = g_variant_new(
      "(aii@a{ss}i@aii@asib)", &states, all,
      g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), state ? none : all,
      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), state ? none : all,
      g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), state ? none : all, FALSE);
  return {
      root, "org.a11y.atspi.Collection", "GetMatches",
      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                    static_cast<std::uint32_t>(ATSPI_Collection_SORT_ORDER_CANONICAL), count, TRUE),
      "(a(so))"};
}

Call focusedMatchesCall(const Ref& root) {
  return matchesCall(root, ATSPI_STATE_FOCUSED, 0);
}

}  // namespace

std::optional<Ref> Backend::focusedWithin(const Ref& root, int timeoutMs, ax::AXError& error) {
  error = ax::kAXErrorSuccess;
  std::vector<Call> calls{focusedMatchesCall(root)};
  auto replies = callMany(calls, timeoutMs);
  if (!replies[0].value) {
    // A toolkit without the Collection interface has no focused element to offer this way.
    const CallFailure failure = replies[0].failure;
    error = failure == CallFailure::kGone          ? ax::kAXErrorInvalidUIElement
            : failure == CallFailure::kUnsupported ? ax::kAXErrorNoValue
                                                   : ax::kAXErrorCannotComplete;
    return std::nullopt;
  }
  Variant array(g_variant_get_child_value(replies[0].value.get(), 0));
  std::vector<Ref> matches = parseReferences(array.get());
  if (matches.size() <= 1) return matches.empty() ? std::nullopt : std::optional<Ref>(matches[0]);
  std::vector<Fetched> fetched(matches.size());
  std::vector<FetchJob> jobs;
  for (std::size_t i = 0; i < matches.size(); ++i)
    jobs.push_back({&matches[i], &fetched[i]});
  fetchMany(jobs, kNeedExtents, timeoutMs);
  for (std::size_t i = matches.size(); i-- > 0;) {
    const auto& extents = fetched[i].facts.extents;
    if (jobs[i].result == ax::kAXErrorSuccess && extents && (*extents)[2] > 0 && (*extents)[3] > 0)
      return matches[i];
  }
  return matches.back();
}

std::optional<Ref> Backend::focusedOnDesktop(int timeoutMs) {
  std::call_once(windowsOpened_, [this] { windows_ = std::make_unique<X11Windows>(); });
  ax::AXError error = ax::kAXErrorSuccess;
  if (auto owner = windows_->activeWindowOwner()) {
    if (auto bus = busForPid(owner->pid, timeoutMs)) {
      if (auto focused = focusedWithin({*bus, kRootPath}, timeoutMs, error)) return focused;
    }
  }
  // No active window, or its owner is not on the bus: every application is asked at once.
  GDBusConnection* bus = connection();
  if (!bus) return std::nullopt;
  Call list{{kRegistryName, kRootPath}, kAccessibleInterface, "GetChildren", nullptr, "(a(so))"};
  Reply reply = callOne(bus, list, timeoutMs);
  if (!reply.value) return std::nullopt;
  Variant array(g_variant_get_child_value(reply.value.get(), 0));
  std::vector<Call> calls;
  for (const auto& app : parseReferences(array.get()))
    calls.push_back(focusedMatchesCall(app));
  for (auto& answer : callMany(calls, timeoutMs)) {
    if (!answer.value) continue;
    Variant matches(g_variant_get_child_value(answer.value.get(), 0));
    auto refs = parseReferences(matches.get());
    if (!refs.empty()) return refs.back();
  }
  return std::nullopt;
}

// ---- elements -----------------------------------------------------------------------------

int Element::timeoutMs() const {
  const int own = timeoutMs_.load();
  return own >= 0 ? own : backend_->defaultTimeoutMs();
}

std::optional<Ref> Element::resolve(ax::AXError& error) const {
  error = ax::kAXErrorSuccess;
  if (systemWide_) {
    error = ax::kAXErrorAttributeUnsupported;
    return std::nullopt;
  }
  if (ref_) return ref_;
  auto bus = backend_->busForPid(pid_, timeoutMs());
  if (!bus) {
    // Not (or not yet) on the accessibility bus: nothing can be read of it.
    error = ax::kAXErrorCannotComplete;
    return std::nullopt;
  }
  return Ref{*bus, kRootPath};
}

ax::AXError Element::elementValue(ElementAttribute which, const Ref& ref, const Fetched& fetched,
                                  ax::Value& out) const {
  auto node = [&](const Ref& r) {
    const bool isApplication = r.path == kRootPath;
    return ax::Value(ax::Element(std::make_shared<Element>(backend_, r, isApplication)));
  };
  switch (which) {
    case ElementAttribute::kChildren: {
      ax::List list;
      list.reserve(fetched.children.size());
      for (const auto& child : fetched.children)
        list.push_back(node(child));
      out = std::move(list);
      return ax::kAXErrorSuccess;
    }
    case ElementAttribute::kParent: {
      // The registry is above every application: an application has no parent element.
      if (!fetched.parent || fetched.parent->bus != ref.bus || fetched.parent->path.empty() ||
          fetched.parent->path == "/org/a11y/atspi/null")
        return ax::kAXErrorNoValue;
      out = node(*fetched.parent);
      return ax::kAXErrorSuccess;
    }
    case ElementAttribute::kWindows:
    case ElementAttribute::kFocusedWindow:
    case ElementAttribute::kMainWindow: {
      // The children's roles, then the windows' states, each round sent at once (kept by the
      // read pass when there is one).
      std::vector<Fetched> local(currentPass ? 0 : fetched.children.size());
      std::vector<FetchJob> children;
      for (std::size_t i = 0; i < fetched.children.size(); ++i) {
        const Ref& child = fetched.children[i];
        children.push_back({&child, currentPass ? &currentPass->objects[child.key()] : &local[i]});
      }
      backend_->fetchMany(children, kNeedRole, timeoutMs());
      std::vector<FetchJob> windows;
      for (const auto& job : children) {
        const auto& role = job.fetched->facts.role;
        if (job.result == ax::kAXErrorSuccess && role && isWindowRole(*role))
          windows.push_back(job);
      }
      if (which == ElementAttribute::kWindows) {
        ax::List list;
        for (const auto& w : windows)
          list.push_back(node(*w.ref));
        out = std::move(list);
        return ax::kAXErrorSuccess;
      }
      // The focused window is the active one; the main window is the active one, else the
      // first one showing.
      backend_->fetchMany(windows, kNeedStates, timeoutMs());
      const auto windowWith = [&](unsigned state) -> const Ref* {
        for (const auto& w : windows) {
          const auto& states = w.fetched->facts.states;
          if (w.result == ax::kAXErrorSuccess && states && hasState(*states, state)) return w.ref;
        }
        return nullptr;
      };
      const Ref* window = windowWith(ATSPI_STATE_ACTIVE);
      if (!window && which == ElementAttribute::kMainWindow)
        window = windowWith(ATSPI_STATE_SHOWING);
      if (!window) return ax::kAXErrorNoValue;
      out = node(*window);
      return ax::kAXErrorSuccess;
    }
    case ElementAttribute::kNone:
      break;
  }
  return ax::kAXErrorAttributeUnsupported;
}

ax::AXError Element::readAll(const std::vector<std::string_view>& attributes,
                             std::vector<ax::AttributeAnswer>& answers, bool stopOnError) const {
  answers.assign(attributes.size(), {});
  ax::AXError error = ax::kAXErrorSuccess;
  auto ref = resolve(error);
  if (!ref) {
    if (systemWide_) {
      // The system-wide element answers the desktop's focused element and nothing else.
      for (std::size_t i = 0; i < attributes.size(); ++i) {
        auto& answer = answers[i];
        answer.error = ax::kAXErrorAttributeUnsupported;
        if (attributes[i] == "AXFocusedUIElement") {
          auto focused = backend_->focusedOnDesktop(timeoutMs());
          answer.error = focused ? ax::kAXErrorSuccess : ax::kAXErrorNoValue;
          if (focused) answer.value = elementFor(*focused);
        }
        if (stopOnError && answer.error != ax::kAXErrorSuccess) {
          const ax::AXError failed = answer.error;
          answers.clear();
          return failed;
        }
      }
      return ax::kAXErrorSuccess;
    }
    answers.clear();
    return error;
  }
  const ObjectKind k = kind();
  unsigned needs = 0;
  for (auto attribute : attributes)
    needs |= needsFor(attribute, k);

  Fetched local;
  Fetched* fetched = &local;
  if (currentPass) fetched = &currentPass->objects[ref->key()];
  error = backend_->fetch(*ref, needs, timeoutMs(), *fetched);
  if (error == ax::kAXErrorSuccess) {
    // What is needed next may depend on what came back (an editable section's text on its
    // states): at most two more rounds.
    for (int round = 0; round < 2 && error == ax::kAXErrorSuccess; ++round) {
      unsigned later = 0;
      for (auto attribute : attributes)
        later |= laterNeedsFor(attribute, fetched->facts);
      later &= ~fetched->have;
      if (!later) break;
      error = backend_->fetch(*ref, later, timeoutMs(), *fetched);
    }
  }
  if (error == ax::kAXErrorSuccess && currentPass && (needs & kNeedChildren))
    prefetchDescendants(*ref, *fetched, needs);
  if (error != ax::kAXErrorSuccess) {
    if (application_ && !ref_ && error == ax::kAXErrorInvalidUIElement)
      backend_->forgetApplication(pid_);
    answers.clear();
    return error;
  }
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    auto& answer = answers[i];
    const auto which = elementAttribute(attributes[i], k);
    if (which != ElementAttribute::kNone)
      answer.error = elementValue(which, *ref, *fetched, answer.value);
    else if (isComputedAttribute(attributes[i]))
      answer.error = computedValue(attributes[i], *ref, *fetched, answer.value);
    else
      answer.error = deriveAttribute(attributes[i], k, fetched->facts, answer.value);
    // A field without a name of its own is titled by its label, when it has one.
    if (attributes[i] == "AXTitle" && answer.error == ax::kAXErrorNoValue &&
        isLabelledField(fetched->facts) && (!fetched->facts.name || fetched->facts.name->empty()))
      answer.error = labelOf(*ref, answer.value);
    if (answer.error != ax::kAXErrorSuccess) answer.value = ax::Value();
    if (stopOnError && answer.error != ax::kAXErrorSuccess) {
      const ax::AXError failed = answer.error;
      answers.clear();
      return failed;
    }
  }
  return ax::kAXErrorSuccess;
}

void Element::prefetchDescendants(const Ref& ref, Fetched& parent, unsigned needs) const {
  // Only what every object offers: the descendants may be of any kind.
  needs &= kNeedRole | kNeedProperties | kNeedChildren | kNeedStates | kNeedParent;
  needs |= kNeedProperties | kNeedChildren;
  if ((parent.subtreeHas & needs) == needs || parent.children.empty()) return;
  std::vector<Fetched*> visited;
  const std::size_t room = kPrefetchLimit - std::min(kPrefetchLimit, currentPass->prefetched);
  if (prefetchSubtree(ref, needs, room, visited)) {
    parent.subtreeHas |= needs;
    for (Fetched* fetched : visited)
      fetched->subtreeHas |= needs;
    return;
  }
  std::vector<const Ref*> level;
  for (const auto& child : parent.children)
    level.push_back(&child);
  bool complete = true;
  while (!level.empty()) {
    const std::size_t room = kPrefetchLimit - std::min(kPrefetchLimit, currentPass->prefetched);
    if (level.size() > room) {
      level.resize(room);
      complete = false;
    }
    if (level.empty()) break;
    currentPass->prefetched += level.size();
    std::vector<FetchJob> jobs;
    jobs.reserve(level.size());
    for (const Ref* ref : level) {
      Fetched& fetched = currentPass->objects[ref->key()];
      visited.push_back(&fetched);
      // A subtree already fetched for these needs is not walked again.
      if ((fetched.subtreeHas & needs) != needs) jobs.push_back({ref, &fetched});
    }
    backend_->fetchMany(jobs, needs & ~kNeedChildren, timeoutMs());
    backend_->fetchMany(jobs, needs, timeoutMs());
    std::vector<const Ref*> next;
    for (const auto& job : jobs) {
      if (job.result != ax::kAXErrorSuccess) continue;
      for (const auto& child : job.fetched->children)
        next.push_back(&child);
    }
    level = std::move(next);
  }
  if (!complete) return;
  parent.subtreeHas |= needs;
  for (Fetched* fetched : visited)
    fetched->subtreeHas |= needs;
}

bool Element::prefetchSubtree(const Ref& ref, unsigned needs, std::size_t room,
                              std::vector<Fetched*>& visited) const {
  if (room == 0) return false;
  // Everything below the object (one more than there is room for tells that it does not fit),
  // and the editable objects among them, which is all a section's states are read for.
  std::vector<Call> calls{
      matchesCall(ref, std::nullopt,
                  static_cast<std::int32_t>(std::min<std::size_t>(room + 1, INT32_MAX))),
      matchesCall(ref, ATSPI_STATE_EDITABLE, 0)};
  auto replies = backend_->callMany(calls, timeoutMs());
  if (!replies[0].value) return false;
  Variant array(g_variant_get_child_value(replies[0].value.get(), 0));
  std::vector<Ref> objects = parseReferences(array.get());
  if (objects.size() > room) return false;
  currentPass->prefetched += objects.size();
  std::optional<std::unordered_set<std::string>> editable;
  if (replies[1].value) {
    editable.emplace();
    Variant matches(g_variant_get_child_value(replies[1].value.get(), 0));
    for (const auto& match : parseReferences(matches.get()))
      editable->insert(match.key());
  }

  std::vector<FetchJob> jobs;
  jobs.reserve(objects.size());
  for (const Ref& object : objects) {
    if (object == ref) continue;  // the object itself is not among its descendants
    Fetched& fetched = currentPass->objects[object.key()];
    visited.push_back(&fetched);
    jobs.push_back({&object, &fetched});
  }
  // Parent and ChildCount come with the properties; roles are kept from one pass to the next.
  backend_->fetchMany(jobs, (needs & ~kNeedChildren) | kNeedProperties | kNeedRole, timeoutMs());

  // Tree order lists each object's children in their order: collect them under their parent.
  std::unordered_map<std::string, std::vector<Ref>> children;
  for (const auto& job : jobs) {
    if (job.result == ax::kAXErrorSuccess) children[job.ref->key()];
  }
  for (const auto& job : jobs) {
    if (job.result != ax::kAXErrorSuccess || !job.fetched->parent) continue;
    auto it = children.find(job.fetched->parent->key());
    if (it != children.end()) it->second.push_back(*job.ref);
  }
  // A list is taken only when it is as long as the object says; otherwise (the tree changed
  // meanwhile, or the toolkit lists objects differently) the object is asked for its children.
  std::vector<FetchJob> unsure;
  for (auto& job : jobs) {
    if (job.result != ax::kAXErrorSuccess) continue;
    Fetched& fetched = *job.fetched;
    if (editable && !fetched.facts.states)
      fetched.facts.editable = editable->contains(job.ref->key());
    if (fetched.have & kNeedChildren) continue;
    auto& list = children[job.ref->key()];
    if (fetched.facts.childCount &&
        static_cast<std::size_t>(*fetched.facts.childCount) == list.size()) {
      fetched.children = std::move(list);
      fetched.have |= kNeedChildren;
    } else {
      unsure.push_back(job);
    }
  }
  backend_->fetchMany(unsure, kNeedChildren, timeoutMs());
  return true;
}

ax::AXError Element::copyAttributeValue(std::string_view attribute, ax::Value& out) const {
  std::vector<ax::AttributeAnswer> answers;
  const ax::AXError error = readAll({attribute}, answers, false);
  if (error != ax::kAXErrorSuccess) return error;
  out = std::move(answers[0].value);
  return answers[0].error;
}

ax::AXError Element::copyMultipleAttributeValues(const std::vector<std::string_view>& attributes,
                                                 bool stopOnError,
                                                 std::vector<ax::AttributeAnswer>& out) const {
  return readAll(attributes, out, stopOnError);
}

ax::AXError Element::copyAttributeNames(std::vector<std::string>& out) const {
  out.clear();
  ax::AXError error = ax::kAXErrorSuccess;
  auto ref = resolve(error);
  if (!ref) {
    if (systemWide_) out = {"AXFocusedUIElement"};
    return systemWide_ ? ax::kAXErrorSuccess : error;
  }
  Fetched fetched;
  if (kind() == ObjectKind::kNode) {
    error = backend_->fetch(*ref, kNeedRole, timeoutMs(), fetched);
    if (error != ax::kAXErrorSuccess) return error;
  }
  out = attributeNames(kind(), fetched.facts.role);
  return ax::kAXErrorSuccess;
}

ax::AXError Element::setAttributeValue(std::string_view attribute, const ax::Value& value) const {
  // Everything is exposed once assistive technologies are on: a browser or an application has
  // nothing more to switch on, so asking for it succeeds (and changes nothing).
  if (attribute == "AXManualAccessibility" || attribute == "AXEnhancedUserInterface") {
    if (!value.is<bool>()) return ax::kAXErrorIllegalArgument;
    if (systemWide_) return ax::kAXErrorAttributeUnsupported;
    return ax::kAXErrorSuccess;
  }
  if (attribute != "AXSelectedTextRange") return ax::kAXErrorAttributeUnsupported;
  const auto* range = value.as<ax::Range>();
  if (!range) return ax::kAXErrorIllegalArgument;
  ax::AXError error = ax::kAXErrorSuccess;
  auto ref = resolve(error);
  if (!ref) return error;
  if (kind() == ObjectKind::kApplication) return ax::kAXErrorAttributeUnsupported;
  return selectText(*ref, *range);
}

ax::AXError Element::getPid(pid_t& out) const {
  out = 0;
  if (systemWide_) return ax::kAXErrorIllegalArgument;
  if (application_ && !ref_) {
    out = pid_;
    return ax::kAXErrorSuccess;
  }
  auto pid = backend_->pidForBus(ref_->bus, timeoutMs());
  if (!pid) return ax::kAXErrorInvalidUIElement;
  out = *pid;
  return ax::kAXErrorSuccess;
}

ax::AXError Element::setMessagingTimeout(float seconds) const {
  const int ms = static_cast<int>(seconds * 1000.0f + 0.5f);
  if (systemWide_) {
    backend_->setDefaultTimeoutMs(seconds == 0 ? kDefaultTimeoutMs : std::max(ms, 1));
    return ax::kAXErrorSuccess;
  }
  timeoutMs_ = seconds == 0 ? -1 : std::max(ms, 1);
  return ax::kAXErrorSuccess;
}

bool Element::equals(const ax::ElementRef& other) const {
  const auto* o = dynamic_cast<const Element*>(&other);
  if (!o) return false;
  if (systemWide_ || o->systemWide_) return systemWide_ == o->systemWide_;
  if (ref_ && o->ref_) return *ref_ == *o->ref_;
  if (!ref_ && !o->ref_) return pid_ == o->pid_;
  // An application found by process and the same application reached through the tree.
  pid_t mine = 0, theirs = 0;
  if (getPid(mine) != ax::kAXErrorSuccess || o->getPid(theirs) != ax::kAXErrorSuccess) return false;
  const Ref& known = ref_ ? *ref_ : *o->ref_;
  return mine == theirs && known.path == kRootPath;
}

std::size_t Element::hash() const {
  if (systemWide_) return 0x5157;
  // Applications hash by path alone so that both ways of reaching one agree.
  if (!ref_ || ref_->path == kRootPath) return std::hash<std::string>()(kRootPath);
  return std::hash<std::string>()(ref_->bus) * 31 + std::hash<std::string>()(ref_->path);
}

// ---- text -----------------------------------------------------------------------------------
//
// Offsets on the bus are characters (code points), in GTK and in Chromium: GetText, CaretOffset,
// SetCaretOffset, SetSelection and AddSelection. Chromium's GetSelection alone is unreliable in a
// text holding characters outside the Basic Multilingual Plane: its offsets come out shifted by
// some of those characters, or as (0, 0), depending on where the selection lies (measured with
// Chromium 156: the selection (3, 7) after one such character reads (2, 6), (9, 12) after two
// reads (0, 0)). So there a Chromium selection is not read at all: the caret stands alone, and
// readers that need the selected text copy it instead. Once the caret has moved Chromium also
// reports a selection (0, 0) that is none: an empty selection counts as the caret alone. (A
// selection does not have to end at an object's caret: Chromium reports a page selection on
// every ancestor, whose carets lie elsewhere.)

namespace {

constexpr const char* kTextInterface = "org.a11y.atspi.Text";

// What a text object's selection and caret are, in characters of `text`.
struct TextState {
  std::string text;
  std::int64_t caret = -1;
  std::optional<std::pair<std::int64_t, std::int64_t>> selection;
  // The selection, else the caret with length 0; none when there is neither.
  std::optional<std::pair<std::int64_t, std::int64_t>> range() const {
    if (selection) return selection;
    if (caret >= 0) return std::pair{caret, caret};
    return std::nullopt;
  }
};

ax::AXError failureError(CallFailure failure) {
  switch (failure) {
    case CallFailure::kNone:
      return ax::kAXErrorSuccess;
    case CallFailure::kGone:
      return ax::kAXErrorInvalidUIElement;
    case CallFailure::kUnsupported:
      return ax::kAXErrorAttributeUnsupported;
    case CallFailure::kCannotComplete:
      break;
  }
  return ax::kAXErrorCannotComplete;
}

// The object's text, caret and first selection: one round of calls.
ax::AXError readTextState(Backend& backend, const Ref& ref, int timeoutMs, TextState& state) {
  std::vector<Call> calls{
      {ref, kTextInterface, "GetText", g_variant_new("(ii)", 0, -1), "(s)"},
      {ref, kPropertiesInterface, "Get", g_variant_new("(ss)", kTextInterface, "CaretOffset"),
       "(v)"},
      {ref, kTextInterface, "GetNSelections", nullptr, "(i)"},
      {ref, kTextInterface, "GetSelection", g_variant_new("(i)", 0), "(ii)"},
  };
  auto replies = backend.callMany(calls, timeoutMs);
  if (!replies[0].value) return failureError(replies[0].failure);
  Variant text(g_variant_get_child_value(replies[0].value.get(), 0));
  state.text = textOf(text.get());
  const std::int64_t length = characterCount(state.text);
  if (replies[1].value) {
    GVariant* inner = nullptr;
    g_variant_get(replies[1].value.get(), "(v)", &inner);
    Variant held(inner);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) {
      const std::int64_t caret = g_variant_get_int32(inner);
      if (caret >= 0) state.caret = std::min(caret, length);
    }
  }
  const bool selectionReadable =
      !hasSupplementaryCharacters(state.text) || !backend.isChromium(ref.bus, timeoutMs);
  std::int32_t count = 0;
  if (replies[2].value) g_variant_get(replies[2].value.get(), "(i)", &count);
  if (selectionReadable && count > 0 && replies[3].value) {
    std::int32_t start = 0, end = 0;
    g_variant_get(replies[3].value.get(), "(ii)", &start, &end);
    std::int64_t from = std::clamp<std::int64_t>(std::min(start, end), 0, length);
    std::int64_t to = std::clamp<std::int64_t>(std::max(start, end), 0, length);
    if (from < to) state.selection = std::pair{from, to};
  }
  return ax::kAXErrorSuccess;
}

ax::Range unitRange(const std::string& text, std::pair<std::int64_t, std::int64_t> characters) {
  const std::int64_t start = unitsForCharacters(text, characters.first);
  return {start, unitsForCharacters(text, characters.second) - start};
}

// Whether the call answered (b) true.
bool succeeded(const Reply& reply) {
  if (!reply.value) return false;
  gboolean ok = FALSE;
  g_variant_get(reply.value.get(), "(b)", &ok);
  return ok;
}

// Moves the caret or sets the selection of a text object to a UTF-16 range.
ax::AXError selectRange(Backend& backend, const Ref& ref, int timeoutMs, ax::Range requested) {
  TextState state;
  if (ax::AXError error = readTextState(backend, ref, timeoutMs, state)) return error;
  const std::int64_t units = unitsForCharacters(state.text, INT64_MAX);
  auto range = clampRange(requested, units);
  if (!range) return ax::kAXErrorIllegalArgument;
  // A range end inside a surrogate pair takes the whole character.
  auto offset = [&](std::int64_t unit, bool roundUp) -> std::int32_t {
    return static_cast<std::int32_t>(charactersForUnits(state.text, unit, roundUp));
  };
  const std::int32_t start = offset(range->location, false);
  const std::int32_t end = offset(range->location + range->length, true);
  if (range->length == 0) {
    std::vector<Call> calls{
        {ref, kTextInterface, "SetCaretOffset", g_variant_new("(i)", start), "(b)"}};
    // GTK keeps a selection around a moved caret; Chromium drops it by itself.
    if (state.selection && !backend.isChromium(ref.bus, timeoutMs))
      calls.push_back({ref, kTextInterface, "RemoveSelection", g_variant_new("(i)", 0), "(b)"});
    auto replies = backend.callMany(calls, timeoutMs);
    if (!replies[0].value) return failureError(replies[0].failure);
    return succeeded(replies[0]) ? ax::kAXErrorSuccess : ax::kAXErrorCannotComplete;
  }
  // GTK refuses to change a selection it does not have: a new one is added instead.
  std::vector<Call> calls{
      {ref, kTextInterface, "SetSelection", g_variant_new("(iii)", 0, start, end), "(b)"}};
  auto replies = backend.callMany(calls, timeoutMs);
  if (succeeded(replies[0])) return ax::kAXErrorSuccess;
  if (replies[0].failure == CallFailure::kGone) return ax::kAXErrorInvalidUIElement;
  std::vector<Call> add{
      {ref, kTextInterface, "AddSelection", g_variant_new("(ii)", start, end), "(b)"}};
  replies = backend.callMany(add, timeoutMs);
  if (!replies[0].value) return failureError(replies[0].failure);
  return succeeded(replies[0]) ? ax::kAXErrorSuccess : ax::kAXErrorCannotComplete;
}

// ---- a web document's text, flattened ----
//
// A web object's text holds U+FFFC for each embedded child; its text leaves (role "static") are
// part of that text already and are not embedded. The flattened text replaces each U+FFFC with
// the flattened text of the next embedded child, in order, and puts blocks on lines of their own.
// The walk goes in document order and stops once it has the marker range's text (or enough of
// it); an object's children are fetched a few siblings at a time, each batch's calls sent at once.

// Characters read past the start of a marker range at most (readers keep 4000).
constexpr std::int64_t kMarkerTextLimit = 4096;
// Objects fetched for one flattening at most.
constexpr std::size_t kFlattenNodeLimit = 6000;
// Siblings fetched together.
constexpr std::size_t kSiblingBatch = 24;
constexpr std::size_t kSiblingBatchMax = 192;

struct Flattening {
  Backend& backend;
  std::string bus;
  int timeoutMs;
  std::vector<const MarkerPosition*> targets;
  std::unordered_map<std::string, Fetched> objects;  // by path
  std::size_t fetched = 0;
  // Where the marker positions fell in the flattened text (characters), once reached.
  std::vector<std::pair<const MarkerPosition*, std::int64_t>> found;
  std::string text;
  std::int64_t characters = 0;
  std::int64_t limit = INT64_MAX;
};

// Fetches the role, and the text of all but text leaves, of `refs` (at most the node budget).
void fetchObjects(Flattening& flat, const std::vector<Ref>& refs) {
  std::vector<FetchJob> jobs;
  for (const Ref& ref : refs) {
    if (flat.fetched >= kFlattenNodeLimit) break;
    ++flat.fetched;
    jobs.push_back({&ref, &flat.objects[ref.path]});
  }
  flat.backend.fetchMany(jobs, kNeedRole, flat.timeoutMs);
  std::vector<FetchJob> containers;
  for (const auto& job : jobs) {
    const auto& role = job.fetched->facts.role;
    if (job.result == ax::kAXErrorSuccess && role && *role != ATSPI_ROLE_STATIC &&
        revealsText(role))
      containers.push_back(job);
  }
  flat.backend.fetchMany(containers, kNeedText, flat.timeoutMs);
}

// Ends the flattened text's current line, unless it is empty or ends one already.
void lineBreak(Flattening& flat) {
  if (flat.text.empty() || flat.text.back() == '\n') return;
  flat.text.push_back('\n');
  ++flat.characters;
}

void flatten(const std::string& path, Flattening& flat, int depth) {
  auto it = flat.objects.find(path);
  if (it == flat.objects.end() || depth > 64) return;
  Fetched& object = it->second;
  if (!object.facts.text || !revealsText(object.facts.role)) return;
  const std::string text = *object.facts.text;
  // The embedded children, found when the text embeds any.
  std::vector<Ref> embedded;
  std::size_t fetchedUpTo = 0;
  if (text.find(kEmbeddedObject) != std::string_view::npos) {
    Ref ref{flat.bus, path};
    std::vector<FetchJob> job{{&ref, &object}};
    flat.backend.fetchMany(job, kNeedChildren, flat.timeoutMs);
    embedded = object.children;
  }
  std::size_t nextChild = 0;
  std::size_t batch = kSiblingBatch;
  std::int64_t index = 0;
  auto mark = [&] {
    for (const MarkerPosition* target : flat.targets) {
      if (target->object == path && target->offset == index) {
        flat.found.emplace_back(target, flat.characters);
        if (target == flat.targets.front())
          flat.limit = std::min(flat.limit, flat.characters + kMarkerTextLimit);
      }
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (flat.characters >= flat.limit) return;
    mark();
    const std::size_t before = i;
    std::size_t length = 1;
    while (before + length < text.size() &&
           (static_cast<unsigned char>(text[before + length]) & 0xC0) == 0x80)
      ++length;
    i += length;
    const std::string_view character(text.data() + before, length);
    ++index;
    if (character != kEmbeddedObject) {
      flat.text.append(character);
      ++flat.characters;
      continue;
    }
    // The next child that is not a text leaf stands for this character.
    while (nextChild < embedded.size()) {
      if (nextChild >= fetchedUpTo) {
        // Batches grow as the walk goes on along the same parent: a long run of siblings (a page
        // of paragraphs) costs few round trips, a short one fetches little ahead.
        const std::size_t end = std::min(embedded.size(), nextChild + batch);
        batch = std::min<std::size_t>(batch * 2, kSiblingBatchMax);
        fetchObjects(flat, {embedded.begin() + static_cast<std::ptrdiff_t>(nextChild),
                            embedded.begin() + static_cast<std::ptrdiff_t>(end)});
        fetchedUpTo = end;
      }
      const Ref& child = embedded[nextChild++];
      auto c = flat.objects.find(child.path);
      if (c == flat.objects.end() || !c->second.facts.role) break;
      if (*c->second.facts.role == ATSPI_ROLE_STATIC) continue;
      const bool block = isBlockRole(*c->second.facts.role);
      if (block) lineBreak(flat);
      flatten(child.path, flat, depth + 1);
      if (block) lineBreak(flat);
      break;
    }
  }
  mark();
}

// The flattened document text of `document` from `start` up to `end` (or kMarkerTextLimit
// characters); the positions of the two markers in it.
struct MarkedText {
  std::string text;
  std::optional<std::int64_t> start, end;
};

MarkedText flattenBetween(Backend& backend, const MarkerPosition& start, const MarkerPosition& end,
                          int timeoutMs) {
  Flattening flat{backend, start.bus, timeoutMs, {&start, &end}, {}, 0, {}, {}, 0, INT64_MAX};
  fetchObjects(flat, {Ref{start.bus, start.document}});
  flatten(start.document, flat, 0);
  MarkedText out;
  for (const auto& [target, position] : flat.found) {
    if (target == &start && !out.start) out.start = position;
    if (target == &end && !out.end) out.end = position;
  }
  out.text = std::move(flat.text);
  return out;
}

// The character at `index` of the text, as UTF-8 bytes, and how many embedded objects precede it.
std::optional<std::pair<std::string_view, std::size_t>> characterAt(std::string_view text,
                                                                    std::int64_t index) {
  std::size_t i = 0;
  std::size_t embedded = 0;
  for (std::int64_t k = 0; i < text.size(); ++k) {
    std::size_t length = 1;
    while (i + length < text.size() &&
           (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
      ++length;
    const std::string_view character = text.substr(i, length);
    if (k == index) return std::pair{character, embedded};
    if (character == kEmbeddedObject) ++embedded;
    i += length;
  }
  return std::nullopt;
}

// Where one end of a web selection really is. Chromium reports a selection on every level: an
// ancestor's selection covers the U+FFFC of the child holding the end, so the end is followed
// down through embedded children (each the next level's holder) to the text it lies in.
std::pair<Ref, std::int64_t> selectionEnd(Backend& backend, Ref holder, TextState state,
                                          std::int64_t offset, bool isEnd, int timeoutMs) {
  for (int depth = 0; depth < 32; ++depth) {
    const auto at = characterAt(state.text, isEnd ? offset - 1 : offset);
    if (!at || at->first != kEmbeddedObject) break;
    Fetched fetched;
    if (backend.fetch(holder, kNeedChildren, timeoutMs, fetched) != ax::kAXErrorSuccess) break;
    // Every child is embedded when the counts agree; otherwise text leaves are skipped.
    std::vector<Ref> embedded = fetched.children;
    std::size_t marks = 0;
    for (std::size_t p = state.text.find(kEmbeddedObject); p != std::string::npos;
         p = state.text.find(kEmbeddedObject, p + 1))
      ++marks;
    if (marks != embedded.size()) {
      std::vector<Fetched> roles(embedded.size());
      std::vector<FetchJob> jobs;
      for (std::size_t k = 0; k < embedded.size(); ++k)
        jobs.push_back({&embedded[k], &roles[k]});
      backend.fetchMany(jobs, kNeedRole, timeoutMs);
      std::vector<Ref> kept;
      for (std::size_t k = 0; k < embedded.size(); ++k) {
        if (!roles[k].facts.role || *roles[k].facts.role != ATSPI_ROLE_STATIC)
          kept.push_back(embedded[k]);
      }
      embedded = std::move(kept);
    }
    if (at->second >= embedded.size()) break;
    Ref child = embedded[at->second];
    TextState inner;
    if (readTextState(backend, child, timeoutMs, inner) != ax::kAXErrorSuccess) break;
    if (inner.selection)
      offset = isEnd ? inner.selection->second : inner.selection->first;
    else
      offset = isEnd ? characterCount(inner.text) : 0;
    holder = std::move(child);
    state = std::move(inner);
  }
  return {holder, offset};
}

// The flattened text's characters [from, to) as UTF-8.
std::string characterSlice(const std::string& text, std::int64_t from, std::int64_t to) {
  std::size_t i = 0;
  std::int64_t index = 0;
  std::size_t begin = text.size();
  while (i < text.size() && index < to) {
    if (index == from) begin = i;
    std::size_t length = 1;
    while (i + length < text.size() &&
           (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
      ++length;
    i += length;
    ++index;
  }
  if (from >= index) return {};
  return text.substr(begin, i - begin);
}

}  // namespace

ax::AXError Element::selectText(const Ref& ref, ax::Range range) const {
  return selectRange(*backend_, ref, timeoutMs(), range);
}

ax::AXError Element::labelOf(const Ref& ref, ax::Value& out) const {
  std::vector<Call> calls{{ref, kAccessibleInterface, "GetRelationSet", nullptr, "(a(ua(so)))"}};
  auto replies = backend_->callMany(calls, timeoutMs());
  if (!replies[0].value) return ax::kAXErrorNoValue;
  Variant relations(g_variant_get_child_value(replies[0].value.get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, relations.get());
  std::uint32_t type = 0;
  GVariant* targets = nullptr;
  std::optional<Ref> label;
  while (!label && g_variant_iter_next(&iter, "(u@a(so))", &type, &targets)) {
    Variant held(targets);
    if (type != ATSPI_RELATION_LABELLED_BY) continue;
    auto refs = parseReferences(targets);
    if (!refs.empty()) label = refs.front();
  }
  if (!label) return ax::kAXErrorNoValue;
  Fetched fetched;
  if (backend_->fetch(*label, kNeedProperties, timeoutMs(), fetched) != ax::kAXErrorSuccess ||
      !fetched.facts.name || fetched.facts.name->empty())
    return ax::kAXErrorNoValue;
  out = *fetched.facts.name;
  return ax::kAXErrorSuccess;
}

ax::Value Element::elementFor(const Ref& ref) const {
  return ax::Value(ax::Element(std::make_shared<Element>(backend_, ref, ref.path == kRootPath)));
}

ax::AXError Element::computedValue(std::string_view attribute, const Ref& ref,
                                   const Fetched& fetched, ax::Value& out) const {
  const auto& role = fetched.facts.role;
  if (attribute == "AXFocusedUIElement") {
    ax::AXError error = ax::kAXErrorSuccess;
    auto focused = backend_->focusedWithin(ref, timeoutMs(), error);
    if (error != ax::kAXErrorSuccess) return error;
    if (!focused) return ax::kAXErrorNoValue;
    out = elementFor(*focused);
    return ax::kAXErrorSuccess;
  }
  if (!revealsText(role)) return ax::kAXErrorNoValue;
  const bool document = role && *role == ATSPI_ROLE_DOCUMENT_WEB;
  if (attribute == "AXStartTextMarker" || attribute == "AXEndTextMarker") {
    if (!document) return ax::kAXErrorAttributeUnsupported;
    std::int64_t offset = 0;
    if (attribute == "AXEndTextMarker") {
      TextState state;
      if (ax::AXError error = readTextState(*backend_, ref, timeoutMs(), state)) return error;
      offset = characterCount(state.text);
    }
    out = ax::TextMarker{encodeMarker({ref.bus, ref.path, ref.path, offset})};
    return ax::kAXErrorSuccess;
  }
  if (attribute == "AXSelectedTextMarkerRange") {
    if (!document) return ax::kAXErrorAttributeUnsupported;
    // The selection of the focused object inside the document, else the document's own.
    ax::AXError error = ax::kAXErrorSuccess;
    Ref holder = backend_->focusedWithin(ref, timeoutMs(), error).value_or(ref);
    TextState state;
    error = readTextState(*backend_, holder, timeoutMs(), state);
    if (error != ax::kAXErrorSuccess && !(holder == ref)) {
      holder = ref;
      error = readTextState(*backend_, holder, timeoutMs(), state);
    }
    if (error != ax::kAXErrorSuccess) return ax::isAbsentError(error) ? ax::kAXErrorNoValue : error;
    auto range = state.range();
    if (!range) return ax::kAXErrorNoValue;
    const auto start = selectionEnd(*backend_, holder, state, range->first, false, timeoutMs());
    const auto end = selectionEnd(*backend_, holder, state, range->second, true, timeoutMs());
    out = ax::TextMarkerRange{
        ax::TextMarker{encodeMarker({ref.bus, ref.path, start.first.path, start.second})},
        ax::TextMarker{encodeMarker({ref.bus, ref.path, end.first.path, end.second})}};
    return ax::kAXErrorSuccess;
  }
  TextState state;
  if (ax::AXError error = readTextState(*backend_, ref, timeoutMs(), state))
    return error == ax::kAXErrorAttributeUnsupported ? ax::kAXErrorAttributeUnsupported : error;
  if (attribute == "AXSelectedText") {
    if (!state.selection) {
      // A caret without a selection selects nothing.
      if (state.caret < 0) return ax::kAXErrorNoValue;
      out = std::string();
      return ax::kAXErrorSuccess;
    }
    out = characterSlice(state.text, state.selection->first, state.selection->second);
    return ax::kAXErrorSuccess;
  }
  if (attribute == "AXSelectedTextRange") {
    auto range = state.range();
    if (!range) return ax::kAXErrorNoValue;
    out = unitRange(state.text, *range);
    return ax::kAXErrorSuccess;
  }
  if (attribute == "AXInsertionPointLineNumber") {
    if (state.caret < 0) return ax::kAXErrorNoValue;
    out = ax::Number{static_cast<double>(lineOfCharacter(state.text, state.caret))};
    return ax::kAXErrorSuccess;
  }
  return ax::kAXErrorAttributeUnsupported;
}

ax::AXError Element::copyParameterizedAttributeNames(std::vector<std::string>& out) const {
  out.clear();
  ax::AXError error = ax::kAXErrorSuccess;
  auto ref = resolve(error);
  if (!ref) return systemWide_ ? ax::kAXErrorSuccess : error;
  if (kind() == ObjectKind::kApplication) return ax::kAXErrorSuccess;
  return parameterizedNamesOf(*ref, out);
}

ax::AXError Element::parameterizedNamesOf(const Ref& ref, std::vector<std::string>& out) const {
  Fetched fetched;
  if (ax::AXError e = backend_->fetch(ref, kNeedRole, timeoutMs(), fetched)) return e;
  out = parameterizedAttributeNames(fetched.facts.role);
  return ax::kAXErrorSuccess;
}

ax::AXError Element::copyParameterizedAttributeValue(std::string_view attribute,
                                                     const ax::Value& parameter,
                                                     ax::Value& out) const {
  out = ax::Value();
  const bool known = attribute == "AXStringForRange" || attribute == "AXStringForTextMarkerRange" ||
                     attribute == "AXTextMarkerRangeForUnorderedTextMarkers";
  if (!known) return ax::kAXErrorParameterizedAttributeUnsupported;
  ax::AXError error = ax::kAXErrorSuccess;
  auto ref = resolve(error);
  if (!ref) return systemWide_ ? ax::kAXErrorParameterizedAttributeUnsupported : error;
  if (kind() == ObjectKind::kApplication) return ax::kAXErrorParameterizedAttributeUnsupported;
  std::vector<std::string> names;
  if (ax::AXError e = parameterizedNamesOf(*ref, names)) return e;
  if (std::find(names.begin(), names.end(), attribute) == names.end())
    return ax::kAXErrorParameterizedAttributeUnsupported;
  if (attribute == "AXStringForTextMarkerRange")
    return stringForTextMarkerRange(*ref, parameter, out);
  if (attribute == "AXTextMarkerRangeForUnorderedTextMarkers")
    return orderedTextMarkers(*ref, parameter, out);
  const auto* range = parameter.as<ax::Range>();
  if (!range || range->location < 0 || range->length < 0 ||
      range->location > INT32_MAX - range->length)
    return ax::kAXErrorIllegalArgument;
  // N UTF-16 units are at most N characters: the text up to the range's end in units holds the
  // range, and no more of a long text is fetched.
  std::vector<Call> calls{
      {*ref, kTextInterface, "GetText",
       g_variant_new("(ii)", 0, static_cast<std::int32_t>(range->location + range->length)),
       "(s)"}};
  auto replies = backend_->callMany(calls, timeoutMs());
  if (!replies[0].value) {
    const ax::AXError error = failureError(replies[0].failure);
    return error == ax::kAXErrorAttributeUnsupported ? ax::kAXErrorParameterizedAttributeUnsupported
                                                     : error;
  }
  Variant prefix(g_variant_get_child_value(replies[0].value.get(), 0));
  auto text = unitSlice(textOf(prefix.get()), range->location, range->length);
  if (!text) return ax::kAXErrorIllegalArgument;
  out = std::move(*text);
  return ax::kAXErrorSuccess;
}

namespace {

// The two markers of a range parameter, both of this document.
std::optional<std::pair<MarkerPosition, MarkerPosition>> markerPair(const Ref& document,
                                                                    const ax::TextMarker& a,
                                                                    const ax::TextMarker& b) {
  auto start = decodeMarker(a.data);
  auto end = decodeMarker(b.data);
  if (!start || !end) return std::nullopt;
  for (const auto* m : {&*start, &*end}) {
    if (m->bus != document.bus || m->document != document.path) return std::nullopt;
  }
  return std::pair{std::move(*start), std::move(*end)};
}

}  // namespace

ax::AXError Element::stringForTextMarkerRange(const Ref& ref, const ax::Value& parameter,
                                              ax::Value& out) const {
  const auto* range = parameter.as<ax::TextMarkerRange>();
  if (!range) return ax::kAXErrorIllegalArgument;
  auto markers = markerPair(ref, range->start, range->end);
  if (!markers) return ax::kAXErrorIllegalArgument;
  auto& [start, end] = *markers;
  if (start.object == end.object && start.offset > end.offset) return ax::kAXErrorIllegalArgument;
  if (start.object == end.object && start.object != ref.path) {
    // Both in one field: its own text, without a walk.
    Ref object{ref.bus, start.object};
    Fetched fetched;
    if (ax::AXError e = backend_->fetch(object, kNeedRole, timeoutMs(), fetched)) return e;
    if (!revealsText(fetched.facts.role)) {
      out = std::string();
      return ax::kAXErrorSuccess;
    }
    TextState state;
    if (ax::AXError e = readTextState(*backend_, object, timeoutMs(), state)) return e;
    if (state.text.find(kEmbeddedObject) == std::string::npos) {
      out = characterSlice(state.text, start.offset,
                           std::min(end.offset, start.offset + kMarkerTextLimit));
      return ax::kAXErrorSuccess;
    }
  }
  MarkedText marked = flattenBetween(*backend_, start, end, timeoutMs());
  if (!marked.start) return ax::kAXErrorIllegalArgument;
  const std::int64_t to =
      std::min(marked.end.value_or(INT64_MAX), *marked.start + kMarkerTextLimit);
  if (to < *marked.start) return ax::kAXErrorIllegalArgument;
  out = characterSlice(marked.text, *marked.start, to);
  return ax::kAXErrorSuccess;
}

ax::AXError Element::orderedTextMarkers(const Ref& ref, const ax::Value& parameter,
                                        ax::Value& out) const {
  const auto* list = parameter.as<ax::List>();
  if (!list || list->size() != 2) return ax::kAXErrorIllegalArgument;
  const auto* a = (*list)[0].as<ax::TextMarker>();
  const auto* b = (*list)[1].as<ax::TextMarker>();
  if (!a || !b) return ax::kAXErrorIllegalArgument;
  auto markers = markerPair(ref, *a, *b);
  if (!markers) return ax::kAXErrorIllegalArgument;
  auto& [first, second] = *markers;
  bool inOrder = first.offset <= second.offset;
  if (first.object != second.object) {
    MarkedText marked = flattenBetween(*backend_, first, second, timeoutMs());
    if (!marked.start && !marked.end) return ax::kAXErrorIllegalArgument;
    // A marker the walk did not reach lies after the one it reached.
    inOrder = marked.start && (!marked.end || *marked.start <= *marked.end);
  }
  out = inOrder ? ax::TextMarkerRange{*a, *b} : ax::TextMarkerRange{*b, *a};
  return ax::kAXErrorSuccess;
}

// ---- notifications ------------------------------------------------------------------------

void Backend::onEventThread(const std::function<void()>& task) {
  std::call_once(eventThreadStarted_, [this] {
    eventContext_ = g_main_context_new();
    std::thread([context = eventContext_] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
  });
  std::promise<void> done;
  struct Job {
    const std::function<void()>* task;
    std::promise<void>* done;
  };
  Job job{&task, &done};
  g_main_context_invoke(
      eventContext_,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->task)();
        j->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.get_future().wait();
}

void Backend::registerEvents() {
  GDBusConnection* bus = connection();
  if (!bus) return;
  {
    std::lock_guard lock(mutex_);
    if (eventsRegisteredOn_ == bus) return;
    eventsRegisteredOn_ = bus;
  }
  // Toolkits send only the events some client has asked the registry for.
  for (const char* event : {"object:text-changed", "object:text-caret-moved",
                            "object:text-selection-changed", "object:state-changed:focused"}) {
    Call call{{kRegistryName, "/org/a11y/atspi/registry"},
              "org.a11y.atspi.Registry",
              "RegisterEvent",
              g_variant_new("(s)", event),
              "()"};
    callOne(bus, call, defaultTimeoutMs());
  }
}

// Which of the model's notifications an AT-SPI object event is, if any.
std::optional<std::string_view> notificationFor(std::string_view member, std::string_view kind,
                                                std::int32_t detail1) {
  if (member == "TextChanged") return ax::kAXValueChangedNotification;
  if (member == "TextCaretMoved" || member == "TextSelectionChanged")
    return ax::kAXSelectedTextChangedNotification;
  if (member == "StateChanged" && kind == "focused" && detail1 == 1)
    return ax::kAXFocusedUIElementChangedNotification;
  return std::nullopt;
}

// What the bus thread and the observer share: the registrations and where to deliver.
struct ObserverState {
  std::mutex mutex;
  std::string bus;
  Backend* backend = nullptr;
  ax::ObserverCallback callback;
  std::function<void(std::function<void()>)> post;
  // (object path, notification); the root path stands for the whole application.
  std::vector<std::pair<std::string, std::string>> registrations;
};

class Observer final : public ax::Observer {
 public:
  Observer(std::shared_ptr<ObserverState> state, GDBusConnection* bus, guint subscription)
      : state_(std::move(state)), bus_(bus), subscription_(subscription) {}
  ~Observer() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->post = nullptr;
      state_->registrations.clear();
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  }

  ax::AXError addNotification(const ax::Element& element, std::string_view notification) override {
    std::string path;
    if (ax::AXError error = pathOf(element, notification, path)) return error;
    std::lock_guard lock(state_->mutex);
    for (const auto& [p, n] : state_->registrations) {
      if (p == path && n == notification) return ax::kAXErrorNotificationAlreadyRegistered;
    }
    state_->registrations.emplace_back(path, notification);
    return ax::kAXErrorSuccess;
  }

  ax::AXError removeNotification(const ax::Element& element,
                                 std::string_view notification) override {
    std::string path;
    if (ax::AXError error = pathOf(element, notification, path)) return error;
    std::lock_guard lock(state_->mutex);
    auto& list = state_->registrations;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == path && it->second == notification) {
        list.erase(it);
        return ax::kAXErrorSuccess;
      }
    }
    return ax::kAXErrorNotificationNotRegistered;
  }

  void attach(std::function<void(std::function<void()>)> post) override {
    std::lock_guard lock(state_->mutex);
    state_->post = std::move(post);
  }

 private:
  // The object an element stands for, on this observer's application.
  ax::AXError pathOf(const ax::Element& element, std::string_view notification,
                     std::string& path) const {
    if (!element) return ax::kAXErrorIllegalArgument;
    if (notification != ax::kAXValueChangedNotification &&
        notification != ax::kAXSelectedTextChangedNotification &&
        notification != ax::kAXFocusedUIElementChangedNotification)
      return ax::kAXErrorNotificationUnsupported;
    const auto* own = dynamic_cast<const Element*>(element.ref());
    if (!own) return ax::kAXErrorIllegalArgument;
    auto ref = own->object();
    if (!ref || ref->bus != state_->bus) return ax::kAXErrorIllegalArgument;
    path = ref->path;
    return ax::kAXErrorSuccess;
  }

  std::shared_ptr<ObserverState> state_;
  GDBusConnection* bus_;
  guint subscription_;
};

void onObjectEvent(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                   const gchar* member, GVariant* parameters, gpointer data) {
  auto state = *static_cast<std::shared_ptr<ObserverState>*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
  const gchar* kind = nullptr;
  gint32 detail1 = 0, detail2 = 0;
  GVariant* any = nullptr;
  GVariant* properties = nullptr;
  g_variant_get(parameters, "(&siiv@a{sv})", &kind, &detail1, &detail2, &any, &properties);
  Variant anyHeld(any), propertiesHeld(properties);
  const auto notification = notificationFor(member, kind, detail1);
  if (!notification) return;
  std::function<void(std::function<void()>)> post;
  ax::ObserverCallback callback;
  {
    std::lock_guard lock(state->mutex);
    if (!state->post || sender != state->bus) return;
    bool wanted = false;
    for (const auto& [registered, name] : state->registrations) {
      if (name == *notification && (registered == path || registered == kRootPath)) wanted = true;
    }
    if (!wanted) return;
    post = state->post;
    callback = state->callback;
  }
  ax::Element element(std::make_shared<Element>(state->backend, Ref{sender, path},
                                                std::string_view(path) == kRootPath));
  post([callback, element, name = std::string(*notification)] { callback(element, name); });
}

ax::AXError Backend::createObserver(pid_t pid, ax::ObserverCallback callback,
                                    std::unique_ptr<ax::Observer>& out) {
  out.reset();
  if (!callback) return ax::kAXErrorIllegalArgument;
  auto bus = busForPid(pid, defaultTimeoutMs());
  GDBusConnection* connection = eventConnection();
  if (!bus || !connection) return ax::kAXErrorCannotComplete;
  registerEvents();
  auto state = std::make_shared<ObserverState>();
  state->bus = *bus;
  state->backend = this;
  state->callback = std::move(callback);
  guint subscription = 0;
  // Signals are delivered on the thread that subscribed: the bus thread.
  onEventThread([&] {
    subscription = g_dbus_connection_signal_subscribe(
        connection, state->bus.c_str(), "org.a11y.atspi.Event.Object", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onObjectEvent, new std::shared_ptr<ObserverState>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<ObserverState>*>(data); });
  });
  out = std::make_unique<Observer>(state, connection, subscription);
  return ax::kAXErrorSuccess;
}

}  // namespace

}  // namespace orvix::linuxbackend::atspi

extern "C" __attribute__((visibility("default"))) orvix::ax::Accessibility*
orvix_atspi_accessibility_open() {
  return new orvix::linuxbackend::atspi::Backend();
}

extern "C" __attribute__((visibility("default"))) std::uint64_t orvix_atspi_call_count() {
  return orvix::linuxbackend::atspi::callCount.load();
}
