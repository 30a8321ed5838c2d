// The text recogniser of the stand-in desktop, from its "textRecognition" section (format in
// README.md beside this file): per image path, what opening, decoding and recognising that file
// gives, including the failures a real recogniser cannot be made to produce on demand.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/text_recognition.h"

namespace orvix::sim {

// What one path gives.
struct SimImageEntry {
  bool sourceFails = false;
  bool imageFails = false;
  std::optional<std::string> performError;
  std::vector<textrec::RecognizedTextObservation> observations;
};

class SimTextRecognition : public textrec::TextRecognition {
 public:
  // An object (or null for an empty section: every path fails to open).
  std::vector<std::string> load(const nlohmann::json& section);

  std::unique_ptr<textrec::ImageSource> createImageSource(const std::string& path) override;
  bool supportsAutomaticLanguageDetection() override;
  std::optional<std::string> perform(const textrec::Image& image,
                                     textrec::RecognizeTextRequest& request) override;

  // The settings of the last request performed (results left out), for tests.
  std::optional<textrec::RecognizeTextRequest> lastRequest();

 private:
  std::mutex mutex_;
  std::map<std::string, SimImageEntry, std::less<>> images_;
  bool automaticLanguageDetection_ = true;
  std::optional<textrec::RecognizeTextRequest> lastRequest_;
};

}  // namespace orvix::sim
