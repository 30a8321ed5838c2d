#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvix/platform/power_registry.h"
#include "sim/sim_desktop.h"
#include "sim/sim_power_registry.h"

namespace orvix::power {
namespace {

using nlohmann::json;

TEST(SimPowerRegistry, RootDomainEntryFromTheSection) {
  sim::SimDesktop desktop;
  auto& registry = desktop.powerRegistry();
  const auto read = [&](const char* name, const char* path = kRootDomainPath) {
    return registry.readProperty(path, name);
  };

  desktop.load({{"powerRegistry",
                 {{kClamshellStateProperty, true}, {"Count", 3}, {"Kind", "lid"}, {"Bad", 1.5}}}});
  EXPECT_TRUE(read(kClamshellStateProperty).entryExists);
  EXPECT_EQ(read(kClamshellStateProperty).value, RegistryValue{true});
  EXPECT_EQ(read("Count").value, RegistryValue{std::int64_t{3}});
  EXPECT_EQ(read("Kind").value, RegistryValue{std::string("lid")});
  EXPECT_FALSE(read("Bad").value.has_value());  // skipped with a warning
  EXPECT_FALSE(read(kClamshellStateProperty, "IOService:/Other").entryExists);

  desktop.load(json::object());  // no section: the entry, without properties
  EXPECT_TRUE(read(kClamshellStateProperty).entryExists);
  EXPECT_FALSE(read(kClamshellStateProperty).value.has_value());

  desktop.load({{"powerRegistry", nullptr}});
  EXPECT_FALSE(read(kClamshellStateProperty).entryExists);
  EXPECT_FALSE(read(kClamshellStateProperty).value.has_value());

  sim::SimPowerRegistry direct;
  EXPECT_EQ(direct.load(json::array()).size(), 1u);
  EXPECT_FALSE(direct.readProperty(kRootDomainPath, kClamshellStateProperty).entryExists);
}

}  // namespace
}  // namespace orvix::power
