// Keychain items in the Secret Service (gnome-keyring, KWallet, ... on the D-Bus session bus),
// through GDBus and libsecret (which negotiates the encrypted session and encodes secrets).
//
// A generic password is an item whose attributes are "service", "account" and "description"
// (when given) and whose label is the item's label. The backend never shows a prompt: it opens
// the service without loading collections, searches without unlocking, reads and changes only
// items of unlocked collections, and dismisses any prompt the service hands back. Every call has
// a budget of kBudgetMs. Status mapping and details: platform/linux/README.md ("Secret
// Service keychain").
//
// This backend lives in its own static library (orvix_platform_keychain), so that only processes
// that use the keychain load GLib and libsecret.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvix/platform/keychain.h"

namespace orvix::linuxbackend {

class SecretServiceKeychain final : public keychain::Keychain {
 public:
  static constexpr int kBudgetMs = 3000;

  // Nothing connects before the first call. The session bus is found the usual way
  // (DBUS_SESSION_BUS_ADDRESS); the backend uses the process's session-bus connection (which
  // libsecret shares), switches off GLib's ending of the process when that bus goes away, and
  // connects again on the next call after that.
  SecretServiceKeychain();
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  keychain::OSStatus itemCopyMatching(const keychain::Query& query, std::string* data) override;
  keychain::OSStatus itemUpdate(const keychain::Query& query,
                                const keychain::Query& attributesToUpdate) override;
  keychain::OSStatus itemAdd(const keychain::Query& attributes) override;
  keychain::OSStatus itemDelete(const keychain::Query& query) override;
  // Recorded only: the backend never prompts, whatever the switch says.
  keychain::OSStatus setUserInteractionAllowed(bool allowed) override;
  // A fixed text per status; when the last failed call answered the same status, the service's
  // own explanation follows in parentheses.
  std::optional<std::string> copyErrorMessageString(keychain::OSStatus status) override;

  struct State;

 private:
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace orvix::linuxbackend
