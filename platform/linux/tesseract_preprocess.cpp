#include "linux/tesseract_preprocess.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <leptonica/allheaders.h>

namespace orvix::linuxbackend {

void PixDeleter::operator()(Pix* pix) const {
  pixDestroy(&pix);
}

namespace {

struct BoxaDeleter {
  void operator()(Boxa* boxa) const { boxaDestroy(&boxa); }
};
using BoxaPtr = std::unique_ptr<Boxa, BoxaDeleter>;

// The pixels of `gray` (whose dark pixels are `dark`) that lie on a dark background: where most of
// the surrounding window is darker than the threshold. Thin dark shapes (text strokes, rules) are
// not backgrounds: the opening removes every area narrower than the minimum side. None when there
// is no such area.
PixPtr darkBackground(Pix* gray, Pix* dark, const PreprocessOptions& options) {
  PixPtr dark8(pixConvert1To8(nullptr, dark, 0, 255));
  if (!dark8) return nullptr;
  const int half = std::max(1, std::min({options.regionHalfWindow, (pixGetWidth(gray) - 1) / 2,
                                         (pixGetHeight(gray) - 1) / 2}));
  PixPtr share(pixBlockconv(dark8.get(), half, half));
  if (!share) return nullptr;
  // On where at least half of the window is dark.
  PixPtr region(pixThresholdToBinary(share.get(), 128));
  if (!region) return nullptr;
  pixInvert(region.get(), region.get());
  const int side = std::max(1, options.minRegionSide);
  PixPtr opened(pixOpenBrick(nullptr, region.get(), side, side));
  if (!opened) return nullptr;
  l_int32 empty = 1;
  pixZero(opened.get(), &empty);
  if (empty) return nullptr;
  // The window's share falls below half near the edges of a background (the rim of a button, the
  // corners): take in every dark pixel connected to the area, so that no dark outline is left to
  // be read as a bracket or a bar.
  PixPtr grown(pixSeedfillBinary(nullptr, opened.get(), dark, 8));
  if (!grown) return opened;
  pixOr(grown.get(), grown.get(), opened.get());
  return grown;
}

// The median height of the glyph-sized dark connected components of `gray` (0 when fewer than a
// handful are found: then there is no text to measure).
int medianGlyphHeight(Pix* gray, const PreprocessOptions& options) {
  PixPtr ink(pixThresholdToBinary(gray, options.darkThreshold));
  if (!ink) return 0;
  BoxaPtr boxes(pixConnCompBB(ink.get(), 8));
  if (!boxes) return 0;
  const int imageHeight = pixGetHeight(gray);
  std::vector<int> heights;
  const int n = boxaGetCount(boxes.get());
  for (int i = 0; i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h) != 0) continue;
    // Glyphs: not specks, not rules or frames, not the whole image.
    if (h < 3 || w > 3 * h || h > imageHeight / 2 || h > 200) continue;
    heights.push_back(h);
  }
  if (heights.size() < 4) return 0;
  const auto middle = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
  std::nth_element(heights.begin(), middle, heights.end());
  return *middle;
}

// Sums over rectangles in constant time: entry (x, y) holds the sum of the values above and to
// the left of pixel (x, y).
class SummedArea {
 public:
  SummedArea(int width, int height)
      : width_(width), sums_(static_cast<std::size_t>(width + 1) * (height + 1), 0) {}
  std::uint32_t& at(int x, int y) { return sums_[static_cast<std::size_t>(y) * (width_ + 1) + x]; }
  // Sum over [x0, x1) x [y0, y1).
  std::uint32_t sum(int x0, int y0, int x1, int y1) {
    return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
  }

 private:
  int width_;
  std::vector<std::uint32_t> sums_;
};

