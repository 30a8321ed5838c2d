// Stored item data is outside input: any Secret Service client can write any bytes into the
// item. LoadItem must answer them as text exactly when they are well-formed UTF-8 (and not
// empty), and null otherwise; the UTF-8 round trip of the text helpers is the reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "credential_store.h"
#include "orvix/common/text.h"
#include "sim/sim_keychain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvix;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  sim::SimKeychain keychain;
  credentials::CredentialStore store(keychain);
  keychain::Query item = credentials::BaseQuery(credentials::TokenSpec());
  item.valueData = bytes;
  if (keychain.itemAdd(item) != keychain::errSecSuccess) std::abort();

  const auto loaded = store.LoadItem(credentials::TokenSpec());
  const bool wellFormed = toUtf8(toUtf16(bytes)) == bytes;
  if (orvix::isValidUtf8(bytes) != wellFormed) std::abort();
  if (bytes.empty() || !wellFormed) {
    if (loaded) std::abort();
  } else if (!loaded || *loaded != bytes) {
    std::abort();
  }
  return 0;
}
