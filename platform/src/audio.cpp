#include "orvix/platform/audio.h"

#include <cstdio>

namespace orvix::audio {

namespace {

bool isPrintableCode(FourCC code) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned c = (code >> shift) & 0xFFu;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string printableCode(FourCC code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i)
    text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFFu);
  return text;
}

template <typename T>
std::optional<T> readAs(AudioHardware& hw, ObjectID object, const PropertyAddress& address) {
  PropertyData data;
  if (hw.getPropertyData(object, address, data) != noErr) return std::nullopt;
  if (T* value = std::get_if<T>(&data)) return std::move(*value);
  return std::nullopt;
}

}  // namespace

std::string fourCCToString(FourCC code) {
  if (isPrintableCode(code)) return printableCode(code);
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return hex;
}

std::string statusToString(OSStatus status) {
  if (status == noErr) return "noErr";
  const auto code = static_cast<FourCC>(status);
  if (isPrintableCode(code)) return "'" + printableCode(code) + "'";
  return std::to_string(status);
}

bool addressMatches(const PropertyAddress& registered, const PropertyAddress& changed) {
  return (registered.selector == kPropertyWildcardSelector ||
          registered.selector == changed.selector) &&
         (registered.scope == kPropertyWildcardScope || registered.scope == changed.scope) &&
         (registered.element == kPropertyWildcardElement || registered.element == changed.element);
}

std::uint32_t dataSize(const PropertyData& data) {
  struct Visitor {
    std::uint32_t operator()(std::uint32_t) const { return sizeof(std::uint32_t); }
    std::uint32_t operator()(double) const { return sizeof(double); }
    std::uint32_t operator()(const std::vector<ObjectID>& ids) const {
      return static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
    }
    // Strings travel as a CFStringRef, so the caller sees the size of a pointer.
    std::uint32_t operator()(const std::string&) const { return sizeof(void*); }
    // AudioBufferList: UInt32 mNumberBuffers, then per buffer UInt32 mNumberChannels,
    // UInt32 mDataByteSize and void* mData (16 bytes on 64-bit).
    std::uint32_t operator()(const StreamConfiguration& config) const {
      return static_cast<std::uint32_t>(4 + 16 * config.channelsPerBuffer.size());
    }
    std::uint32_t operator()(const std::vector<std::uint8_t>& bytes) const {
      return static_cast<std::uint32_t>(bytes.size());
    }
  };
  return std::visit(Visitor{}, data);
}

std::optional<std::uint32_t> readU32(AudioHardware& hw, ObjectID object,
                                     const PropertyAddress& address) {
  return readAs<std::uint32_t>(hw, object, address);
}

std::optional<double> readF64(AudioHardware& hw, ObjectID object, const PropertyAddress& address) {
  return readAs<double>(hw, object, address);
}

std::vector<ObjectID> readObjectList(AudioHardware& hw, ObjectID object,
                                     const PropertyAddress& address) {
  return readAs<std::vector<ObjectID>>(hw, object, address).value_or(std::vector<ObjectID>{});
}

std::optional<std::string> readString(AudioHardware& hw, ObjectID object,
                                      const PropertyAddress& address) {
  return readAs<std::string>(hw, object, address);
}

std::optional<StreamConfiguration> readStreamConfiguration(AudioHardware& hw, ObjectID object,
                                                           const PropertyAddress& address) {
  return readAs<StreamConfiguration>(hw, object, address);
}

}  // namespace orvix::audio
