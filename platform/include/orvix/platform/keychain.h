// Keychain items, modelled on the Security framework's item calls: a query names an item by its
// class and attributes, and each call answers an OSStatus. Only what the credential store needs
// is modelled: generic passwords with service, account, label and description, their data,
// return-data with match-limit-one, and the process-wide user-interaction switch.
//
// A macOS backend is a straight translation: each Query becomes the CFDictionary of the same
// keys, each call the Security function named beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvix::keychain {

using OSStatus = std::int32_t;

// Result codes (SecBase.h, MacErrors.h).
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus ioErr = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecInternalComponent = -2070;
inline constexpr OSStatus errSecInvalidOwnerEdit = -25244;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecNoDefaultKeychain = -25307;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecInteractionRequired = -25315;

// kSecClass values.
enum class ItemClass { GenericPassword };

// kSecMatchLimit: absent (the call's default), kSecMatchLimitOne or kSecMatchLimitAll.
enum class MatchLimit { Default, One, All };

// One query or attribute dictionary; an absent field is a key the dictionary does not hold.
// Item data is raw bytes held in a std::string.
struct Query {
  ItemClass itemClass = ItemClass::GenericPassword;  // kSecClass
  std::optional<std::string> service;                // kSecAttrService
  std::optional<std::string> account;                // kSecAttrAccount
  std::optional<std::string> label;                  // kSecAttrLabel
  std::optional<std::string> description;            // kSecAttrDescription
  std::optional<std::string> valueData;              // kSecValueData
  bool returnData = false;                           // kSecReturnData
  MatchLimit matchLimit = MatchLimit::Default;       // kSecMatchLimit

  friend bool operator==(const Query&, const Query&) = default;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // SecItemCopyMatching. With `returnData` and MatchLimit::One, a success puts the first
  // matching item's data in `data` (when `data` is not null).
  virtual OSStatus itemCopyMatching(const Query& query, std::string* data) = 0;
  // SecItemUpdate: sets the attributes given in `attributesToUpdate` (label, description, data)
  // on every item the query matches.
  virtual OSStatus itemUpdate(const Query& query, const Query& attributesToUpdate) = 0;
  // SecItemAdd, asking for no result: adds an item with the given attributes and data.
  virtual OSStatus itemAdd(const Query& attributes) = 0;
  // SecItemDelete: removes every item the query matches.
  virtual OSStatus itemDelete(const Query& query) = 0;
  // SecKeychainSetUserInteractionAllowed: whether keychain calls may show dialogs.
  virtual OSStatus setUserInteractionAllowed(bool allowed) = 0;
  // SecCopyErrorMessageString: a readable text for a status; none when there is no text.
  virtual std::optional<std::string> copyErrorMessageString(OSStatus status) = 0;
};

}  // namespace orvix::keychain
