#include "linux/pulse_errors.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include "orvix/platform/audio_unit.h"

namespace orvix::linuxbackend {

audio::OSStatus statusForPulseError(int error) {
  switch (error) {
    case PA_OK:
      return audio::noErr;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return audio::kAudioHardwareBadDeviceError;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_PROTOCOL:
    case PA_ERR_AUTHKEY:
      return audio::kAudioHardwareNotRunningError;
    default:
      return audio::kAudioHardwareUnspecifiedError;
  }
}

std::string describePulseError(int error) {
  const char* text = pa_strerror(error);
  return text ? text : "Unknown error " + std::to_string(error);
}

}  // namespace orvix::linuxbackend
