#include "orvix/platform/accessibility.h"

#include "orvix/platform/workspace.h"

namespace orvix::ax {

bool operator==(const Element& a, const Element& b) {
  if (a.ref_ == b.ref_) return true;
  if (!a.ref_ || !b.ref_) return false;
  return a.ref_->equals(*b.ref_);
}

std::size_t Element::hash() const {
  return ref_ ? ref_->hash() : 0;
}

AXError copyAttributeValue(const Element& element, std::string_view attribute, Value& out) {
  out = Value();
  if (!element) return kAXErrorIllegalArgument;
  return element.ref()->copyAttributeValue(attribute, out);
}

AXError ElementRef::copyMultipleAttributeValues(const std::vector<std::string_view>& attributes,
                                                bool stopOnError,
                                                std::vector<AttributeAnswer>& out) const {
  out.assign(attributes.size(), {});
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    out[i].error = copyAttributeValue(attributes[i], out[i].value);
    if (stopOnError && out[i].error != kAXErrorSuccess) {
      const AXError error = out[i].error;
      out.clear();
      return error;
    }
  }
  return kAXErrorSuccess;
}

AXError copyMultipleAttributeValues(const Element& element,
                                    const std::vector<std::string_view>& attributes,
                                    bool stopOnError, std::vector<AttributeAnswer>& out) {
  out.clear();
  if (!element) return kAXErrorIllegalArgument;
  return element.ref()->copyMultipleAttributeValues(attributes, stopOnError, out);
}

AXError copyAttributeNames(const Element& element, std::vector<std::string>& out) {
  out.clear();
  if (!element) return kAXErrorIllegalArgument;
  return element.ref()->copyAttributeNames(out);
}

AXError copyParameterizedAttributeValue(const Element& element, std::string_view attribute,
                                        const Value& parameter, Value& out) {
  out = Value();
  if (!element) return kAXErrorIllegalArgument;
  return element.ref()->copyParameterizedAttributeValue(attribute, parameter, out);
}

AXError copyParameterizedAttributeNames(const Element& element, std::vector<std::string>& out) {
  out.clear();
  if (!element) return kAXErrorIllegalArgument;
  return element.ref()->copyParameterizedAttributeNames(out);
}

AXError setAttributeValue(const Element& element, std::string_view attribute, const Value& value) {
  if (!element) return kAXErrorIllegalArgument;
  return element.ref()->setAttributeValue(attribute, value);
}

AXError getPid(const Element& element, pid_t& out) {
  out = 0;
  if (!element) return kAXErrorIllegalArgument;
  return element.ref()->getPid(out);
}

AXError setMessagingTimeout(const Element& element, float seconds) {
  if (!element || seconds < 0) return kAXErrorIllegalArgument;
  return element.ref()->setMessagingTimeout(seconds);
}

}  // namespace orvix::ax

namespace orvix::ws {

std::vector<RunningApplication> Workspace::applicationsWithBundleId(const std::string& bundleId) {
  std::vector<RunningApplication> out;
  for (auto& app : runningApplications()) {
    if (app.bundleId == bundleId) out.push_back(std::move(app));
  }
  return out;
}

std::optional<RunningApplication> Workspace::applicationWithPid(pid_t pid) {
  for (auto& app : runningApplications()) {
    if (app.pid == pid) return std::move(app);
  }
  return std::nullopt;
}

}  // namespace orvix::ws
