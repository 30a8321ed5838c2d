#include "orvix/platform/platform.h"

#include <cstdlib>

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
#include "sim/sim_pasteboard.h"
#include "sim/sim_power_registry.h"
#include "sim/sim_screen_capture.h"
#include "sim/sim_settings.h"
#include "sim/sim_text_recognition.h"
#include "sim/sim_workspace.h"
#include "src/soxr_converter.h"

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

}  // namespace orvix::platform
