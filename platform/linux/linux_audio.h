// Audio hardware on Linux: the sound-server backend (pulse_audio_hardware.h). This header only
// keeps the backend selection building under its former name until the selection names
// PulseAudioHardware itself; then it goes away.
#pragma once

#include "linux/pulse_audio_hardware.h"

namespace orvix::linuxbackend {

using UnavailableAudioHardware = PulseAudioHardware;

}  // namespace orvix::linuxbackend
