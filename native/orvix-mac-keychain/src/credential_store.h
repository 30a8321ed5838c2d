// The credential store: the desktop sign-in token and the local data-encryption key, each one
// generic-password item of the keychain. LoadItem, SaveItem and DeleteItem take the item's spec;
// every keychain call they make runs with user interaction switched off, and the switch is back on
// when they return or throw.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvix/platform/keychain.h"

namespace orvix::credentials {

// The product's reverse-DNS identifier, the prefix of both service names.
inline constexpr std::string_view kProductIdentifier = "com.orvix.desktop";

// One stored secret: where it lives in the keychain and how error messages name it.
struct ItemSpec {
  std::string service;
  std::string account;
  std::string label;
  std::string description;
  std::string noun;
};

const ItemSpec& TokenSpec();
const ItemSpec& DataKeySpec();

// The query every operation starts from: class, service and account.
keychain::Query BaseQuery(const ItemSpec& spec);

// A keychain failure, carrying the status error's message.
class StatusError : public std::runtime_error {
 public:
  StatusError(std::string message, keychain::OSStatus status)
      : std::runtime_error(std::move(message)), status_(status) {}
  keychain::OSStatus status() const { return status_; }

 private:
  keychain::OSStatus status_;
};

// Statuses of an item that exists but cannot be read without a dialog.
bool IsStale(keychain::OSStatus status);

class CredentialStore {
 public:
  explicit CredentialStore(keychain::Keychain& keychain) : keychain_(keychain) {}

  // The stored text; none when there is no item, its data is empty or not UTF-8, or the item was
  // stale (it is then deleted). Throws StatusError for any other failure.
  std::optional<std::string> LoadItem(const ItemSpec& spec);
  // Replaces the item's data, label and description, or adds the item. A stale item is deleted
  // first. Throws StatusError on failure.
  void SaveItem(const ItemSpec& spec, std::string_view value);
  // Removes the item; a missing or stale one counts as removed. Throws StatusError otherwise.
  void DeleteItem(const ItemSpec& spec);

  // "mac-keychain: <noun> <operation> failed (OSStatus <status>)" and, when the keychain has a
  // text for the status, ": <text>".
  std::string StatusMessage(const ItemSpec& spec, std::string_view operation,
                            keychain::OSStatus status);

 private:
  [[noreturn]] void ThrowStatus(const ItemSpec& spec, std::string_view operation,
                                keychain::OSStatus status);

  keychain::Keychain& keychain_;
};

}  // namespace orvix::credentials
