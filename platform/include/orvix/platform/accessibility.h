// Accessibility access model: elements of other applications' user interfaces, their attributes,
// parameterized reads, writes and change notifications.
//
// The shape follows the platform accessibility API one-to-one so that a backend is a translation
// and never a second copy of the logic: an element is a reference-counted handle, every read
// answers an error code plus a value, and the codes are the platform's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvix::ax {

using AXError = std::int32_t;

inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorInvalidUIElementObserver = -25203;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorActionUnsupported = -25206;
inline constexpr AXError kAXErrorNotificationUnsupported = -25207;
inline constexpr AXError kAXErrorNotImplemented = -25208;
inline constexpr AXError kAXErrorNotificationAlreadyRegistered = -25209;
inline constexpr AXError kAXErrorNotificationNotRegistered = -25210;
inline constexpr AXError kAXErrorAPIDisabled = -25211;
inline constexpr AXError kAXErrorNoValue = -25212;
inline constexpr AXError kAXErrorParameterizedAttributeUnsupported = -25213;

// -25212 and -25205 mean "there is no such value"; every other non-zero code is a failure.
inline bool isAbsentError(AXError e) {
  return e == kAXErrorNoValue || e == kAXErrorAttributeUnsupported;
}

class ElementRef;

// A reference-counted handle to one user-interface object (or the system-wide element). Copies
// share the reference. Two handles may denote one object; operator== asks the backend.
class Element {
 public:
  Element() = default;
  explicit Element(std::shared_ptr<const ElementRef> ref) : ref_(std::move(ref)) {}

  bool valid() const { return ref_ != nullptr; }
  explicit operator bool() const { return valid(); }
  const ElementRef* ref() const { return ref_.get(); }

  friend bool operator==(const Element& a, const Element& b);
  std::size_t hash() const;

 private:
  std::shared_ptr<const ElementRef> ref_;
};

struct Number {
  double value = 0;
  bool operator==(const Number&) const = default;
};
struct Url {
  std::string text;
  bool operator==(const Url&) const = default;
};
// Location and length in UTF-16 code units.
struct Range {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const Range&) const = default;
};
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// Opaque to callers: only the backend that produced a marker can interpret it.
struct TextMarker {
  std::string data;
  bool operator==(const TextMarker&) const = default;
};
struct TextMarkerRange {
  TextMarker start, end;
  bool operator==(const TextMarkerRange&) const = default;
};

class Value;
using List = std::vector<Value>;

// Text values are UTF-8, except that text cut from the platform's UTF-16 by a range read in the
// middle of a surrogate pair keeps the orphaned half as a generalised UTF-8 sequence (toWtf8 in
// orvix/common/text.h); readers that pass such text on clean it first.
//
// One attribute value: text, number, boolean, element, list, URL, range, point, size, text marker
// or text marker range. A default-constructed value is "nothing" (what a failed read leaves).
class Value {
 public:
  using Storage = std::variant<std::monostate, std::string, Number, bool, Element, List, Url, Range,
                               Point, Size, TextMarker, TextMarkerRange>;

  Value() = default;
  template <typename T>
  requires std::is_constructible_v<Storage, T&&> &&
      (!std::is_same_v<std::decay_t<T>, Value>)Value(T&& v)
      : storage_(std::forward<T>(v)) {}                     // NOLINT(google-explicit-constructor)
  Value(const char* text) : storage_(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  bool empty() const { return std::holds_alternative<std::monostate>(storage_); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  // Pointer to the held value when it is of kind T, else nullptr.
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&storage_);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&storage_);
  }
  const Storage& storage() const { return storage_; }

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

// One attribute's answer in a batched read: its code and, on success, its value.
struct AttributeAnswer {
  AXError error = kAXErrorSuccess;
  Value value;
};

