#include "inventory.h"

#include <nlohmann/json.hpp>

namespace orvix::inputs {

using audio::fourCC;

std::string kindName(std::optional<std::uint32_t> raw) {
  if (!raw) return "other";
  switch (*raw) {
    case fourCC("bltn"):
      return "built-in";
    case fourCC("blue"):
    case fourCC("blea"):
      return "bluetooth";
    case fourCC("usb "):
    case fourCC("1394"):
    case fourCC("pci "):
    case fourCC("thun"):
    case fourCC("dprt"):
    case fourCC("hdmi"):
      return "wired";
    default:
      return "other";
  }
}

std::string inventoryLine(devices::DeviceQueries& queries) {
  // Ordered objects keep the members in the documented order.
  using Json = nlohmann::ordered_json;
  const auto defaultInput = queries.defaultInputDeviceID();
  Json devices = Json::array();
  for (const auto& input : queries.enumerateInputs()) {
    Json device;
    device["id"] = input.device.uid;
    device["name"] = input.device.name;
    device["transport"] = input.device.transport;
    device["kind"] = kindName(input.rawTransport);
    device["lidSide"] = input.device.lidSide;
    device["isDefault"] = defaultInput && *defaultInput == input.device.id;
    devices.push_back(std::move(device));
  }
  Json inventory;
  inventory["devices"] = std::move(devices);
  inventory["lidClosed"] = queries.isLidClosed();
  try {
    return inventory.dump();
  } catch (const Json::exception&) {
    // Text that is not valid UTF-8 cannot be written as JSON.
    return kFallbackLine;
  }
}

}  // namespace orvix::inputs
