// Preparing a decoded image for Tesseract, whose recogniser expects dark text on a light
// background at a comfortable size: regions with a dark background (title bars, filled buttons, a
// dark theme) are inverted, and small text is scaled up. A clean image (dark text on light at a
// good size) is left alone, so that it is recognised exactly as the tesseract command would.
#pragma once

#include <memory>

struct Pix;

namespace orvix::linuxbackend {

struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Tuning of the preprocessing; the defaults are what the recogniser uses.
struct PreprocessOptions {
  // Luminance (0-255) below which a pixel counts as dark.
  int darkThreshold = 128;
  // Half the side of the window over which the share of dark pixels decides whether a pixel lies
  // on a dark background (a window of 2 * half + 1 pixels).
  int regionHalfWindow = 15;
  // Dark-background areas narrower or lower than this (pixels) are left alone: they are strokes
  // of bold dark text rather than backgrounds.
  int minRegionSide = 12;
  // The median height of the glyphs (pixels) below which the image is scaled up, and the height
  // the scale aims at.
  int smallTextHeight = 14;
  int targetTextHeight = 12;
  int maxScale = 4;
  // Scaling never makes an image larger than this many pixels (a smaller factor is used).
  long long maxScaledPixels = 40'000'000;
};

struct PreprocessReport {
  bool inverted = false;     // some region (or the whole image) was inverted
  int scale = 1;             // the factor the image was scaled by
  int medianTextHeight = 0;  // of the glyphs found (0: none found)
};

// The prepared image, or none when `image` should be recognised as it is. `image` is not changed.
PixPtr preprocessForRecognition(Pix* image, const PreprocessOptions& options = {},
                                PreprocessReport* report = nullptr);

}  // namespace orvix::linuxbackend