// The backend side of an element handle. Each backend derives its own.
class ElementRef {
 public:
  virtual ~ElementRef() = default;
  virtual AXError copyAttributeValue(std::string_view attribute, Value& out) const = 0;
  // Several attributes of this element at once, one answer per attribute in order. A backend
  // that can fetch them in one round trip overrides this; the default reads them one by one.
  // With `stopOnError` the first failing attribute (absent ones included) ends the call with its
  // code and no answers.
  virtual AXError copyMultipleAttributeValues(const std::vector<std::string_view>& attributes,
                                              bool stopOnError,
                                              std::vector<AttributeAnswer>& out) const;
  virtual AXError copyAttributeNames(std::vector<std::string>& out) const = 0;
  virtual AXError copyParameterizedAttributeValue(std::string_view attribute,
                                                  const Value& parameter, Value& out) const = 0;
  // Backends that cannot list parameterized attributes keep this default.
  virtual AXError copyParameterizedAttributeNames(std::vector<std::string>& out) const {
    out.clear();
    return kAXErrorNotImplemented;
  }
  virtual AXError setAttributeValue(std::string_view attribute, const Value& value) const = 0;
  virtual AXError getPid(pid_t& out) const = 0;
  virtual AXError setMessagingTimeout(float seconds) const = 0;
  virtual bool equals(const ElementRef& other) const = 0;
  virtual std::size_t hash() const = 0;
};

// Free functions named after the platform calls they stand for. An invalid (empty) element
// answers kAXErrorIllegalArgument.
AXError copyAttributeValue(const Element& element, std::string_view attribute, Value& out);
// AXUIElementCopyMultipleAttributeValues: see ElementRef::copyMultipleAttributeValues. Without
// `stopOnError` the call succeeds on a valid element and each answer carries its own code.
AXError copyMultipleAttributeValues(const Element& element,
                                    const std::vector<std::string_view>& attributes,
                                    bool stopOnError, std::vector<AttributeAnswer>& out);
AXError copyAttributeNames(const Element& element, std::vector<std::string>& out);
AXError copyParameterizedAttributeValue(const Element& element, std::string_view attribute,
                                        const Value& parameter, Value& out);
AXError copyParameterizedAttributeNames(const Element& element, std::vector<std::string>& out);
AXError setAttributeValue(const Element& element, std::string_view attribute, const Value& value);
AXError getPid(const Element& element, pid_t& out);
// Later calls on this element give up after `seconds`; 0 restores the global default. On the
// system-wide element it sets the default for every element.
AXError setMessagingTimeout(const Element& element, float seconds);

inline constexpr std::string_view kAXValueChangedNotification = "AXValueChanged";
inline constexpr std::string_view kAXSelectedTextChangedNotification = "AXSelectedTextChanged";
inline constexpr std::string_view kAXFocusedUIElementChangedNotification =
    "AXFocusedUIElementChanged";

// Receives (element, notification name). It runs on the thread that services the observer's run
// loop source (see Observer::attach).
using ObserverCallback = std::function<void(const Element&, const std::string&)>;

// Watches one application for notifications. The owner attaches it to a run loop, whose thread
// then runs the callback once per notification.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual AXError addNotification(const Element& element, std::string_view notification) = 0;
  virtual AXError removeNotification(const Element& element, std::string_view notification) = 0;
  // `post` hands a task to the run loop that holds this observer's source; the observer uses it
  // to deliver callbacks on that loop's thread. Passing an empty function detaches.
  virtual void attach(std::function<void(std::function<void()>)> post) = 0;
};

// Process-wide entry points of the accessibility API.
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool isProcessTrusted() = 0;
  virtual Element createApplication(pid_t pid) = 0;
  virtual Element createSystemWide() = 0;
  virtual AXError createObserver(pid_t pid, ObserverCallback callback,
                                 std::unique_ptr<Observer>& out) = 0;
  // A read pass: one walk over the trees (one poll). Between begin and end, reads made on the
  // calling thread may be answered from what the pass already fetched of the same element, so a
  // node read by several readers costs one round trip; the next pass sees the trees as they are
  // then. Backends whose reads are cheap ignore it. Passes nest; use ReadPass.
  virtual void beginReadPass() {}
  virtual void endReadPass() {}
};

// Scope of a read pass on the calling thread.
class ReadPass {
 public:
  explicit ReadPass(Accessibility& accessibility) : accessibility_(accessibility) {
    accessibility_.beginReadPass();
  }
  ~ReadPass() { accessibility_.endReadPass(); }
  ReadPass(const ReadPass&) = delete;
  ReadPass& operator=(const ReadPass&) = delete;

 private:
  Accessibility& accessibility_;
};

}  // namespace orvix::ax

template <>
struct std::hash<orvix::ax::Element> {
  std::size_t operator()(const orvix::ax::Element& e) const { return e.hash(); }
};
