// Recognising printed text in image files, modelled on an image-source decoder (ImageIO) and a
// text-recognition request performed on one image (Vision): an image source is opened from a file
// and can fail; the image at an index is decoded from it and can fail; a request carries its
// recognition level, language correction and automatic language detection; performing it can
// report an error; its results are observations (text lines in reading order), each with its best
// candidate strings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvix::textrec {

// One decoded image, ready to be recognised. The backend's own pixel store.
class Image {
 public:
  virtual ~Image() = default;
};

// An encoded image file (CGImageSource).
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The image at `index` (CGImageSourceCreateImageAtIndex), or none when it cannot be decoded.
  virtual std::unique_ptr<Image> createImageAtIndex(std::size_t index) = 0;
};

enum class RecognitionLevel : int { Accurate = 0, Fast = 1 };

// A candidate string of one observation (VNRecognizedText).
struct RecognizedText {
  std::string string;  // UTF-8
  float confidence = 0;
};

// One recognised piece of text, usually a line (VNRecognizedTextObservation).
struct RecognizedTextObservation {
  std::vector<RecognizedText> candidates;  // best first

  // Up to `maxCandidates` candidates, best first.
  std::vector<RecognizedText> topCandidates(std::size_t maxCandidates) const {
    const std::size_t n = std::min(maxCandidates, candidates.size());
    return {candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n)};
  }
};

// VNRecognizeTextRequest: the settings, and the results once performed.
struct RecognizeTextRequest {
  RecognitionLevel recognitionLevel = RecognitionLevel::Accurate;
  bool usesLanguageCorrection = true;
  bool automaticallyDetectsLanguage = false;
  std::vector<std::string> recognitionLanguages;  // empty: the recogniser's default
  std::vector<RecognizedTextObservation> results;
};

class TextRecognition {
 public:
  virtual ~TextRecognition() = default;
  // Opens the file at the absolute path `path` (CGImageSourceCreateWithURL on its file URL);
  // none when it cannot be opened.
  virtual std::unique_ptr<ImageSource> createImageSource(const std::string& path) = 0;
  // Whether requests can detect the language themselves (on macOS: 13.0 or later).
  virtual bool supportsAutomaticLanguageDetection() = 0;
  // Performs `request` on `image` synchronously (VNImageRequestHandler, empty options) and stores
  // its results in the request. Returns the error's description when performing failed.
  virtual std::optional<std::string> perform(const Image& image, RecognizeTextRequest& request) = 0;
};

// The process's recogniser, created (and its engine loaded) on first use and kept for the life of
// the process: the stand-in desktop's when one is selected, otherwise the native recogniser. It
// lives in the orvix_text_recognition library, which only the programs that recognise text link,
// so that nothing else loads the engine.
TextRecognition& textRecognition();

}  // namespace orvix::textrec
