#include "orvix/platform/platform.h"

#include <cstdlib>

#include "linux/linux_accessibility.h"
#include "linux/linux_audio.h"
#include "linux/linux_workspace.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_audio.h"
#include "sim/sim_desktop.h"
#include "sim/sim_workspace.h"

namespace orvix::platform {

namespace {

// The stand-in desktop, when the environment selects one. Created once and never destroyed, so
// that a thread still reading during process exit never sees it torn down.
sim::SimDesktop* simDesktop() {
  static sim::SimDesktop* desktop = []() -> sim::SimDesktop* {
    const char* path = std::getenv(kSimDesktopVariable);
    if (!path || !*path) return nullptr;
    return new sim::SimDesktop(path);
  }();
  return desktop;
}

}  // namespace

ax::Accessibility& accessibility() {
  if (auto* desktop = simDesktop()) return desktop->accessibility();
  static auto* native = new linuxbackend::UntrustedAccessibility();
  return *native;
}

ws::Workspace& workspace() {
  if (auto* desktop = simDesktop()) return desktop->workspace();
  static auto* native = new linuxbackend::ProcWorkspace();
  return *native;
}

audio::AudioHardware& audioHardware() {
  if (auto* desktop = simDesktop()) return desktop->audio();
  static auto* native = new linuxbackend::UnavailableAudioHardware();
  return *native;
}

}  // namespace orvix::platform
