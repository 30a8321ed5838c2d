// What /proc and the X server give about a process (command lines, environments, WM_CLASS
// values), parsed and mapped to an application identity.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linux/app_identity.h"
#include "orvix/common/text.h"

using namespace orvix::linuxbackend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fields = splitNulSeparated(input);
  // The first half as this process's environment, the second as its parent's.
  const std::vector<std::string> environment(fields.begin(), fields.begin() + fields.size() / 2);
  const std::vector<std::string> parent(fields.begin() + fields.size() / 2, fields.end());
  ProcessFacts facts;
  facts.desktopEntry = desktopEntryFromEnvironment(environment, 4242, parent);
  splitWmClass(input, facts.wmInstance, facts.wmClass);
  if (!fields.empty()) {
    facts.executable = fields.front();
    facts.arguments.assign(fields.begin() + 1, fields.end());
  }
  (void)isHelperProcess(facts.arguments);
  const AppIdentity identity = applicationIdentity(facts);
  // A known application's identifier never comes from the input.
  if (knownApplication(facts) && identity.bundleId.find("com.") != 0) __builtin_trap();
  // Identities are text.
  if (!orvix::isValidUtf8(identity.bundleId) || !orvix::isValidUtf8(identity.name))
    __builtin_trap();
  return 0;
}
