// Text recognition with Tesseract (LSTM engine, English data), images decoded by Leptonica. One
// engine is loaded when the recogniser is made and serves every request; requests run one at a
// time. Observations are the text lines of the page in reading order, one candidate each.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "linux/tesseract_preprocess.h"
#include "orvix/platform/text_recognition.h"

namespace tesseract {
class TessBaseAPI;
}

namespace orvix::linuxbackend {

struct TesseractSettings {
  // Where the language data lives; empty: the library's default (TESSDATA_PREFIX, else the
  // installed data).
  std::string dataPath;
  std::string language = "eng";
  // Prepare images (invert dark regions, scale small text) before recognising them.
  bool preprocess = true;
  PreprocessOptions preprocessOptions;
};

class TesseractTextRecognition : public textrec::TextRecognition {
 public:
  explicit TesseractTextRecognition(TesseractSettings settings = {});
  ~TesseractTextRecognition() override;

  // Whether the engine loaded; when it did not, every perform reports an error.
  bool loaded() const { return loaded_; }

  std::unique_ptr<textrec::ImageSource> createImageSource(const std::string& path) override;
  // English only, no language detection.
  bool supportsAutomaticLanguageDetection() override { return false; }
  std::optional<std::string> perform(const textrec::Image& image,
                                     textrec::RecognizeTextRequest& request) override;

 private:
  TesseractSettings settings_;
  std::mutex mutex_;  // one recognition at a time on the one engine
  std::unique_ptr<tesseract::TessBaseAPI> api_;
  bool loaded_ = false;
};

// Keeps the process's OpenMP runtime (which the engine uses) to one thread. Its environment
// variables are read when the runtime loads, before main, so this works through the runtime's
// calls, looked up in the already-loaded runtime; false when there is none.
bool limitOpenMpToOneThread();

// Keeps Leptonica's messages off standard error (they are dropped).
void silenceLeptonica();

}  // namespace orvix::linuxbackend
