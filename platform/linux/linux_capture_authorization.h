// Microphone authorization on Linux: the system has no per-application consent for recording, so
// every process may record.
#pragma once

#include "orvix/platform/capture_authorization.h"

namespace orvix::linuxbackend {

class LinuxCaptureAuthorization : public audio::CaptureAuthorization {
 public:
  audio::AuthorizationStatus microphoneAuthorizationStatus() override {
    return audio::AuthorizationStatus::Authorized;
  }
};

}  // namespace orvix::linuxbackend
