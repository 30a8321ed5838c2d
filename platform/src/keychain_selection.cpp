// Selection of the keychain backend. It is built into the orvix_platform_keychain library with the
// Secret Service backend, not into orvix_platform, so that GLib and libsecret are loaded only by
// processes that use the keychain.
#include "linux/secret_service_keychain.h"
#include "orvix/platform/platform.h"

namespace orvix::platform {

keychain::Keychain& keychain() {
  if (auto* sim = simKeychain()) return *sim;
  static auto* native = new linuxbackend::SecretServiceKeychain();
  return *native;
}

}  // namespace orvix::platform
