#include "linux/duck_record.h"

#include <pulse/channelmap.h>
#include <pulse/volume.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvix::linuxbackend {

using nlohmann::json;

namespace {

constexpr json::error_handler_t kReplace = json::error_handler_t::replace;

// An unsigned integer of at most `max`; none for anything else (negative, fractional, text).
std::optional<std::uint64_t> unsignedField(const json& object, const char* key, std::uint64_t max) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > max) return std::nullopt;
  return value;
}

// Absent or null: none. A string within bounds: it. Anything else: the record is refused.
bool optionalText(const json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > kDuckRecordMaxText) return false;
  out = text;
  return true;
}

std::optional<DuckedStream> streamFrom(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  DuckedStream stream;
  const auto index = unsignedField(entry, "index", PA_INVALID_INDEX - 1);
  if (!index) return std::nullopt;
  stream.index = static_cast<std::uint32_t>(*index);
  if (!optionalText(entry, "pid", stream.processId) ||
      !optionalText(entry, "binary", stream.processBinary))
    return std::nullopt;
  const auto volume = entry.find("volume");
  if (volume == entry.end() || !volume->is_array() || volume->empty() ||
      volume->size() > PA_CHANNELS_MAX)
    return std::nullopt;
  for (const auto& v : *volume) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > PA_VOLUME_MAX) return std::nullopt;
    stream.volume.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  return stream;
}

}  // namespace

std::string recordText(std::string_view text) {
  // The same replacement the serializer applies, read back.
  const std::string quoted = json(std::string(text)).dump(-1, ' ', false, kReplace);
  return json::parse(quoted).get<std::string>();
}

std::string serializeDuckRecord(const DuckRecord& record) {
  json streams = json::array();
  for (const auto& s : record.streams) {
    json entry{{"index", s.index}, {"volume", s.volume}};
    if (s.processId) entry["pid"] = *s.processId;
    if (s.processBinary) entry["binary"] = *s.processBinary;
    streams.push_back(std::move(entry));
  }
  const json out{{"version", kDuckRecordVersion},
                 {"pid", record.ownerPid},
                 {"start", record.ownerStart},
                 {"cookie", record.serverCookie},
                 {"streams", std::move(streams)}};
  return out.dump(-1, ' ', false, kReplace) + "\n";
}

std::optional<DuckRecord> parseDuckRecord(std::string_view text) {
  if (text.size() > kDuckRecordMaxBytes) return std::nullopt;
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  const auto version = unsignedField(root, "version", std::numeric_limits<int>::max());
  if (!version || *version != kDuckRecordVersion) return std::nullopt;
  DuckRecord record;
  const auto pid = unsignedField(root, "pid", std::numeric_limits<std::int32_t>::max());
  const auto start = unsignedField(root, "start", std::numeric_limits<std::uint64_t>::max());
  const auto cookie = unsignedField(root, "cookie", std::numeric_limits<std::uint32_t>::max());
  if (!pid || *pid == 0 || !start || !cookie) return std::nullopt;
  record.ownerPid = static_cast<std::int32_t>(*pid);
  record.ownerStart = *start;
  record.serverCookie = static_cast<std::uint32_t>(*cookie);
  const auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array() || streams->size() > kDuckRecordMaxStreams)
    return std::nullopt;
  for (const auto& entry : *streams) {
    auto stream = streamFrom(entry);
    if (!stream) return std::nullopt;
    record.streams.push_back(std::move(*stream));
  }
  return record;
}

std::optional<std::uint64_t> startTimeFromStat(std::string_view stat) {
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the
  // fields are counted from the last ')'. The start time is field 22, the 20th after it.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3;; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    if (field == 22) {
      std::uint64_t value = 0;
      const auto* first = rest.data();
      const auto [ptr, ec] = std::from_chars(first, first + end, value);
      if (ec != std::errc() || ptr != first + end) return std::nullopt;
      return value;
    }
    rest.remove_prefix(end);
  }
}

DuckedStream duckedStreamFrom(const PulseStream& stream, std::vector<std::uint32_t> original) {
  DuckedStream out;
  out.index = stream.index;
  if (stream.processId) out.processId = recordText(*stream.processId);
  if (stream.processBinary) out.processBinary = recordText(*stream.processBinary);
  out.volume = std::move(original);
  return out;
}

bool sameStream(const DuckedStream& remembered, const PulseStream& live) {
  if (remembered.index != live.index || remembered.volume.size() != live.volume.size())
    return false;
  const auto same = [](const std::optional<std::string>& kept,
                       const std::optional<std::string>& now) {
    return kept.has_value() == now.has_value() && (!kept || *kept == recordText(*now));
  };
  return same(remembered.processId, live.processId) &&
         same(remembered.processBinary, live.processBinary);
}

RecordPlan planRecord(const DuckRecord& record, std::optional<std::uint64_t> ownerStartNow,
                      std::uint32_t cookie, const std::vector<PulseStream>& playbacks) {
  RecordPlan plan;
  if (ownerStartNow && *ownerStartNow == record.ownerStart) return plan;  // alive
  if (record.serverCookie != cookie) return plan;  // another server instance's indexes
  plan.act = true;
  for (const auto& remembered : record.streams) {
    for (const auto& live : playbacks) {
      if (live.volumeWritable && sameStream(remembered, live)) {
        plan.restores.push_back(remembered);
        break;
      }
    }
  }
  return plan;
}

}  // namespace orvix::linuxbackend
