// A password field's text must never leave the helper: every command, over desktops holding secure
// fields in different places, and every reply (decoded) and diagnostics line searched for it.
#include <gtest/gtest.h>

#include "handlers.h"
#include "orvix/common/base64.h"
#include "sim_fixture.h"

namespace orvix::axhelper {
namespace {

using namespace testing;

constexpr int kPid = 9;
const std::string kSecret = "hunter2-Zq9";

// A secure field carrying the secret in everything that could be read from it, and in a child.
json secureField(const std::string& id) {
  return {{"id", id},
          {"AXRole", "AXTextField"},
          {"AXSubrole", "AXSecureTextField"},
          {"AXValue", kSecret},
          {"AXSelectedText", kSecret.substr(2, 5)},
          {"AXSelectedTextRange", {{"range", {2, 5}}}},
          {"AXDescription", "pw " + kSecret},
          {"AXTitle", kSecret},
          {"AXPlaceholderValue", kSecret},
          {"children", {{{"AXRole", "AXStaticText"}, {"AXValue", "inner " + kSecret}}}}};
}

json staticText(const std::string& text) {
  return {{"AXRole", "AXStaticText"}, {"AXValue", text}};
}

json desktopWith(const std::string& bundleId, json windowChildren, const std::string& focus) {
  json application = app(kPid, bundleId, "App", {window("w", std::move(windowChildren), "Login")});
  application["AXFocusedUIElement"] = {{"element", focus}};
  // The application answers a copy chord with its focused element's selection, as applications
  // do: a chord posted while a password field has focus would hand out part of the secret.
  application["copy"] = json::object();
  json doc = {{"frontmost", kPid}, {"applications", {application}}};
  doc["audio"] = {{"processes", json::array()}};
  return doc;
}

TEST(Security, NoCommandRevealsASecureField) {
  json page = {
      {"id", "page"},
      {"AXRole", "AXWebArea"},
      {"AXURL", {{"url", "https://bank.example/login"}}},
      {"children",
       {staticText("Sign in"), {{"AXRole", "AXGroup"}, {"children", {secureField("pagepw")}}}}}};
  json emptyField = {{"id", "user"}, {"AXRole", "AXTextField"}, {"AXValue", ""}};
  json group = {{"id", "form"},
                {"AXRole", "AXGroup"},
                {"children", {staticText("Password:"), secureField("nestedpw")}}};
  struct Case {
    const char* name;
    json doc;
  };
  const std::vector<Case> cases = {
      {"focused secure field", desktopWith("com.example.app", {secureField("pw")}, "pw")},
      {"focused secure field in a browser page",
       desktopWith("com.google.Chrome", {{{"AXRole", "AXGroup"}, {"children", {page}}}}, "pagepw")},
      {"secure field beside an empty focused field",
       desktopWith("com.example.app", {emptyField, secureField("pw")}, "user")},
      {"secure field inside the focused group", desktopWith("com.example.app", {group}, "form")},
      {"secure field in a page whose web area is focused",
       desktopWith("com.google.Chrome", {page}, "page")},
      {"nothing focused, secure field in the page",
       desktopWith("com.google.Chrome", {page}, "missing")},
  };
  const std::vector<std::string> commands = {
      "context",          "context-clip",       "caret",
      "identity",         "scribe-snapshot",    "scribe-select-range 0 4",
      "webarea-probe",    "verify-arm",         "verify-poll",
      "verify-disarm",    "slack-huddle-check", "slack-huddle-any-window",
      "teams-call-check", "mic-holders",        "unknown words"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk(c.doc);
    desk.services.axDebug = true;
    const Handlers handlers = makeHandlers(desk.services);
    for (const std::string& command : commands) {
      SCOPED_TRACE(command);
      const Outcome outcome = handleCommand(command, handlers, true);
      std::string seen;
      std::size_t at = 0;
      while (at < outcome.output.size()) {
        const std::size_t end = outcome.output.find('\n', at);
        const std::string line = outcome.output.substr(at, end - at);
        at = end + 1;
        seen += line + "\n";
        if (auto decoded = base64Decode(line)) seen += *decoded + "\n";
      }
      for (const std::string& piece : {kSecret, kSecret.substr(2, 5)})
        EXPECT_EQ(seen.find(piece), std::string::npos) << seen;
    }
  }
}

}  // namespace
}  // namespace orvix::axhelper
