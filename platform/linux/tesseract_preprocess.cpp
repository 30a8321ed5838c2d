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

struct PixaDeleter {
  void operator()(Pixa* pixa) const { pixaDestroy(&pixa); }
};
using PixaPtr = std::unique_ptr<Pixa, PixaDeleter>;

// The areas of `candidates` that are backgrounds with something light on them, rather than heavy
// dark text on a light page: light pixels on a background are enclosed by it (text on a button,
// on a bar, on a dark page), while the light pixels among the strokes of a bold heading belong to
// the page around it. An area is kept when more of its light pixels are enclosed than reach the
// light outside it (and see below for single glyphs). None when no area is kept.
PixPtr keepBackgrounds(Pix* candidates, Pix* dark) {
  PixPtr light(pixInvert(nullptr, dark));
  if (!light) return nullptr;
  PixPtr outside(pixSubtract(nullptr, light.get(), candidates));
  if (!outside) return nullptr;
  PixPtr reached(pixSeedfillBinary(nullptr, outside.get(), light.get(), 4));
  if (!reached) return nullptr;
  Pixa* rawAreas = nullptr;
  BoxaPtr boxes(pixConnComp(candidates, &rawAreas, 8));
  PixaPtr areas(rawAreas);
  if (!boxes || !areas) return nullptr;
  PixPtr kept(pixCreateTemplate(candidates));
  if (!kept) return nullptr;
  bool any = false;
  const int n = pixaGetCount(areas.get());
  for (int i = 0; i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h) != 0) continue;
    PixPtr area(pixaGetPix(areas.get(), i, L_CLONE));
    Box* box = boxCreate(x, y, w, h);
    PixPtr lightHere(pixClipRectangle(light.get(), box, nullptr));
    PixPtr reachedHere(pixClipRectangle(reached.get(), box, nullptr));
    boxDestroy(&box);
    if (!area || !lightHere || !reachedHere) continue;
    pixAnd(lightHere.get(), lightHere.get(), area.get());
    pixAnd(reachedHere.get(), reachedHere.get(), area.get());
    l_int32 lightCount = 0, reachedCount = 0;
    pixCountPixels(lightHere.get(), &lightCount, nullptr);
    pixCountPixels(reachedHere.get(), &reachedCount, nullptr);
    if (lightCount - reachedCount <= reachedCount) continue;
    // The counters of one heavy glyph ("B", "R") are enclosed too; such an area is small and
    // about square, with one or two of them. A background is wider than high (a bar, a button)
    // or holds several glyphs.
    if (w < 2 * h) {
      PixPtr enclosed(pixSubtract(nullptr, lightHere.get(), reachedHere.get()));
      l_int32 pieces = 0;
      if (!enclosed || pixCountConnComp(enclosed.get(), 8, &pieces) != 0 || pieces < 3) continue;
    }
    pixRasterop(kept.get(), x, y, w, h, PIX_PAINT, area.get(), 0, 0);
    any = true;
  }
  if (!any) return nullptr;
  return kept;
}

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
  // be read as a bracket or a bar. Near an edge the share also spills past it onto the light
  // page, so the light pixels of the area are taken from what the dark pixels enclose instead:
  // each enclosed piece (a glyph of light text; a light panel on a dark page) as a whole when
  // most of it lies in the area (the glyph), else not at all (the panel keeps its dark text).
  PixPtr grown(pixSeedfillBinary(nullptr, opened.get(), dark, 8));
  if (!grown) return nullptr;
  PixPtr holes(pixHolesByFilling(grown.get(), 8));
  if (!holes) return nullptr;
  Pixa* rawHoles = nullptr;
  BoxaPtr holeBoxes(pixConnComp(holes.get(), &rawHoles, 8));
  PixaPtr holePieces(rawHoles);
  if (!holeBoxes || !holePieces) return nullptr;
  const int n = pixaGetCount(holePieces.get());
  for (int i = 0; i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(holeBoxes.get(), i, &x, &y, &w, &h) != 0) continue;
    PixPtr piece(pixaGetPix(holePieces.get(), i, L_CLONE));
    Box* box = boxCreate(x, y, w, h);
    PixPtr inArea(pixClipRectangle(opened.get(), box, nullptr));
    boxDestroy(&box);
    if (!piece || !inArea) continue;
    pixAnd(inArea.get(), inArea.get(), piece.get());
    l_int32 total = 0, inside = 0;
    pixCountPixels(piece.get(), &total, nullptr);
    pixCountPixels(inArea.get(), &inside, nullptr);
    if (2 * inside >= total) pixRasterop(grown.get(), x, y, w, h, PIX_PAINT, piece.get(), 0, 0);
  }
  return keepBackgrounds(grown.get(), dark);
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

