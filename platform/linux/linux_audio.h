// Audio hardware on Linux. Placeholder until the audio-server backend lands: it reports that no
// audio object exists, so callers take their "no audio hardware" paths.
#pragma once

#include "orvix/platform/audio.h"

namespace orvix::linuxbackend {

class UnavailableAudioHardware : public audio::AudioHardware {
 public:
  // Every query answers kAudioHardwareBadObjectError and hasProperty is false.
  audio::OSStatus getPropertyDataSize(audio::ObjectID object, const audio::PropertyAddress& address,
                                      std::uint32_t& size) override;
  audio::OSStatus getPropertyData(audio::ObjectID object, const audio::PropertyAddress& address,
                                  audio::PropertyData& out) override;
  bool hasProperty(audio::ObjectID object, const audio::PropertyAddress& address) override;
  audio::OSStatus isPropertySettable(audio::ObjectID object, const audio::PropertyAddress& address,
                                     bool& settable) override;
  audio::OSStatus setPropertyData(audio::ObjectID object, const audio::PropertyAddress& address,
                                  const audio::PropertyData& data) override;
  // Accepted so that setup code runs unchanged; nothing ever changes, so they never fire.
  audio::OSStatus addPropertyListener(audio::ObjectID object, const audio::PropertyAddress& address,
                                      orvix::SerialQueue& queue,
                                      audio::ListenerBlock block) override;
  audio::OSStatus removePropertyListener(audio::ObjectID object,
                                         const audio::PropertyAddress& address,
                                         orvix::SerialQueue& queue,
                                         const audio::ListenerBlock& block) override;
};

}  // namespace orvix::linuxbackend
