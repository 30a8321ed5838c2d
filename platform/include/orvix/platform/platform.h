// Backend selection. When ORVIX_SIM_DESKTOP names a stand-in desktop file, every service comes
// from that stand-in; otherwise the native backend of this operating system is used.
#pragma once

#include "orvix/platform/accessibility.h"
#include "orvix/platform/audio.h"
#include "orvix/platform/audio_convert.h"
#include "orvix/platform/audio_unit.h"
#include "orvix/platform/capture_authorization.h"
#include "orvix/platform/event_posting.h"
#include "orvix/platform/keyboard_tap.h"
#include "orvix/platform/keychain.h"
#include "orvix/platform/now_playing.h"
#include "orvix/platform/pasteboard.h"
#include "orvix/platform/power_registry.h"
#include "orvix/platform/screen_capture.h"
#include "orvix/platform/system_settings.h"
#include "orvix/platform/text_recognition.h"
#include "orvix/platform/workspace.h"

namespace orvix::platform {

inline constexpr const char* kSimDesktopVariable = "ORVIX_SIM_DESKTOP";

// Process-wide services, created on first use and kept for the life of the process.
ax::Accessibility& accessibility();
ws::Workspace& workspace();
audio::AudioHardware& audioHardware();
audio::AudioComponents& audioComponents();
audio::FormatConverters& formatConverters();
audio::CaptureAuthorization& captureAuthorization();
power::PowerRegistry& powerRegistry();
screencap::ScreenCapture& screenCapture();
keys::KeyboardEvents& keyboardEvents();
pb::Pasteboard& generalPasteboard();
events::EventPosting& eventPosting();
settings::Preferences& preferences();
settings::TextInputSources& textInputSources();
settings::AppleEvents& appleEvents();
// The stand-in desktop's text recogniser when the stand-in is selected, otherwise none. Programs
// get their recogniser from textrec::textRecognition(), which asks this first.
textrec::TextRecognition* standInTextRecognition();

// The keychain. Defined in the orvix_platform_keychain library (which links libsecret), not in
// orvix_platform: only what links that library loads GLib.
keychain::Keychain& keychain();
// The stand-in desktop's keychain when the environment selects the stand-in, else null.
keychain::Keychain* simKeychain();

// Opens the now-playing service and resolves its functions (missing ones stay empty); none when
// the service is unavailable. Each call opens it anew, as a process resolving the framework at
// start does once. On Linux the service is MPRIS on the session bus, in a module of its own that
// is loaded only here, so processes that never ask for it do not load GLib.
std::optional<np::NowPlayingFunctions> openNowPlaying();

}  // namespace orvix::platform
