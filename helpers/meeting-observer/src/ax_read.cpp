#include "ax_read.h"

namespace orvix::observer {

std::string axDomClassList(const Element& element) {
  ax::Value value;
  if (ax::copyAttributeValue(element, "AXDOMClassList", value) != ax::kAXErrorSuccess) return {};
  return axClassListFrom(value);
}

std::string axDomId(const Element& element) {
  return axString(element, "AXDOMIdentifier").value_or(std::string());
}

std::string axClassListFrom(const ax::Value& value) {
  const auto* list = value.as<ax::List>();
  if (!list) return {};
  std::string joined;
  for (const auto& item : *list) {
    const auto* name = item.as<std::string>();
    if (!name) return {};
    if (!joined.empty()) joined += ' ';
    joined += *name;
  }
  return joined;
}

std::vector<std::string_view> classTokens(std::string_view joined) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find(' ', start);
    if (end == std::string_view::npos) end = joined.size();
    if (end > start) tokens.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

bool hasClassToken(std::string_view joined, std::string_view token) {
  for (auto t : classTokens(joined)) {
    if (t == token) return true;
  }
  return false;
}

}  // namespace orvix::observer
