// recognize() over the stand-in desktop's recogniser: every outcome of opening, decoding and
// recognising a file, and the request it makes.
#include "recognize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/sim_desktop.h"
#include "sim/sim_text_recognition.h"

namespace {

using orvix::ocr::recognize;
using orvix::sim::SimDesktop;

const nlohmann::json kImages = nlohmann::json::parse(R"({
  "textRecognition": {
    "images": {
      "/img/two-lines.png": {"lines": ["Quarterly review", "Room 4"]},
      "/img/accents.png": {"lines": ["Crème brûlée à 5 €", "日本語のテキスト"]},
      "/img/blank.png": {"lines": []},
      "/img/source-fails.png": {"sourceFails": true, "lines": ["never"]},
      "/img/image-fails.png": {"imageFails": true, "lines": ["never"]},
      "/img/perform-fails.png": {"performError": "out of memory", "lines": ["never"]},
      "/img/candidates.png": {"observations": [
        {"candidates": ["first", "second"]},
        {"candidates": []},
        {"candidates": ["third"]}
      ]},
      "/img/with line feed.png": {"lines": ["a\nb", ""]}
    }
  }
})");

TEST(Recognize, AnswersEveryOutcomeOfTheStandIn) {
  SimDesktop desktop;
  desktop.load(kImages);
  auto& recognition = desktop.textRecognition();
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"/img/two-lines.png", "Quarterly review\nRoom 4\n"},
      {"/img/accents.png", "Crème brûlée à 5 €\n日本語のテキスト\n"},
      {"/img/blank.png", ""},
      {"/img/missing.png", ""},
      {"/img/source-fails.png", ""},
      {"/img/image-fails.png", ""},
      {"/img/perform-fails.png", ""},
      // The best candidate of each observation; one without candidates adds nothing.
      {"/img/candidates.png", "first\nthird\n"},
      // Candidate strings pass as they are, each followed by a line feed.
      {"/img/with line feed.png", "a\nb\n\n"},
      // Paths are matched exactly.
      {"/img/two-lines.png ", ""},
      {"/IMG/two-lines.png", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recognize(recognition, c.path), c.text) << c.path;
}

TEST(Recognize, AsksForAccurateCorrectedTextAndDetectionWhereSupported) {
  SimDesktop desktop;
  nlohmann::json doc = kImages;
  desktop.load(doc);
  auto& recognition = desktop.textRecognition();
  recognize(recognition, "/img/two-lines.png");
  auto request = recognition.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->recognitionLevel, orvix::textrec::RecognitionLevel::Accurate);
  EXPECT_TRUE(request->usesLanguageCorrection);
  EXPECT_TRUE(request->automaticallyDetectsLanguage);
  EXPECT_TRUE(request->recognitionLanguages.empty());

  doc["textRecognition"]["automaticLanguageDetection"] = false;
  desktop.load(doc);
  recognize(recognition, "/img/two-lines.png");
  request = recognition.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->automaticallyDetectsLanguage);
}

TEST(Recognize, ReloadedSectionReplacesTheImages) {
  SimDesktop desktop;
  desktop.load(kImages);
  auto& recognition = desktop.textRecognition();
  EXPECT_EQ(recognize(recognition, "/img/two-lines.png"), "Quarterly review\nRoom 4\n");
  desktop.load(nlohmann::json::object());
  EXPECT_EQ(recognize(recognition, "/img/two-lines.png"), "");
}

}  // namespace
