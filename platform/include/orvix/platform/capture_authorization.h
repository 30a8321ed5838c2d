// Whether this process may record from microphones (AVCaptureDevice
// authorizationStatusForMediaType: for audio). The system layer only reads the status; it never
// asks the user.
#pragma once

namespace orvix::audio {

enum class AuthorizationStatus : int {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3
};

class CaptureAuthorization {
 public:
  virtual ~CaptureAuthorization() = default;
  virtual AuthorizationStatus microphoneAuthorizationStatus() = 0;
};

}  // namespace orvix::audio
