// Recognising the text of one image file through the text-recognition layer.
#pragma once

#include <string>

#include "orvix/platform/text_recognition.h"

namespace orvix::ocr {

// The text of the first image of the file at `path`: the best candidate of each observation, in
// the recogniser's order, each followed by a line feed. Empty when the file cannot be opened or
// decoded, when recognition fails, or when nothing is found.
std::string recognize(textrec::TextRecognition& recognition, const std::string& path);

}  // namespace orvix::ocr
