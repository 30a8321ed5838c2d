// The power registry on Linux, reduced to the lid: the root power domain entry always exists and
// its AppleClamshellState is read from the ACPI lid button (/proc/acpi/button/lid/*/state,
// "open" or "closed"), else from an input device with a lid switch (EVIOCGSW on
// /dev/input/event*, when readable). Without either the property is absent, which callers read
// as an open lid. No other entry exists.
#pragma once

#include <string>

#include "orvix/platform/power_registry.h"

namespace orvix::linuxbackend {

class LinuxPowerRegistry : public power::PowerRegistry {
 public:
  // The folders are parameters so that tests can point them at a made-up tree.
  explicit LinuxPowerRegistry(std::string acpiLidDir = "/proc/acpi/button/lid",
                              std::string inputDir = "/dev/input");

  power::RegistryAnswer readProperty(std::string_view entryPath, std::string_view name) override;

 private:
  const std::string acpiLidDir_;
  const std::string inputDir_;
};

}  // namespace orvix::linuxbackend
