// Sound-server error codes as audio statuses and as text.
#pragma once

#include <string>

#include "orvix/platform/audio.h"

namespace orvix::linuxbackend {

// PA_ERR_NOENTITY and PA_ERR_KILLED (the device is not there, or went away while the stream was
// being made): kAudioHardwareBadDeviceError ('!dev'). Errors of the connection itself (refused,
// terminated, timed out, bad server address, protocol or authentication failure):
// kAudioHardwareNotRunningError ('stop'). Anything else: kAudioHardwareUnspecifiedError ('what').
audio::OSStatus statusForPulseError(int error);

// libpulse's description of the error ("Connection refused", ...).
std::string describePulseError(int error);

}  // namespace orvix::linuxbackend
