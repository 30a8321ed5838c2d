#include "sim/sim_text_recognition.h"

#include <nlohmann/json.hpp>

namespace orvix::sim {

namespace {

using nlohmann::json;

// The decoded image of one entry: a copy, so that a reload while it is recognised changes
// nothing for it.
class SimImage : public textrec::Image {
 public:
  explicit SimImage(SimImageEntry entry) : entry(std::move(entry)) {}
  SimImageEntry entry;
};

class SimImageSource : public textrec::ImageSource {
 public:
  explicit SimImageSource(SimImageEntry entry) : entry_(std::move(entry)) {}

  // Only the first image exists.
  std::unique_ptr<textrec::Image> createImageAtIndex(std::size_t index) override {
    if (index != 0 || entry_.imageFails) return nullptr;
    return std::make_unique<SimImage>(entry_);
  }

 private:
  SimImageEntry entry_;
};

// {"lines": [...]}: one observation with one candidate per line. {"observations": [{"candidates":
// [...]}]}: candidates as given, best first (an empty list is an observation without candidates).
std::optional<SimImageEntry> parseEntry(const std::string& where, const json& j,
                                        std::vector<std::string>& warnings) {
  if (!j.is_object()) {
    warnings.push_back(where + ": must be an object; skipped");
    return std::nullopt;
  }
  SimImageEntry entry;
  const auto flag = [&](const char* key, bool& into) {
    if (!j.contains(key)) return;
    if (j[key].is_boolean()) {
      into = j[key].get<bool>();
    } else {
      warnings.push_back(where + "." + key + ": must be true or false");
    }
  };
  flag("sourceFails", entry.sourceFails);
  flag("imageFails", entry.imageFails);
  if (j.contains("performError")) {
    if (j["performError"].is_string()) {
      entry.performError = j["performError"].get<std::string>();
    } else {
      warnings.push_back(where + ".performError: must be a string");
    }
  }
  const auto strings = [&](const std::string& at, const json& list,
                           std::vector<std::string>& into) {
    if (!list.is_array()) {
      warnings.push_back(at + ": must be a list of strings");
      return;
    }
    for (const auto& item : list) {
      if (item.is_string()) {
        into.push_back(item.get<std::string>());
      } else {
        warnings.push_back(at + ": skipped an entry that is not a string");
      }
    }
  };
  if (j.contains("lines")) {
    std::vector<std::string> lines;
    strings(where + ".lines", j["lines"], lines);
    for (auto& line : lines)
      entry.observations.push_back({{{std::move(line), 1.0f}}});
  }
  if (j.contains("observations")) {
    if (!j["observations"].is_array()) {
      warnings.push_back(where + ".observations: must be a list");
    } else {
      for (std::size_t i = 0; i < j["observations"].size(); ++i) {
        const json& o = j["observations"][i];
        const std::string at = where + ".observations[" + std::to_string(i) + "]";
        if (!o.is_object() || !o.contains("candidates")) {
          warnings.push_back(at + ": needs a candidates list; skipped");
          continue;
        }
        std::vector<std::string> candidates;
        strings(at + ".candidates", o["candidates"], candidates);
        textrec::RecognizedTextObservation observation;
        for (auto& c : candidates)
          observation.candidates.push_back({std::move(c), 1.0f});
        entry.observations.push_back(std::move(observation));
      }
    }
  }
  return entry;
}

}  // namespace

std::vector<std::string> SimTextRecognition::load(const json& section) {
  std::vector<std::string> warnings;
  std::map<std::string, SimImageEntry, std::less<>> images;
  bool detection = true;
  if (section.is_object()) {
    if (section.contains("automaticLanguageDetection")) {
      if (section["automaticLanguageDetection"].is_boolean()) {
        detection = section["automaticLanguageDetection"].get<bool>();
      } else {
        warnings.push_back("textRecognition.automaticLanguageDetection: must be true or false");
      }
    }
    if (section.contains("images")) {
      if (!section["images"].is_object()) {
        warnings.push_back("textRecognition.images: must be an object keyed by path");
      } else {
        for (const auto& [path, value] : section["images"].items()) {
          if (auto entry = parseEntry("textRecognition.images[\"" + path + "\"]", value, warnings))
            images.emplace(path, std::move(*entry));
        }
      }
    }
  } else if (!section.is_null()) {
    warnings.push_back("textRecognition: expected an object; no images");
  }
  std::lock_guard lock(mutex_);
  images_ = std::move(images);
  automaticLanguageDetection_ = detection;
  return warnings;
}

std::unique_ptr<textrec::ImageSource> SimTextRecognition::createImageSource(
    const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = images_.find(path);
  if (it == images_.end() || it->second.sourceFails) return nullptr;
  return std::make_unique<SimImageSource>(it->second);
}

bool SimTextRecognition::supportsAutomaticLanguageDetection() {
  std::lock_guard lock(mutex_);
  return automaticLanguageDetection_;
}

std::optional<std::string> SimTextRecognition::perform(const textrec::Image& image,
                                                       textrec::RecognizeTextRequest& request) {
  {
    std::lock_guard lock(mutex_);
    lastRequest_ = request;
    lastRequest_->results.clear();
  }
  request.results.clear();
  const auto* sim = dynamic_cast<const SimImage*>(&image);
  if (!sim) return "not an image of the stand-in desktop";
  if (sim->entry.performError) return sim->entry.performError;
  request.results = sim->entry.observations;
  return std::nullopt;
}

std::optional<textrec::RecognizeTextRequest> SimTextRecognition::lastRequest() {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

}  // namespace orvix::sim
