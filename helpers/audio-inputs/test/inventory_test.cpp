#include "inventory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/sim_audio.h"

namespace orvix::inputs {
namespace {

using nlohmann::json;

class ClosedLid : public power::PowerRegistry {
 public:
  bool closed = false;
  power::RegistryAnswer readProperty(std::string_view, std::string_view) override {
    return {true, power::RegistryValue{closed}};
  }
};

json device(std::uint32_t id, const std::string& uid, const std::string& name, json transport) {
  json props = {{"uid /glob", {{"string", uid}}},
                {"lnam/glob", {{"string", name}}},
                {"stm#/inpt", {{"objects", {id * 10}}}}};
  if (!transport.is_null()) props["tran/glob"] = {{"u32", transport}};
  return {{"id", id}, {"properties", props}};
}

TEST(Inventory, KindNames) {
  using audio::fourCC;
  EXPECT_EQ(kindName(fourCC("bltn")), "built-in");
  EXPECT_EQ(kindName(fourCC("blue")), "bluetooth");
  EXPECT_EQ(kindName(fourCC("blea")), "bluetooth");
  for (const char* wired : {"usb ", "1394", "pci ", "thun", "dprt", "hdmi"}) {
    const char code[5] = {wired[0], wired[1], wired[2], wired[3], 0};
    EXPECT_EQ(kindName(fourCC(code)), "wired") << wired;
  }
  EXPECT_EQ(kindName(fourCC("grup")), "other");  // aggregate
  EXPECT_EQ(kindName(fourCC("virt")), "other");
  EXPECT_EQ(kindName(0u), "other");
  EXPECT_EQ(kindName(std::nullopt), "other");
}

TEST(Inventory, LineListsEveryInputInOrder) {
  sim::SimAudioHardware hw;
  ClosedLid lid;
  lid.closed = true;
  json builtIn = device(30, "BuiltInMicrophoneDevice", "MacBook \"Pro\" Mic\\", "bltn");
  builtIn["properties"]["ssrc/inpt"] = {{"u32", "imic"}};
  hw.load({{"objects",
            {{{"id", 1},
              {"properties",
               {{"dev#/glob", {{"objects", {30, 31, 32, 33, 34}}}}, {"dIn /glob", {{"u32", 31}}}}}},
             builtIn,
             device(31, "usb-a", "Micro \xC3\xA9t\xC3\xA9", "usb "),
             device(32, "bt", "Twin", "blea"),
             device(33, "zero", "Twin", 0),
             device(34, "odd", "Odd", nullptr)}}});
  devices::DeviceQueries queries(hw, lid);
  const std::string line = inventoryLine(queries);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(
      line,
      R"({"devices":[)"
      R"({"id":"BuiltInMicrophoneDevice","name":"MacBook \"Pro\" Mic\\","transport":"non-bluetooth","kind":"built-in","lidSide":true,"isDefault":false},)"
      R"({"id":"usb-a","name":"Micro )"
      "\xC3\xA9t\xC3\xA9"
      R"(","transport":"non-bluetooth","kind":"wired","lidSide":false,"isDefault":true},)"
      R"({"id":"bt","name":"Twin","transport":"bluetooth","kind":"bluetooth","lidSide":false,"isDefault":false},)"
      R"({"id":"zero","name":"Twin","transport":"unknown","kind":"other","lidSide":false,"isDefault":false},)"
      R"({"id":"odd","name":"Odd","transport":"unknown","kind":"other","lidSide":false,"isDefault":false}],)"
      R"("lidClosed":true})");
}

TEST(Inventory, NoDevicesAndUnreadableDefault) {
  sim::SimAudioHardware hw;
  ClosedLid lid;
  devices::DeviceQueries queries(hw, lid);
  EXPECT_EQ(inventoryLine(queries), R"({"devices":[],"lidClosed":false})");
  lid.closed = true;
  EXPECT_EQ(inventoryLine(queries), R"({"devices":[],"lidClosed":true})");

  hw.load({{"objects",
            {{{"id", 1}, {"properties", {{"dev#/glob", {{"objects", {40}}}}}}},
             device(40, "usb", "USB", "usb ")}}});
  const auto doc = json::parse(inventoryLine(queries));
  EXPECT_EQ(doc["devices"][0]["isDefault"], false);
}

TEST(Inventory, InvalidTextGivesTheFallbackLine) {
  sim::SimAudioHardware hw;
  ClosedLid lid;
  hw.load({{"objects",
            {{{"id", 1}, {"properties", {{"dev#/glob", {{"objects", {40}}}}}}},
             device(40, "usb", "bad \xFF name", "usb ")}}});
  devices::DeviceQueries queries(hw, lid);
  EXPECT_EQ(inventoryLine(queries), kFallbackLine);
}

}  // namespace
}  // namespace orvix::inputs
