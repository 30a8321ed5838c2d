#include "recognize.h"

namespace orvix::ocr {

std::string recognize(textrec::TextRecognition& recognition, const std::string& path) {
  const auto source = recognition.createImageSource(path);
  if (!source) return {};
  const auto image = source->createImageAtIndex(0);
  if (!image) return {};

  textrec::RecognizeTextRequest request;
  request.recognitionLevel = textrec::RecognitionLevel::Accurate;
  request.usesLanguageCorrection = true;
  if (recognition.supportsAutomaticLanguageDetection()) request.automaticallyDetectsLanguage = true;
  if (recognition.perform(*image, request)) return {};

  std::string text;
  for (const auto& observation : request.results) {
    const auto top = observation.topCandidates(1);
    if (top.empty()) continue;
    text += top.front().string;
    text += '\n';
  }
  return text;
}

}  // namespace orvix::ocr
