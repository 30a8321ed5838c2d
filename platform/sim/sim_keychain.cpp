#include "sim/sim_keychain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "orvix/common/base64.h"

namespace orvix::sim {

using keychain::OSStatus;
using keychain::Query;

namespace {

constexpr std::string_view kCalls[] = {"copyMatching", "update", "add", "delete"};

bool knownCall(std::string_view name) {
  for (auto call : kCalls)
    if (call == name) return true;
  return false;
}

// Texts of the stand-in's own for the codes the credential store meets.
std::optional<std::string> defaultMessage(OSStatus status) {
  switch (status) {
    case keychain::ioErr:
      return "an input or output error occurred";
    case keychain::errSecParam:
      return "a parameter was not valid";
    case keychain::errSecInternalComponent:
      return "an internal component failed";
    case keychain::errSecInvalidOwnerEdit:
      return "the item's owner cannot be changed";
    case keychain::errSecNotAvailable:
      return "no keychain is available";
    case keychain::errSecAuthFailed:
      return "the passphrase was not correct";
    case keychain::errSecDuplicateItem:
      return "the item already exists in the keychain";
    case keychain::errSecItemNotFound:
      return "the item could not be found in the keychain";
    case keychain::errSecNoDefaultKeychain:
      return "there is no default keychain";
    case keychain::errSecInteractionNotAllowed:
      return "user interaction is not allowed";
    case keychain::errSecInteractionRequired:
      return "user interaction is required";
    default:
      return std::nullopt;
  }
}

bool matches(const SimKeychain::Item& item, const Query& query) {
  return (!query.service || *query.service == item.service) &&
         (!query.account || *query.account == item.account);
}

// Reads a call -> status object into `into`; entries of the wrong shape become warnings.
void readStatuses(const nlohmann::json& j, const std::string& where,
                  std::map<std::string, OSStatus, std::less<>>& into,
                  std::vector<std::string>& warnings) {
  if (!j.is_object()) {
    warnings.push_back(where + ": expected an object of call names and codes");
    return;
  }
  for (const auto& [call, code] : j.items()) {
    if (!knownCall(call)) {
      warnings.push_back(where + ": unknown call '" + call + "'; skipped");
    } else if (!code.is_number_integer()) {
      warnings.push_back(where + "." + call + ": the status must be an integer; skipped");
    } else {
      into[call] = code.get<OSStatus>();
    }
  }
}

std::optional<SimKeychain::Item> parseItem(const nlohmann::json& j, const std::string& where,
                                           std::vector<std::string>& warnings) {
  if (!j.is_object() || !j.contains("service") || !j["service"].is_string() ||
      !j.contains("account") || !j["account"].is_string()) {
    warnings.push_back(where + ": an item needs \"service\" and \"account\" strings; skipped");
    return std::nullopt;
  }
  SimKeychain::Item item;
  item.service = j["service"].get<std::string>();
  item.account = j["account"].get<std::string>();
  if (j.contains("data") && j["data"].is_string()) {
    item.data = j["data"].get<std::string>();
  } else if (j.contains("base64") && j["base64"].is_string()) {
    auto bytes = base64Decode(j["base64"].get<std::string>());
    if (!bytes) {
      warnings.push_back(where + ": base64 is not valid; skipped");
      return std::nullopt;
    }
    item.data.assign(bytes->begin(), bytes->end());
  }
  for (const char* key : {"label", "description"}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) {
      warnings.push_back(where + "." + key + ": must be a string; ignored");
      continue;
    }
    (std::string_view(key) == "label" ? item.label : item.description) = j[key].get<std::string>();
  }
  if (j.contains("status")) readStatuses(j["status"], where + ".status", item.forced, warnings);
  return item;
}

void appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

std::vector<std::string> SimKeychain::load(const nlohmann::json& section,
                                           const std::string& baseDir) {
  std::vector<std::string> warnings;
  if (section.is_null()) return warnings;
  if (!section.is_object()) {
    warnings.push_back("keychain: expected an object; ignored");
    return warnings;
  }
  std::vector<Item> items;
  bool replaceItems = false;
  if (section.contains("items")) {
    if (!section["items"].is_array()) {
      warnings.push_back("keychain: items must be a list; items left as they were");
    } else {
      replaceItems = true;
      for (std::size_t i = 0; i < section["items"].size(); ++i) {
        auto item =
            parseItem(section["items"][i], "keychain items[" + std::to_string(i) + "]", warnings);
        if (item) items.push_back(std::move(*item));
      }
    }
  }
  std::map<std::string, OSStatus, std::less<>> forced;
  if (section.contains("status"))
    readStatuses(section["status"], "keychain.status", forced, warnings);
  std::map<OSStatus, std::string> messages;
  if (section.contains("messages")) {
    if (!section["messages"].is_object()) {
      warnings.push_back("keychain.messages: expected an object of codes and texts");
    } else {
      for (const auto& [code, text] : section["messages"].items()) {
        char* end = nullptr;
        long value = std::strtol(code.c_str(), &end, 10);
        if (code.empty() || *end != '\0' || !text.is_string()) {
          warnings.push_back("keychain.messages: '" + code + "' needs a decimal code and a text");
          continue;
        }
        messages[static_cast<OSStatus>(value)] = text.get<std::string>();
      }
    }
  }
  std::string logPath;
  if (section.contains("log") && section["log"].is_string()) {
    logPath = section["log"].get<std::string>();
    if (!logPath.empty() && logPath[0] != '/' && !baseDir.empty())
      logPath = baseDir + "/" + logPath;
  }

  std::lock_guard lock(mutex_);
  if (replaceItems) items_ = std::move(items);
  forced_ = std::move(forced);
  messages_ = std::move(messages);
  logPath_ = std::move(logPath);
  return warnings;
}

std::optional<OSStatus> SimKeychain::forcedStatus(std::string_view call, const Query& query) const {
  if (auto it = forced_.find(call); it != forced_.end()) return it->second;
  for (const auto& item : items_) {
    if (!matches(item, query)) continue;
    if (auto it = item.forced.find(call); it != item.forced.end()) return it->second;
    break;
  }
  return std::nullopt;
}

OSStatus SimKeychain::record(std::string call, const Query& query, OSStatus status) {
  Call entry{std::move(call),     query.service, query.account,
             interactionAllowed_, std::nullopt,  status};
  if (!logPath_.empty()) {
    nlohmann::json line{
        {"call", entry.call}, {"interactionAllowed", entry.interactionAllowed}, {"status", status}};
    if (entry.service) line["service"] = *entry.service;
    if (entry.account) line["account"] = *entry.account;
    appendLine(logPath_, line.dump() + "\n");
  }
  calls_.push_back(std::move(entry));
  return status;
}

OSStatus SimKeychain::itemCopyMatching(const Query& query, std::string* data) {
  std::lock_guard lock(mutex_);
  if (auto forced = forcedStatus("copyMatching", query))
    return record("copyMatching", query, *forced);
  for (const auto& item : items_) {
    if (!matches(item, query)) continue;
    if (data && query.returnData) *data = item.data;
    return record("copyMatching", query, keychain::errSecSuccess);
  }
  return record("copyMatching", query, keychain::errSecItemNotFound);
}

OSStatus SimKeychain::itemUpdate(const Query& query, const Query& attributesToUpdate) {
  std::lock_guard lock(mutex_);
  if (auto forced = forcedStatus("update", query)) return record("update", query, *forced);
  bool found = false;
  for (auto& item : items_) {
    if (!matches(item, query)) continue;
    found = true;
    if (attributesToUpdate.valueData) item.data = *attributesToUpdate.valueData;
    if (attributesToUpdate.label) item.label = attributesToUpdate.label;
    if (attributesToUpdate.description) item.description = attributesToUpdate.description;
  }
  return record("update", query, found ? keychain::errSecSuccess : keychain::errSecItemNotFound);
}

OSStatus SimKeychain::itemAdd(const Query& attributes) {
  std::lock_guard lock(mutex_);
  if (auto forced = forcedStatus("add", attributes)) return record("add", attributes, *forced);
  if (!attributes.service || !attributes.account)
    return record("add", attributes, keychain::errSecParam);
  for (const auto& item : items_)
    if (matches(item, attributes)) return record("add", attributes, keychain::errSecDuplicateItem);
  Item item;
  item.service = *attributes.service;
  item.account = *attributes.account;
  item.data = attributes.valueData.value_or("");
  item.label = attributes.label;
  item.description = attributes.description;
  items_.push_back(std::move(item));
  return record("add", attributes, keychain::errSecSuccess);
}

OSStatus SimKeychain::itemDelete(const Query& query) {
  std::lock_guard lock(mutex_);
  if (auto forced = forcedStatus("delete", query)) return record("delete", query, *forced);
  const auto before = items_.size();
  std::erase_if(items_, [&](const Item& item) { return matches(item, query); });
  return record("delete", query,
                items_.size() < before ? keychain::errSecSuccess : keychain::errSecItemNotFound);
}

OSStatus SimKeychain::setUserInteractionAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  interactionAllowed_ = allowed;
  Call entry{"setUserInteractionAllowed", std::nullopt, std::nullopt, allowed, allowed,
             keychain::errSecSuccess};
  if (!logPath_.empty()) {
    nlohmann::json line{{"call", entry.call}, {"allowed", allowed}};
    appendLine(logPath_, line.dump() + "\n");
  }
  calls_.push_back(std::move(entry));
  return keychain::errSecSuccess;
}

std::optional<std::string> SimKeychain::copyErrorMessageString(OSStatus status) {
  std::lock_guard lock(mutex_);
  if (auto it = messages_.find(status); it != messages_.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  return defaultMessage(status);
}

std::vector<SimKeychain::Item> SimKeychain::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<SimKeychain::Call> SimKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool SimKeychain::interactionAllowed() const {
  std::lock_guard lock(mutex_);
  return interactionAllowed_;
}

}  // namespace orvix::sim
