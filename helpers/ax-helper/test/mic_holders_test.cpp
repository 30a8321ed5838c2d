#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "handlers.h"
#include "sim_fixture.h"

namespace orvix::axhelper {
namespace {

using namespace testing;

// A process using audio, as the stand-in audio section lists it.
json proc(audio::ObjectID id, json pid, json bundleId, json runningInput) {
  return {{"id", id},
          {"pid", std::move(pid)},
          {"bundleId", std::move(bundleId)},
          {"runningInput", std::move(runningInput)}};
}

const json kWhat = {{"error", "what"}};

struct Case {
  const char* name;
  json audio;            // the desktop's "audio" section
  json extra;            // further top-level keys (applications, responsiblePids)
  const char* expected;  // the whole reply
};

TEST(MicHolders, Replies) {
  const json browser = app(500, "com.example.browser", "Browser", {});
  const json noBundle = {{"pid", 501}, {"name", "Tool"}, {"windows", json::array()}};
  const json responsible = {{"applications", {browser, noBundle}},
                            {"responsiblePids", {{"612", 500}, {"613", 501}, {"614", 999}}}};
  const std::vector<Case> cases = {
      {"no audio system object (older system)", nullptr, {}, R"({"holders":[],"supported":false})"},
      {"process list refused",
       {{"objects", {{{"id", 1}, {"properties", {{"prs#/glob", kWhat}}}}}},
        {"processes", {proc(70, 612, "a", true)}}},
       {},
       R"({"holders":[],"supported":false})"},
      {"process list of another type",
       {{"objects", {{{"id", 1}, {"properties", {{"prs#/glob", {{"bytes", {1, 2}}}}}}}}}},
       {},
       R"({"holders":[],"supported":false})"},
      {"no processes", {{"processes", json::array()}}, {}, R"({"holders":[],"supported":true})"},
      {"input running, not running, flag unreadable; order kept",
       {{"processes",
         {proc(70, 612, "com.example.b", 1), proc(71, 613, "com.example.off", false),
          proc(72, 614, "com.example.err", kWhat), proc(73, 615, "com.example.a", true)}}},
       {},
       R"({"holders":[{"bundleId":"com.example.b","pid":612},)"
       R"({"bundleId":"com.example.a","pid":615}],"supported":true})"},
      {"pid and bundle id unreadable",
       {{"processes", {proc(70, kWhat, kWhat, true)}}},
       {},
       R"({"holders":[{"bundleId":"","pid":0}],"supported":true})"},
      {"negative pid is kept and never looked up",
       {{"processes", {proc(70, -1, "com.example.helper", true)}}},
       {{"responsiblePids", {{"-1", 500}}}, {"applications", {browser}}},
       R"({"holders":[{"bundleId":"com.example.helper","pid":-1}],"supported":true})"},
      {"responsible lookup absent",
       {{"processes", {proc(70, 612, "com.example.helper", true)}}},
       {{"applications", {browser}}},
       R"({"holders":[{"bundleId":"com.example.helper","pid":612}],"supported":true})"},
      {"responsible app: with bundle id, without one, not running",
       {{"processes",
         {proc(70, 612, "h1", true), proc(71, 613, "h2", true), proc(72, 614, "h3", true)}}},
       responsible,
       R"({"holders":[{"appBundleId":"com.example.browser","bundleId":"h1","pid":612},)"
       R"({"bundleId":"h2","pid":613},{"bundleId":"h3","pid":614}],"supported":true})"},
      {"a process responsible for itself",
       {{"processes", {proc(70, 500, "com.example.browser", true)}}},
       responsible,
       R"({"holders":[{"appBundleId":"com.example.browser","bundleId":"com.example.browser",)"
       R"("pid":500}],"supported":true})"},
  };
  for (const auto& c : cases) {
    json doc = c.extra.is_null() ? json::object() : c.extra;
    doc["audio"] = c.audio;
    Desk desk(doc);
    EXPECT_EQ(micHolders(desk.services), c.expected) << c.name;
  }
}

// The stand-in's answers with chosen data reads replaced: a read that fails after its size was
// read, or data that the stand-in file cannot express.
struct Patched : audio::AudioHardware {
  audio::AudioHardware& base;
  std::map<std::pair<audio::ObjectID, audio::FourCC>, audio::OSStatus> dataErrors;
  std::map<std::pair<audio::ObjectID, audio::FourCC>, audio::PropertyData> dataValues;
  explicit Patched(audio::AudioHardware& b) : base(b) {}

  audio::OSStatus getPropertyDataSize(audio::ObjectID o, const audio::PropertyAddress& a,
                                      std::uint32_t& size) override {
    return base.getPropertyDataSize(o, a, size);
  }
  audio::OSStatus getPropertyData(audio::ObjectID o, const audio::PropertyAddress& a,
                                  audio::PropertyData& out) override {
    if (auto e = dataErrors.find({o, a.selector}); e != dataErrors.end()) return e->second;
    if (auto v = dataValues.find({o, a.selector}); v != dataValues.end()) {
      out = v->second;
      return audio::noErr;
    }
    return base.getPropertyData(o, a, out);
  }
  bool hasProperty(audio::ObjectID o, const audio::PropertyAddress& a) override {
    return base.hasProperty(o, a);
  }
  audio::OSStatus isPropertySettable(audio::ObjectID o, const audio::PropertyAddress& a,
                                     bool& settable) override {
    return base.isPropertySettable(o, a, settable);
  }
  audio::OSStatus setPropertyData(audio::ObjectID o, const audio::PropertyAddress& a,
                                  const audio::PropertyData& d) override {
    return base.setPropertyData(o, a, d);
  }
  audio::OSStatus addPropertyListener(audio::ObjectID o, const audio::PropertyAddress& a,
                                      orvix::SerialQueue& q, audio::ListenerBlock b) override {
    return base.addPropertyListener(o, a, q, std::move(b));
  }
  audio::OSStatus removePropertyListener(audio::ObjectID o, const audio::PropertyAddress& a,
                                         orvix::SerialQueue& q,
                                         const audio::ListenerBlock& b) override {
    return base.removePropertyListener(o, a, q, b);
  }
};

TEST(MicHolders, DataReadsThatFailAfterTheSizeOrCannotBeWritten) {
  Desk desk(json{{"audio", {{"processes", {proc(70, 612, "com.example.helper", true)}}}}});
  Patched patched(desk.desktop.audio());
  desk.services.audio = [&]() -> audio::AudioHardware& { return patched; };

  patched.dataErrors[{audio::kSystemObject, audio::kPropertyProcessObjects}] =
      audio::kAudioHardwareUnspecifiedError;
  EXPECT_EQ(micHolders(desk.services), R"({"holders":[],"supported":false})");

  // A bundle identifier that is not UTF-8 cannot be written as JSON.
  patched.dataErrors.clear();
  patched.dataValues[{70, audio::kPropertyProcessBundleID}] = std::string("bad\xff");
  EXPECT_EQ(micHolders(desk.services), JSON_FAILURE_REPLY);
}

}  // namespace
}  // namespace orvix::axhelper
