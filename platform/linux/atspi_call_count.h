// The AT-SPI backend's count of D-Bus calls, for the benchmarks and test tools that run on a real
// desktop: looked up in the module the platform layer loaded (it sits beside the platform
// library). 0 when the module is not loaded.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "orvix/platform/platform.h"

namespace orvix::linuxbackend {

inline std::uint64_t atspiCallCount() {
  using Count = std::uint64_t (*)();
  static Count count = []() -> Count {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&platform::accessibility), &info) || !info.dli_fname)
      return nullptr;
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "liborvix_accessibility_atspi.so";
    void* module = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (!module) return nullptr;
    return reinterpret_cast<Count>(dlsym(module, "orvix_atspi_call_count"));
  }();
  return count ? count() : 0;
}

}  // namespace orvix::linuxbackend
