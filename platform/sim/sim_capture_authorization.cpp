#include "sim/sim_capture_authorization.h"

#include <nlohmann/json.hpp>

namespace orvix::sim {

std::vector<std::string> SimCaptureAuthorization::load(const nlohmann::json& microphoneSection) {
  using audio::AuthorizationStatus;
  std::vector<std::string> warnings;
  AuthorizationStatus status = AuthorizationStatus::Authorized;
  if (microphoneSection.is_object() && microphoneSection.contains("authorization")) {
    const auto& value = microphoneSection["authorization"];
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (text == "notDetermined") {
      status = AuthorizationStatus::NotDetermined;
    } else if (text == "restricted") {
      status = AuthorizationStatus::Restricted;
    } else if (text == "denied") {
      status = AuthorizationStatus::Denied;
    } else if (text != "authorized") {
      warnings.push_back(
          "microphone.authorization: expected \"authorized\", \"notDetermined\", \"restricted\" "
          "or \"denied\"; authorized used");
    }
  }
  status_ = status;
  return warnings;
}

}  // namespace orvix::sim
