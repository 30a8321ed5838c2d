#include "credential_store.h"

#include "orvix/common/text.h"

namespace orvix::credentials {

using keychain::OSStatus;

namespace {

// Switches user interaction off for the life of the guard and on again on every way out.
class InteractionGuard {
 public:
  explicit InteractionGuard(keychain::Keychain& keychain) : keychain_(keychain) {
    keychain_.setUserInteractionAllowed(false);
  }
  ~InteractionGuard() { keychain_.setUserInteractionAllowed(true); }
  InteractionGuard(const InteractionGuard&) = delete;
  InteractionGuard& operator=(const InteractionGuard&) = delete;

 private:
  keychain::Keychain& keychain_;
};

ItemSpec MakeSpec(std::string_view suffix, std::string account, std::string label,
                  std::string description, std::string noun) {
  return {std::string(kProductIdentifier) + std::string(suffix), std::move(account),
          std::move(label), std::move(description), std::move(noun)};
}

// The base query asking for the first match's data.
keychain::Query DataQuery(const ItemSpec& spec) {
  keychain::Query query = BaseQuery(spec);
  query.returnData = true;
  query.matchLimit = keychain::MatchLimit::One;
  return query;
}

}  // namespace

const ItemSpec& TokenSpec() {
  static const ItemSpec spec =
      MakeSpec(".auth", "current", "Orvix Auth Token", "Orvix desktop bearer token", "token");
  return spec;
}

const ItemSpec& DataKeySpec() {
  static const ItemSpec spec = MakeSpec(".data-key", "device", "Orvix Data Key",
                                        "Orvix desktop local data encryption key", "data key");
  return spec;
}

keychain::Query BaseQuery(const ItemSpec& spec) {
  keychain::Query query;
  query.itemClass = keychain::ItemClass::GenericPassword;
  query.service = spec.service;
  query.account = spec.account;
  return query;
}

bool IsStale(OSStatus status) {
  return status == keychain::errSecInteractionNotAllowed || status == keychain::errSecAuthFailed ||
         status == keychain::errSecInvalidOwnerEdit;
}

std::string CredentialStore::StatusMessage(const ItemSpec& spec, std::string_view operation,
                                           OSStatus status) {
  std::string message = "mac-keychain: " + spec.noun + " " + std::string(operation) +
                        " failed (OSStatus " + std::to_string(status) + ")";
  if (auto text = keychain_.copyErrorMessageString(status); text && !text->empty())
    message += ": " + *text;
  return message;
}

void CredentialStore::ThrowStatus(const ItemSpec& spec, std::string_view operation,
                                  OSStatus status) {
  throw StatusError(StatusMessage(spec, operation, status), status);
}

std::optional<std::string> CredentialStore::LoadItem(const ItemSpec& spec) {
  InteractionGuard guard(keychain_);
  std::string data;
  const OSStatus status = keychain_.itemCopyMatching(DataQuery(spec), &data);
  if (status == keychain::errSecSuccess) {
    if (data.empty() || !isValidUtf8(data)) return std::nullopt;
    return data;
  }
  if (IsStale(status)) {
    keychain_.itemDelete(BaseQuery(spec));
    return std::nullopt;
  }
  if (status == keychain::errSecItemNotFound) return std::nullopt;
  ThrowStatus(spec, "load", status);
}

void CredentialStore::SaveItem(const ItemSpec& spec, std::string_view value) {
  InteractionGuard guard(keychain_);
  keychain::Query attributes;
  attributes.valueData = std::string(value);
  attributes.label = spec.label;
  attributes.description = spec.description;

  std::string discarded;
  const OSStatus probe = keychain_.itemCopyMatching(DataQuery(spec), &discarded);
  OSStatus status = probe;
  bool add = probe == keychain::errSecItemNotFound;
  if (probe == keychain::errSecSuccess) {
    status = keychain_.itemUpdate(BaseQuery(spec), attributes);
  } else if (IsStale(probe)) {
    const OSStatus deleted = keychain_.itemDelete(BaseQuery(spec));
    if (deleted != keychain::errSecSuccess)
      ThrowStatus(spec, "save (stale keychain item is not displaceable)", deleted);
    add = true;
  }
  if (add) {
    keychain::Query item = BaseQuery(spec);
    item.valueData = std::move(attributes.valueData);
    item.label = std::move(attributes.label);
    item.description = std::move(attributes.description);
    status = keychain_.itemAdd(item);
  }
  if (status != keychain::errSecSuccess) ThrowStatus(spec, "save", status);
}

void CredentialStore::DeleteItem(const ItemSpec& spec) {
  InteractionGuard guard(keychain_);
  const OSStatus status = keychain_.itemDelete(BaseQuery(spec));
  if (status == keychain::errSecSuccess || status == keychain::errSecItemNotFound ||
      IsStale(status))
    return;
  ThrowStatus(spec, "delete", status);
}

}  // namespace orvix::credentials
