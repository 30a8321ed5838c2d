// The keychain of the stand-in desktop: generic-password items in memory, seeded from the
// "keychain" section of the desktop file (format in README.md beside this file), with statuses a
// test can force per call or per item so that every outcome the credential store must survive
// (stale items, failing deletes, a missing store) can be reproduced. Every call is recorded with
// the state of the user-interaction switch at that moment; item data is never recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/keychain.h"

namespace orvix::sim {

class SimKeychain final : public keychain::Keychain {
 public:
  struct Item {
    std::string service;
    std::string account;
    std::string data;
    std::optional<std::string> label;
    std::optional<std::string> description;
    // Call name ("copyMatching", "update", "add", "delete") -> the status a call that matches
    // this item answers, without doing anything.
    std::map<std::string, keychain::OSStatus, std::less<>> forced;
  };

  // One recorded call. `call` is "copyMatching", "update", "add", "delete" or
  // "setUserInteractionAllowed" (with `allowed`); `interactionAllowed` is the switch when the
  // call was made.
  struct Call {
    std::string call;
    std::optional<std::string> service;
    std::optional<std::string> account;
    bool interactionAllowed = true;
    std::optional<bool> allowed;
    keychain::OSStatus status = keychain::errSecSuccess;
  };

  // Takes the "keychain" section of a desktop version (null or absent: nothing changes). Its
  // "items", when given, replace the stored items; its "status", "messages" and "log" replace
  // the previous ones. `baseDir` resolves a relative log path. Returns the warnings.
  std::vector<std::string> load(const nlohmann::json& section, const std::string& baseDir);

  keychain::OSStatus itemCopyMatching(const keychain::Query& query, std::string* data) override;
  keychain::OSStatus itemUpdate(const keychain::Query& query,
                                const keychain::Query& attributesToUpdate) override;
  keychain::OSStatus itemAdd(const keychain::Query& attributes) override;
  keychain::OSStatus itemDelete(const keychain::Query& query) override;
  keychain::OSStatus setUserInteractionAllowed(bool allowed) override;
  std::optional<std::string> copyErrorMessageString(keychain::OSStatus status) override;

  // For tests.
  std::vector<Item> items() const;
  std::vector<Call> calls() const;
  bool interactionAllowed() const;

 private:
  // The status forced on `call` by the section or by the first item the query matches; none
  // when the call should run normally. Called with the lock held.
  std::optional<keychain::OSStatus> forcedStatus(std::string_view call,
                                                 const keychain::Query& query) const;
  keychain::OSStatus record(std::string call, const keychain::Query& query,
                            keychain::OSStatus status);

  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::map<std::string, keychain::OSStatus, std::less<>> forced_;
  std::map<keychain::OSStatus, std::string> messages_;
  std::string logPath_;
  bool interactionAllowed_ = true;
  std::vector<Call> calls_;
};

}  // namespace orvix::sim
