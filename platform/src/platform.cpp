#include "orvix/platform/platform.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "linux/linux_accessibility.h"
#include "linux/linux_capture_authorization.h"
#include "linux/linux_event_posting.h"
#include "linux/linux_pasteboard.h"
#include "linux/linux_power_registry.h"
#include "linux/linux_system_settings.h"
#include "linux/linux_workspace.h"
#include "linux/pulse_audio_hardware.h"
#include "linux/pulse_input_unit.h"
#include "linux/pulse_screen_capture.h"
#include "linux/x11_clipboard.h"
#include "linux/x11_event_posting.h"
#include "linux/x11_keyboard_tap.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_audio.h"
#include "sim/sim_audio_unit.h"
#include "sim/sim_capture_authorization.h"
#include "sim/sim_desktop.h"
#include "sim/sim_event_posting.h"
#include "sim/sim_keyboard.h"
#include "sim/sim_keychain.h"
#include "sim/sim_now_playing.h"
#include "sim/sim_pasteboard.h"
#include "sim/sim_power_registry.h"
#include "sim/sim_screen_capture.h"
#include "sim/sim_settings.h"
#include "sim/sim_text_recognition.h"
#include "sim/sim_workspace.h"
#include "src/soxr_converter.h"

namespace orvix::platform {

namespace {

constexpr const char* kMprisModuleName = "liborvix_now_playing_mpris.so";
constexpr const char* kMprisOpenSymbol = "orvix_mpris_now_playing_open";
constexpr const char* kAtspiModuleName = "liborvix_accessibility_atspi.so";
constexpr const char* kAtspiOpenSymbol = "orvix_atspi_accessibility_open";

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

// A module that sits beside this library (build/<preset>/lib), opened once and kept loaded:
// what it hands out lives in it. Null when it is missing or does not load.
//
// A module's references into this library resolve against the copy already loaded. A process
// that loaded this library privately (Node loads an addon, and with it this library, without
// making their symbols global) would leave them unresolved, so this library's symbols are made
// global first.
void* openModule(const char* name) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&openModule), &info) || !info.dli_fname) return nullptr;
  dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_GLOBAL);
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
  return dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

}  // namespace

// AT-SPI on the accessibility bus; without the module the process is simply not trusted.
ax::Accessibility& accessibility() {
  if (auto* desktop = simDesktop()) return desktop->accessibility();
  static ax::Accessibility* native = []() -> ax::Accessibility* {
    if (void* module = openModule(kAtspiModuleName)) {
      using Open = ax::Accessibility* (*)();
      if (auto open = reinterpret_cast<Open>(dlsym(module, kAtspiOpenSymbol))) {
        if (auto* backend = open()) return backend;
      }
    }
    return new linuxbackend::UntrustedAccessibility();
  }();
  return *native;
}

ws::Workspace& workspace() {
  if (auto* desktop = simDesktop()) return desktop->workspace();
  static auto* native = new linuxbackend::ProcWorkspace();
  return *native;
}

audio::AudioHardware& audioHardware() {
  if (auto* desktop = simDesktop()) return desktop->audio();
  static auto* native = new linuxbackend::PulseAudioHardware();
  return *native;
}

audio::AudioComponents& audioComponents() {
  if (auto* desktop = simDesktop()) return desktop->audioComponents();
  static auto* native = new linuxbackend::PulseAudioComponents();
  return *native;
}

// The same converter everywhere: it is a library, not a service of the desktop.
audio::FormatConverters& formatConverters() {
  static auto* converters = new audio::SoxrConverters();
  return *converters;
}

audio::CaptureAuthorization& captureAuthorization() {
  if (auto* desktop = simDesktop()) return desktop->captureAuthorization();
  static auto* native = new linuxbackend::LinuxCaptureAuthorization();
  return *native;
}

power::PowerRegistry& powerRegistry() {
  if (auto* desktop = simDesktop()) return desktop->powerRegistry();
  static auto* native = new linuxbackend::LinuxPowerRegistry();
  return *native;
}

screencap::ScreenCapture& screenCapture() {
  if (auto* desktop = simDesktop()) return desktop->screenCapture();
  static auto* native = new linuxbackend::PulseScreenCapture();
  return *native;
}

keys::KeyboardEvents& keyboardEvents() {
  if (auto* desktop = simDesktop()) return desktop->keyboard();
  static auto* native = new linuxbackend::X11KeyboardEvents();
  return *native;
}

// On X11 (DISPLAY set and the display opens): the CLIPBOARD selection and XTest; without a
// display they answer as unavailable.
pb::Pasteboard& generalPasteboard() {
  if (auto* desktop = simDesktop()) return desktop->pasteboard();
  static pb::Pasteboard* native = []() -> pb::Pasteboard* {
    if (auto clipboard = linuxbackend::X11Clipboard::open()) return clipboard.release();
    return new linuxbackend::UnavailablePasteboard();
  }();
  return *native;
}

events::EventPosting& eventPosting() {
  if (auto* desktop = simDesktop()) return desktop->eventPosting();
  static events::EventPosting* native = []() -> events::EventPosting* {
    if (auto posting = linuxbackend::X11EventPosting::open()) return posting.release();
    return new linuxbackend::UnavailableEventPosting();
  }();
  return *native;
}

// Preferences, the Fn key functions and the Apple-event permission exist only on macOS; the
// stand-in desktop models them, Linux answers "not available".
settings::Preferences& preferences() {
  if (auto* desktop = simDesktop()) return desktop->settings();
  static auto* native = new linuxbackend::NoPreferences();
  return *native;
}

settings::TextInputSources& textInputSources() {
  if (auto* desktop = simDesktop()) return desktop->settings();
  static auto* native = new linuxbackend::NoTextInputSources();
  return *native;
}

settings::AppleEvents& appleEvents() {
  if (auto* desktop = simDesktop()) return desktop->settings();
  static auto* native = new linuxbackend::NoAppleEvents();
  return *native;
}

textrec::TextRecognition* standInTextRecognition() {
  if (auto* desktop = simDesktop()) return &desktop->textRecognition();
  return nullptr;
}

keychain::Keychain* simKeychain() {
  if (auto* desktop = simDesktop()) return &desktop->keychain();
  return nullptr;
}

// The MPRIS module sits beside this library (build/<preset>/lib); it exports one C function that
// opens the service on the session bus. A module that does not load, or a bus that cannot be
// reached, is an unavailable service.
std::optional<np::NowPlayingFunctions> openNowPlaying() {
  if (auto* desktop = simDesktop()) return desktop->nowPlaying().open();
  void* module = openModule(kMprisModuleName);
  if (!module) return {};
  using Open = bool (*)(np::NowPlayingFunctions*);
  auto open = reinterpret_cast<Open>(dlsym(module, kMprisOpenSymbol));
  np::NowPlayingFunctions functions;
  // The module stays loaded: the functions it handed out live in it.
  if (!open || !open(&functions)) return {};
  return functions;
}

}  // namespace orvix::platform
