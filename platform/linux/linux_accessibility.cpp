#include "linux/linux_accessibility.h"

namespace orvix::linuxbackend {

namespace {

// Every call answers "API disabled", as the platform does for an untrusted process.
class DisabledElement final : public ax::ElementRef {
 public:
  explicit DisabledElement(pid_t pid) : pid_(pid) {}
  ax::AXError copyAttributeValue(std::string_view, ax::Value&) const override { return kDisabled; }
  ax::AXError copyAttributeNames(std::vector<std::string>&) const override { return kDisabled; }
  ax::AXError copyParameterizedAttributeValue(std::string_view, const ax::Value&,
                                              ax::Value&) const override {
    return kDisabled;
  }
  ax::AXError copyParameterizedAttributeNames(std::vector<std::string>&) const override {
    return kDisabled;
  }
  ax::AXError setAttributeValue(std::string_view, const ax::Value&) const override {
    return kDisabled;
  }
  ax::AXError getPid(pid_t& out) const override {
    out = pid_;
    return ax::kAXErrorSuccess;
  }
  ax::AXError setMessagingTimeout(float) const override { return ax::kAXErrorSuccess; }
  bool equals(const ax::ElementRef& other) const override {
    const auto* o = dynamic_cast<const DisabledElement*>(&other);
    return o && o->pid_ == pid_;
  }
  std::size_t hash() const override { return std::hash<pid_t>()(pid_); }

 private:
  static constexpr ax::AXError kDisabled = ax::kAXErrorAPIDisabled;
  pid_t pid_;
};

}  // namespace

ax::Element UntrustedAccessibility::createApplication(pid_t pid) {
  return ax::Element(std::make_shared<DisabledElement>(pid));
}

ax::Element UntrustedAccessibility::createSystemWide() {
  return ax::Element(std::make_shared<DisabledElement>(0));
}

ax::AXError UntrustedAccessibility::createObserver(pid_t, ax::ObserverCallback,
                                                   std::unique_ptr<ax::Observer>&) {
  return ax::kAXErrorAPIDisabled;
}

}  // namespace orvix::linuxbackend