// Turns the dark-background areas of `gray` into dark text on white. Each pixel of an area is
// measured against its surroundings (the window of the options): the mean of the dark pixels there
// (the local background) becomes white, the mean of the light ones (the text) black, everything
// in between is stretched linearly. A plain inversion would leave mid-grey blocks (a coloured
// button turns grey) that the recogniser's page analysis takes for pictures and skips; working
// locally also clears a button of another shade inside a dark panel. False when nothing changed.
//
// The window sums slide: per column, the sums over the window's rows are kept up to date as the
// row advances, and each row is swept with a running sum over the window's columns, so the memory
// taken is a few values per column.
bool invertDarkAreas(Pix* gray, Pix* region, Pix* dark, int half) {
  const int w = pixGetWidth(gray);
  const int h = pixGetHeight(gray);
  l_uint32* data = pixGetData(gray);
  const l_int32 wpl = pixGetWpl(gray);
  const l_uint32* darkData = pixGetData(dark);
  const l_int32 darkWpl = pixGetWpl(dark);
  const l_uint32* regionData = pixGetData(region);
  const l_int32 regionWpl = pixGetWpl(region);
  // Column sums over the rows of the window, taken from the image before any pixel changes: the
  // window rows below the current one are added before the current row is rewritten, and rows
  // leave the window only after they were rewritten, so their removal uses the saved values.
  std::vector<std::uint32_t> darkCount(w, 0), darkSum(w, 0), lightSum(w, 0);
  std::vector<std::vector<std::uint8_t>> original(h);
  const auto addRow = [&](int y, int sign) {
    const l_uint32* line = data + y * wpl;
    const l_uint32* darkLine = darkData + y * darkWpl;
    if (sign > 0) {
      original[y].resize(w);
      for (int x = 0; x < w; ++x)
        original[y][x] = static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
    }
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = original[y][x];
      const bool isDark = GET_DATA_BIT(darkLine, x);
      if (sign > 0) {
        darkCount[x] += isDark;
        (isDark ? darkSum : lightSum)[x] += v;
      } else {
        darkCount[x] -= isDark;
        (isDark ? darkSum : lightSum)[x] -= v;
      }
    }
    if (sign < 0) std::vector<std::uint8_t>().swap(original[y]);
  };
  for (int y = 0; y < std::min(h, half); ++y)
    addRow(y, +1);
  bool changed = false;
  for (int y = 0; y < h; ++y) {
    if (y + half < h) addRow(y + half, +1);
    if (y - half - 1 >= 0) addRow(y - half - 1, -1);
    const std::uint32_t rows =
        static_cast<std::uint32_t>(std::min(h - 1, y + half) - std::max(0, y - half) + 1);
    l_uint32* line = data + y * wpl;
    const l_uint32* regionLine = regionData + y * regionWpl;
    // Running sums over the columns [x - half, x + half].
    std::uint32_t darks = 0, darkTotal = 0, lightTotal = 0, columns = 0;
    for (int x = 0; x < std::min(w, half); ++x) {
      darks += darkCount[x];
      darkTotal += darkSum[x];
      lightTotal += lightSum[x];
      ++columns;
    }
    for (int x = 0; x < w; ++x) {
      if (x + half < w) {
        darks += darkCount[x + half];
        darkTotal += darkSum[x + half];
        lightTotal += lightSum[x + half];
        ++columns;
      }
      if (x - half - 1 >= 0) {
        darks -= darkCount[x - half - 1];
        darkTotal -= darkSum[x - half - 1];
        lightTotal -= lightSum[x - half - 1];
        --columns;
      }
      if (!GET_DATA_BIT(regionLine, x)) continue;
      const std::uint32_t lights = rows * columns - darks;
      const float low = darks ? static_cast<float>(darkTotal) / darks : 0.0f;
      float high = lights ? static_cast<float>(lightTotal) / lights : 255.0f;
      // A dim text colour (and the anti-aliased edges in the mean) still keeps some contrast.
      high = std::max(high, low + 64.0f);
      const float v = static_cast<float>(original[y][x]);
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
    const long long pixels =
        static_cast<long long>(pixGetWidth(gray.get())) * pixGetHeight(gray.get());
    while (out.scale > 1 && pixels * out.scale * out.scale > options.maxScaledPixels)
      --out.scale;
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
