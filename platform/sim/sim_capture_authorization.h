// Microphone authorization for the stand-in desktop: the "authorization" key of its "microphone"
// section (format in AUDIO_FORMAT.md beside this file).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/capture_authorization.h"

namespace orvix::sim {

class SimCaptureAuthorization : public audio::CaptureAuthorization {
 public:
  // "authorized" (also when absent), "notDetermined", "restricted" or "denied"; anything else is
  // reported in the returned warnings and reads as authorized.
  std::vector<std::string> load(const nlohmann::json& microphoneSection);

  audio::AuthorizationStatus microphoneAuthorizationStatus() override { return status_.load(); }

 private:
  std::atomic<audio::AuthorizationStatus> status_{audio::AuthorizationStatus::Authorized};
};

}  // namespace orvix::sim
