// The Tesseract backend's preprocessing on synthetic pages: blocks of glyph size stand in for text.
#include "linux/tesseract_preprocess.h"

#include <gtest/gtest.h>

#include <leptonica/allheaders.h>

namespace {

using orvix::linuxbackend::PixPtr;
using orvix::linuxbackend::preprocessForRecognition;
using orvix::linuxbackend::PreprocessReport;

// A `width` x `height` grey page of `background` with a row of `count` "glyphs" of `glyph`
// (w x h) pixels and value `ink`, starting at (x, y).
struct Glyphs {
  int x, y, w, h, count, ink;
};

PixPtr page(int width, int height, int background, std::initializer_list<Glyphs> rows,
            std::initializer_list<std::array<int, 5>> panels = {}) {
  PixPtr pix(pixCreate(width, height, 8));
  pixSetAllArbitrary(pix.get(), background);
  // Panels: {x, y, w, h, value}, drawn before the glyphs.
  for (const auto& p : panels) {
    Box* box = boxCreate(p[0], p[1], p[2], p[3]);
    pixSetInRectArbitrary(pix.get(), box, p[4]);
    boxDestroy(&box);
  }
  for (const auto& g : rows) {
    for (int i = 0; i < g.count; ++i) {
      Box* box = boxCreate(g.x + i * (g.w + g.w / 2 + 1), g.y, g.w, g.h);
      pixSetInRectArbitrary(pix.get(), box, g.ink);
      boxDestroy(&box);
    }
  }
  return pix;
}

int valueAt(Pix* pix, int x, int y) {
  l_uint32 v = 0;
  pixGetPixel(pix, x, y, &v);
  return static_cast<int>(v);
}

TEST(Preprocess, LeavesCleanDarkOnLightTextAlone) {
  // Text 20 pixels high, including a heavy heading whose strokes are wider than thin text.
  PixPtr clean = page(600, 200, 255, {{20, 20, 12, 20, 20, 0}, {20, 100, 10, 40, 8, 0}});
  PreprocessReport report;
  EXPECT_EQ(preprocessForRecognition(clean.get(), {}, &report), nullptr);
  EXPECT_FALSE(report.inverted);
  EXPECT_EQ(report.scale, 1);
  EXPECT_EQ(report.medianTextHeight, 20);
}

TEST(Preprocess, TurnsLightOnDarkIntoDarkOnWhite) {
  // A dark page, and a blue-ish button of another shade on it, both with light text.
  PixPtr dark = page(600, 200, 30, {{20, 20, 12, 20, 10, 230}, {330, 140, 12, 20, 5, 250}},
                     {{{320, 130, 110, 40, 85}}});
  PreprocessReport report;
  PixPtr out = preprocessForRecognition(dark.get(), {}, &report);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(report.inverted);
  EXPECT_EQ(report.scale, 1);
  EXPECT_GT(valueAt(out.get(), 300, 80), 230) << "page background";
  EXPECT_LT(valueAt(out.get(), 25, 30), 40) << "text on the page";
  EXPECT_GT(valueAt(out.get(), 425, 165), 200) << "button background";
  EXPECT_LT(valueAt(out.get(), 335, 150), 40) << "text on the button";
  // The input is not changed.
  EXPECT_EQ(valueAt(dark.get(), 300, 80), 30);
}

TEST(Preprocess, KeepsALightPanelOnADarkPage) {
  // A dark page with light text, and a light text field with dark text on it.
  PixPtr pix = page(600, 300, 30, {{20, 20, 12, 20, 10, 230}, {220, 150, 12, 20, 10, 20}},
                    {{{200, 120, 300, 120, 245}}});
  PreprocessReport report;
  PixPtr out = preprocessForRecognition(pix.get(), {}, &report);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(report.inverted);
  EXPECT_LT(valueAt(out.get(), 25, 30), 40) << "text on the page";
  EXPECT_EQ(valueAt(out.get(), 350, 200), 245) << "the panel";
  EXPECT_EQ(valueAt(out.get(), 225, 160), 20) << "text on the panel";
}

TEST(Preprocess, InvertsATitleBarAndKeepsTheRestOfThePage) {
  PixPtr pix = page(600, 200, 250, {{12, 8, 9, 14, 12, 240}, {12, 80, 12, 20, 20, 10}},
                    {{{0, 0, 600, 30, 40}}});
  PreprocessReport report;
  PixPtr out = preprocessForRecognition(pix.get(), {}, &report);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(report.inverted);
  EXPECT_GT(valueAt(out.get(), 590, 2), 200) << "title bar background";
  EXPECT_LT(valueAt(out.get(), 14, 12), 60) << "title text";
  EXPECT_EQ(valueAt(out.get(), 300, 150), 250) << "page background untouched";
  EXPECT_EQ(valueAt(out.get(), 14, 85), 10) << "page text untouched";
}

TEST(Preprocess, ScalesSmallTextUp) {
  const struct {
    int glyphHeight;
    int scale;
  } cases[] = {{13, 1}, {7, 2}, {5, 3}, {3, 4}};
  for (const auto& c : cases) {
    PixPtr pix = page(300, 100, 255, {{10, 10, c.glyphHeight * 2 / 3 + 1, c.glyphHeight, 12, 0}});
    PreprocessReport report;
    PixPtr out = preprocessForRecognition(pix.get(), {}, &report);
    EXPECT_EQ(report.medianTextHeight, c.glyphHeight);
    EXPECT_EQ(report.scale, c.scale) << c.glyphHeight;
    if (c.scale == 1) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(pixGetWidth(out.get()), 300 * c.scale);
    }
  }
  // A page too large to scale fully is scaled less.
  PixPtr large = page(4000, 3000, 255, {{10, 10, 5, 7, 40, 0}});
  PreprocessReport report;
  PixPtr out = preprocessForRecognition(large.get(), {}, &report);
  EXPECT_EQ(report.scale, 1);
  EXPECT_EQ(out, nullptr);
}

TEST(Preprocess, AnswersNothingForEmptyAndTinyImages) {
  PixPtr blank = page(200, 100, 255, {});
  EXPECT_EQ(preprocessForRecognition(blank.get()), nullptr);
  PixPtr tiny = page(2, 2, 0, {});
  EXPECT_EQ(preprocessForRecognition(tiny.get()), nullptr);
  EXPECT_EQ(preprocessForRecognition(nullptr), nullptr);
}

}  // namespace