// Turns the dark-background areas of `gray` into dark text on white. Each pixel of an area is
// measured against its surroundings (the window of the options): the mean of the dark pixels there
// (the local background) becomes white, the mean of the light ones (the text) black, everything
// in between is stretched linearly. A plain inversion would leave mid-grey blocks (a coloured
// button turns grey) that the recogniser's page analysis takes for pictures and skips; working
// locally also clears a button of another shade inside a dark panel. False when nothing changed.
bool invertDarkAreas(Pix* gray, Pix* region, Pix* dark, int half) {
  const int w = pixGetWidth(gray);
  const int h = pixGetHeight(gray);
  SummedArea darkCount(w, h), darkSum(w, h), lightCount(w, h), lightSum(w, h);
  l_uint32* data = pixGetData(gray);
  const l_int32 wpl = pixGetWpl(gray);
  const l_uint32* darkData = pixGetData(dark);
  const l_int32 darkWpl = pixGetWpl(dark);
  const l_uint32* regionData = pixGetData(region);
  const l_int32 regionWpl = pixGetWpl(region);
  for (int y = 0; y < h; ++y) {
    const l_uint32* line = data + y * wpl;
    const l_uint32* darkLine = darkData + y * darkWpl;
    std::uint32_t rowDarkCount = 0, rowDarkSum = 0, rowLightCount = 0, rowLightSum = 0;
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = GET_DATA_BYTE(line, x);
      if (GET_DATA_BIT(darkLine, x)) {
        ++rowDarkCount;
        rowDarkSum += v;
      } else {
        ++rowLightCount;
        rowLightSum += v;
      }
      darkCount.at(x + 1, y + 1) = darkCount.at(x + 1, y) + rowDarkCount;
      darkSum.at(x + 1, y + 1) = darkSum.at(x + 1, y) + rowDarkSum;
      lightCount.at(x + 1, y + 1) = lightCount.at(x + 1, y) + rowLightCount;
      lightSum.at(x + 1, y + 1) = lightSum.at(x + 1, y) + rowLightSum;
    }
  }
  bool changed = false;
  for (int y = 0; y < h; ++y) {
    l_uint32* line = data + y * wpl;
    const l_uint32* regionLine = regionData + y * regionWpl;
    const int y0 = std::max(0, y - half), y1 = std::min(h, y + half + 1);
    for (int x = 0; x < w; ++x) {
      if (!GET_DATA_BIT(regionLine, x)) continue;
      const int x0 = std::max(0, x - half), x1 = std::min(w, x + half + 1);
      const std::uint32_t darks = darkCount.sum(x0, y0, x1, y1);
      const std::uint32_t lights = lightCount.sum(x0, y0, x1, y1);
      const float low = darks ? static_cast<float>(darkSum.sum(x0, y0, x1, y1)) / darks : 0.0f;
      float high = lights ? static_cast<float>(lightSum.sum(x0, y0, x1, y1)) / lights : 255.0f;
      // A dim text colour (and the anti-aliased edges in the mean) still keeps some contrast.
      high = std::max(high, low + 64.0f);
      const float v = static_cast<float>(GET_DATA_BYTE(line, x));
      const float ink = std::clamp((v - low) / (high - low), 0.0f, 1.0f);
      SET_DATA_BYTE(line, x, static_cast<l_int32>(255.0f * (1.0f - ink) + 0.5f));
      changed = true;
    }
  }
  return changed;
}

}  // namespace

PixPtr preprocessForRecognition(Pix* image, const PreprocessOptions& options,
                                PreprocessReport* report) {
  PreprocessReport local;
  PreprocessReport& out = report ? *report : local;
  out = {};
  if (!image || pixGetWidth(image) < 3 || pixGetHeight(image) < 3) return nullptr;
  PixPtr gray(pixConvertTo8(image, 0));
  if (!gray) return nullptr;

  if (PixPtr dark{pixThresholdToBinary(gray.get(), options.darkThreshold)}) {
    if (PixPtr region = darkBackground(gray.get(), dark.get(), options))
      out.inverted = invertDarkAreas(gray.get(), region.get(), dark.get(),
                                     std::max(1, options.regionHalfWindow));
  }

  out.medianTextHeight = medianGlyphHeight(gray.get(), options);
  if (out.medianTextHeight > 0 && out.medianTextHeight < options.smallTextHeight) {
    const int wanted = (options.targetTextHeight + out.medianTextHeight - 1) / out.medianTextHeight;
    out.scale = std::clamp(wanted, 1, std::max(1, options.maxScale));
  }
  if (out.scale > 1) {
    const auto factor = static_cast<l_float32>(out.scale);
    if (PixPtr scaled{pixScaleGrayLI(gray.get(), factor, factor)}) {
      gray = std::move(scaled);
    } else {
      out.scale = 1;
    }
  }
  if (!out.inverted && out.scale == 1) return nullptr;
  return gray;
}

}  // namespace orvix::linuxbackend
