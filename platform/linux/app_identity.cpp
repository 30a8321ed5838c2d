#include "linux/app_identity.h"

#include <array>
#include <charconv>

#include "orvix/common/text.h"

namespace orvix::linuxbackend {

namespace {

struct KnownApplication {
  std::string_view key;  // lower case, '-' for '_' and ' '
  std::string_view bundleId;
  std::string_view name;
};

constexpr std::string_view kChrome = "com.google.Chrome";
constexpr std::string_view kSlack = "com.tinyspeck.slackmacgap";
constexpr std::string_view kTeamsClassic = "com.microsoft.teams";
constexpr std::string_view kTeams = "com.microsoft.teams2";

// Executable file names, WM_CLASS values and desktop entry names of the applications the meeting
// strategies look for. Chromium counts as the Chrome browser: same engine, same accessibility.
constexpr std::array<KnownApplication, 15> kKnown{{
    {"chrome", kChrome, "Google Chrome"},
    {"google-chrome", kChrome, "Google Chrome"},
    {"google-chrome-stable", kChrome, "Google Chrome"},
    {"google-chrome-beta", kChrome, "Google Chrome"},
    {"google-chrome-unstable", kChrome, "Google Chrome"},
    {"chromium", kChrome, "Chromium"},
    {"chromium-browser", kChrome, "Chromium"},
    {"slack", kSlack, "Slack"},
    // The discontinued Teams client for Linux (executable "teams", windows "Microsoft Teams -
    // Preview") is the classic one; the current clients run the new Teams web application.
    {"teams", kTeamsClassic, "Microsoft Teams"},
    {"microsoft-teams", kTeamsClassic, "Microsoft Teams"},
    {"microsoft-teams---preview", kTeamsClassic, "Microsoft Teams"},
    {"teams-for-linux", kTeams, "Microsoft Teams"},
    {"ms-teams", kTeams, "Microsoft Teams"},
    {"teams-insiders", kTeams, "Microsoft Teams"},
    {"microsoft-teams-insiders", kTeams, "Microsoft Teams"},
}};

std::string normalised(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_' || c == ' ') c = '-';
    out.push_back(c);
  }
  return out;
}

const KnownApplication* lookUp(std::string_view value) {
  if (value.empty()) return nullptr;
  const std::string key = normalised(value);
  for (const auto& known : kKnown) {
    if (known.key == key) return &known;
  }
  return nullptr;
}

// A desktop entry id may be reverse-DNS ("com.slack.Slack", "org.chromium.Chromium"): its last
// component names the application.
const KnownApplication* lookUpDesktopEntry(std::string_view entry) {
  const std::string name = desktopEntryName(entry);
  if (const auto* known = lookUp(name)) return known;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  return lookUp(std::string_view(name).substr(dot + 1));
}

std::optional<std::string_view> variable(const std::vector<std::string>& environment,
                                         std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

// Identities travel as UTF-8 text (JSON replies). WM_CLASS is Latin-1 by definition and a file
// name any bytes: text that is not valid UTF-8 is read as Latin-1.
std::string asUtf8(std::string text) {
  if (isValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string executableName(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() >= kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
    path.remove_suffix(kDeleted.size());
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string desktopEntryName(std::string_view entry) {
  std::string name = executableName(entry);
  constexpr std::string_view kSuffix = ".desktop";
  if (name.size() > kSuffix.size() &&
      std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix)
    name.resize(name.size() - kSuffix.size());
  return name;
}

std::optional<AppIdentity> knownApplication(const ProcessFacts& facts) {
  const KnownApplication* known = lookUp(executableName(facts.executable));
  if (!known && facts.wmClass) known = lookUp(*facts.wmClass);
  if (!known && facts.wmInstance) known = lookUp(*facts.wmInstance);
  if (!known && facts.desktopEntry) known = lookUpDesktopEntry(*facts.desktopEntry);
  if (!known) return std::nullopt;
  return AppIdentity{std::string(known->bundleId), std::string(known->name)};
}

AppIdentity applicationIdentity(const ProcessFacts& facts) {
  if (auto known = knownApplication(facts)) return *known;
  AppIdentity identity;
  identity.bundleId = asUtf8(executableName(facts.executable));
  identity.name =
      facts.wmClass && !facts.wmClass->empty() ? asUtf8(*facts.wmClass) : identity.bundleId;
  return identity;
}

bool isHelperProcess(const std::vector<std::string>& arguments) {
  constexpr std::string_view kType = "--type=";
  for (const auto& argument : arguments) {
    if (argument.compare(0, kType.size(), kType) == 0) return true;
    if (argument.find(" --type=") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> splitNulSeparated(std::string_view data) {
  std::vector<std::string> fields;
  while (!data.empty()) {
    const auto end = data.find('\0');
    fields.emplace_back(data.substr(0, end));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return fields;
}

namespace {

// "host:display.screen" without the screen: the display a client connects to.
std::string_view displayWithoutScreen(std::string_view display) {
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return display;
  const auto dot = display.find('.', colon);
  return dot == std::string_view::npos ? display : display.substr(0, dot);
}

}  // namespace

bool onAnotherDisplay(const std::vector<std::string>& environment, std::string_view ours,
                      const std::vector<std::string>& arguments) {
  if (ours.empty()) return false;
  const auto elsewhere = [&](std::string_view theirs) {
    return displayWithoutScreen(theirs) != displayWithoutScreen(ours);
  };
  constexpr std::string_view kDisplayArgument = "--display=";
  for (const auto& argument : arguments) {
    if (argument.starts_with(kDisplayArgument) && argument.size() > kDisplayArgument.size())
      return elsewhere(std::string_view(argument).substr(kDisplayArgument.size()));
  }
  if (environment.empty()) return false;
  if (const auto theirs = variable(environment, "DISPLAY"); theirs && !theirs->empty())
    return elsewhere(*theirs);
  const auto wayland = variable(environment, "WAYLAND_DISPLAY");
  return !wayland || wayland->empty();
}

std::optional<std::string> desktopEntryFromEnvironment(const std::vector<std::string>& environment,
                                                       pid_t pid,
                                                       const std::vector<std::string>& parentEnv) {
  const auto gio = variable(environment, "GIO_LAUNCHED_DESKTOP_FILE");
  const auto gioPid = variable(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID");
  if (gio && !gio->empty() && gioPid) {
    pid_t launched = 0;
    const auto [end, error] =
        std::from_chars(gioPid->data(), gioPid->data() + gioPid->size(), launched);
    if (error == std::errc() && end == gioPid->data() + gioPid->size() && launched == pid)
      return std::string(*gio);
  }
  const auto bamf = variable(environment, "BAMF_DESKTOP_FILE_HINT");
  if (bamf && !bamf->empty() && variable(parentEnv, "BAMF_DESKTOP_FILE_HINT") != bamf)
    return std::string(*bamf);
  return std::nullopt;
}

void splitWmClass(std::string_view value, std::optional<std::string>& instance,
                  std::optional<std::string>& wmClass) {
  instance.reset();
  wmClass.reset();
  const auto fields = splitNulSeparated(value);
  if (!fields.empty() && !fields[0].empty()) instance = fields[0];
  if (fields.size() > 1 && !fields[1].empty()) wmClass = fields[1];
}

}  // namespace orvix::linuxbackend
