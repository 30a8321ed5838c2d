#include "linux/linux_audio.h"

namespace orvix::linuxbackend {

using audio::kAudioHardwareBadObjectError;
using audio::noErr;
using audio::ObjectID;
using audio::OSStatus;
using audio::PropertyAddress;

OSStatus UnavailableAudioHardware::getPropertyDataSize(ObjectID, const PropertyAddress&,
                                                       std::uint32_t&) {
  return kAudioHardwareBadObjectError;
}

OSStatus UnavailableAudioHardware::getPropertyData(ObjectID, const PropertyAddress&,
                                                   audio::PropertyData&) {
  return kAudioHardwareBadObjectError;
}

bool UnavailableAudioHardware::hasProperty(ObjectID, const PropertyAddress&) {
  return false;
}

OSStatus UnavailableAudioHardware::isPropertySettable(ObjectID, const PropertyAddress&, bool&) {
  return kAudioHardwareBadObjectError;
}

OSStatus UnavailableAudioHardware::setPropertyData(ObjectID, const PropertyAddress&,
                                                   const audio::PropertyData&) {
  return kAudioHardwareBadObjectError;
}

OSStatus UnavailableAudioHardware::addPropertyListener(ObjectID, const PropertyAddress&,
                                                       SerialQueue&, audio::ListenerBlock) {
  return noErr;
}

OSStatus UnavailableAudioHardware::removePropertyListener(ObjectID, const PropertyAddress&,
                                                          SerialQueue&,
                                                          const audio::ListenerBlock&) {
  return noErr;
}

}  // namespace orvix::linuxbackend
