// Application identities on Linux: the mapping from executable, WM_CLASS and desktop entry to the
// identifiers the meeting strategies list, and the parsing of what /proc and X give.
#include "linux/app_identity.h"

#include <gtest/gtest.h>

namespace orvix::linuxbackend {
namespace {

constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kSlack = "com.tinyspeck.slackmacgap";

ProcessFacts facts(std::string executable, std::optional<std::string> wmInstance = std::nullopt,
                   std::optional<std::string> wmClass = std::nullopt,
                   std::optional<std::string> desktopEntry = std::nullopt) {
  ProcessFacts f;
  f.executable = std::move(executable);
  f.wmInstance = std::move(wmInstance);
  f.wmClass = std::move(wmClass);
  f.desktopEntry = std::move(desktopEntry);
  return f;
}

TEST(AppIdentityTest, MapsWhatLinuxKnowsToIdentifiers) {
  const struct {
    const char* what;
    ProcessFacts facts;
    const char* bundleId;
    const char* name;
  } cases[] = {
      {"Chrome's executable", facts("/opt/google/chrome/chrome"), kChrome, "Google Chrome"},
      {"Chrome's launcher name", facts("google-chrome-stable"), kChrome, "Google Chrome"},
      {"Chromium is the Chrome browser", facts("/usr/lib/chromium/chromium"), kChrome, "Chromium"},
      {"Chromium by its old name", facts("/usr/lib/chromium-browser/chromium-browser"), kChrome,
       "Chromium"},
      {"an executable replaced by an upgrade", facts("/usr/lib/slack/slack (deleted)"), kSlack,
       "Slack"},
      {"case does not matter", facts("/opt/X/Slack"), kSlack, "Slack"},
      {"the classic Teams client", facts("/usr/share/teams/teams"), "com.microsoft.teams",
       "Microsoft Teams"},
      {"the classic Teams window class",
       facts("/usr/bin/electron", "microsoft teams - preview", "Microsoft Teams - Preview"),
       "com.microsoft.teams", "Microsoft Teams"},
      {"Teams for Linux", facts("/opt/teams-for-linux/teams-for-linux"), "com.microsoft.teams2",
       "Microsoft Teams"},
      {"the new Teams client", facts("ms-teams"), "com.microsoft.teams2", "Microsoft Teams"},
      {"an Electron runtime known by its window class",
       facts("/usr/lib/electron/electron", "slack", "Slack"), kSlack, "Slack"},
      {"a browser's web application window is the browser's",
       facts("/usr/bin/unknown", "crx_abcdefgh", "Google-chrome"), kChrome, "Google Chrome"},
      {"the window instance when the class is unknown", facts("x", "chromium", "Web"), kChrome,
       "Chromium"},
      {"a desktop entry path",
       facts("/app/bin/wrapper", std::nullopt, std::nullopt,
             "/usr/share/applications/google-chrome.desktop"),
       kChrome, "Google Chrome"},
      {"a reverse-DNS desktop entry id",
       facts("/app/bin/wrapper", std::nullopt, std::nullopt, "com.slack.Slack.desktop"), kSlack,
       "Slack"},
      {"a desktop entry with underscores",
       facts("/app/bin/wrapper", std::nullopt, std::nullopt,
             "com.github.IsmaelMartinez.teams_for_linux"),
       "com.microsoft.teams2", "Microsoft Teams"},
      {"the executable wins over the window class", facts("chrome", "slack", "Slack"), kChrome,
       "Google Chrome"},
      {"an unknown application: its executable and window class",
       facts("/usr/bin/gnome-text-editor", "gnome-text-editor", "Gnome-text-editor"),
       "gnome-text-editor", "Gnome-text-editor"},
      {"an unknown application without a window", facts("/usr/bin/vim"), "vim", "vim"},
      {"a name that only contains a known one", facts("/usr/bin/slackware-tool"), "slackware-tool",
       "slackware-tool"},
      {"a desktop entry without an id component is not a name", facts("x", {}, {}, "/x/.desktop"),
       "x", "x"},
      {"a Latin-1 window class becomes UTF-8", facts("/usr/bin/cafe", "cafe", "Caf\xe9"), "cafe",
       "Caf\xc3\xa9"},
      {"a UTF-8 window class stays", facts("/usr/bin/cafe", "cafe", "Caf\xc3\xa9"), "cafe",
       "Caf\xc3\xa9"},
      {"a file name that is not UTF-8", facts("/opt/b\xfcro"), "b\xc3\xbcro", "b\xc3\xbcro"},
      {"nothing known", facts(""), "", ""},
  };
  for (const auto& c : cases) {
    const AppIdentity identity = applicationIdentity(c.facts);
    EXPECT_EQ(identity.bundleId, c.bundleId) << c.what;
    EXPECT_EQ(identity.name, c.name) << c.what;
    EXPECT_EQ(knownApplication(c.facts).has_value(),
              identity.bundleId.find('.') != std::string::npos)
        << c.what;
  }
}

TEST(AppIdentityTest, HelperProcessesOfMultiProcessApplications) {
  const struct {
    std::vector<std::string> arguments;
    bool helper;
  } cases[] = {
      {{"--type=renderer", "--enable-crash-reporter"}, true},
      {{"--no-sandbox", "--type=gpu-process"}, true},
      // A helper that rewrote its command line into one string.
      {{"/opt/google/chrome/chrome --type=utility --lang=en"}, true},
      {{}, false},
      {{"--new-window", "https://example.com/?--type=renderer"}, false},
      {{"-type=x", "--types=renderer"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHelperProcess(c.arguments), c.helper)
        << (c.arguments.empty() ? "" : c.arguments.front());
  }
}

TEST(AppIdentityTest, DesktopEntryOnlyWhenSetForThisProcess) {
  using Env = std::vector<std::string>;
  const struct {
    const char* what;
    Env environment;
    Env parent;
    std::optional<std::string> entry;
  } cases[] = {
      {"launched by GIO",
       {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/slack.desktop",
        "GIO_LAUNCHED_DESKTOP_FILE_PID=42"},
       {},
       "/usr/share/applications/slack.desktop"},
      {"inherited from the launched application",
       {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/slack.desktop",
        "GIO_LAUNCHED_DESKTOP_FILE_PID=41"},
       {},
       std::nullopt},
      {"a pid that is not a number",
       {"GIO_LAUNCHED_DESKTOP_FILE=a.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=42x"},
       {},
       std::nullopt},
      {"a hint the parent did not have",
       {"BAMF_DESKTOP_FILE_HINT=/usr/share/applications/chromium.desktop"},
       {"BAMF_DESKTOP_FILE_HINT=/usr/share/applications/terminal.desktop"},
       "/usr/share/applications/chromium.desktop"},
      {"a hint inherited from the parent",
       {"BAMF_DESKTOP_FILE_HINT=/usr/share/applications/chromium.desktop"},
       {"BAMF_DESKTOP_FILE_HINT=/usr/share/applications/chromium.desktop"},
       std::nullopt},
      {"an empty value",
       {"GIO_LAUNCHED_DESKTOP_FILE=", "GIO_LAUNCHED_DESKTOP_FILE_PID=42"},
       {},
       std::nullopt},
      {"a longer name that starts like the variable",
       {"GIO_LAUNCHED_DESKTOP_FILE_X=a.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=42"},
       {},
       std::nullopt},
      {"neither", {"PATH=/usr/bin"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopEntryFromEnvironment(c.environment, 42, c.parent), c.entry) << c.what;
  }
}

TEST(AppIdentityTest, SplitsProcAndWindowValues) {
  using namespace std::string_view_literals;
  EXPECT_EQ(splitNulSeparated("a\0bc\0"sv), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(splitNulSeparated("a\0\0b"sv), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(splitNulSeparated("").empty());
  EXPECT_EQ(desktopEntryName("/usr/share/applications/org.gnome.Maps.desktop"), "org.gnome.Maps");
  EXPECT_EQ(executableName("/proc/self/exe/"), "");

  std::optional<std::string> instance, wmClass;
  splitWmClass("slack\0Slack\0"sv, instance, wmClass);
  EXPECT_EQ(instance, "slack");
  EXPECT_EQ(wmClass, "Slack");
  splitWmClass("only"sv, instance, wmClass);  // no terminator, no class
  EXPECT_EQ(instance, "only");
  EXPECT_EQ(wmClass, std::nullopt);
  splitWmClass("\0Cls"sv, instance, wmClass);
  EXPECT_EQ(instance, std::nullopt);
  EXPECT_EQ(wmClass, "Cls");
}

TEST(AppIdentityTest, OnAnotherDisplay) {
  struct Case {
    std::vector<std::string> environment;
    const char* ours;
    bool elsewhere;
    std::vector<std::string> arguments = {};
  };
  const std::vector<Case> cases = {
      {{"HOME=/root", "DISPLAY=:1"}, ":0", true},
      {{"DISPLAY=:0"}, ":0", false},
      {{"DISPLAY=:0.1"}, ":0.0", false},  // the screen does not matter
      {{"DISPLAY=host:10.0"}, "host:10", false},
      {{"DISPLAY=host:10"}, ":10", true},  // another host's display
      // No display at all: it cannot show anything on ours (a browser a script started with
      // another display in its arguments, a service).
      {{"DISPLAY="}, ":0", true},
      {{"HOME=/root"}, ":0", true},
      {{"HOME=/root", "WAYLAND_DISPLAY=wayland-0"}, ":0", false},  // a client of a Wayland session
      {{}, ":0", false},            // environment unreadable (another user's process)
      {{"DISPLAY=:1"}, "", false},  // no display here
      {{"XDISPLAY=:1", "DISPLAY=:0"}, ":0", false},
      // The argument wins over the environment.
      {{"DISPLAY=:0"}, ":0", true, {"--no-sandbox", "--display=:5"}},
      {{"HOME=/root"}, ":5", false, {"--display=:5.0"}},
      {{}, ":0", true, {"--display=:5"}},
      {{"DISPLAY=:0"}, ":0", false, {"--display="}},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& v : c.environment)
      env += v + " ";
    for (const auto& a : c.arguments)
      env += a + " ";
    EXPECT_EQ(onAnotherDisplay(c.environment, c.ours, c.arguments), c.elsewhere)
        << env << "ours=" << c.ours;
  }
}

}  // namespace
}  // namespace orvix::linuxbackend
