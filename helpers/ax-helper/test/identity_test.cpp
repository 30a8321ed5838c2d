#include <gtest/gtest.h>

#include "handlers.h"
#include "sim_fixture.h"

namespace orvix::axhelper {
namespace {

using namespace testing;

constexpr int kPid = 5;

json webArea(json url) {
  return {{"AXRole", "AXWebArea"}, {"AXURL", std::move(url)}};
}

json identityOf(const json& doc) {
  Desk desk(doc);
  return json::parse(readIdentity(desk.services));
}

json front(json application) {
  return {{"applications", json::array({std::move(application)})}, {"frontmost", kPid}};
}

TEST(Identity, Members) {
  const std::string longUrl = "https://example.com/" + std::string(600, 'a');
  const json page = webArea({{"url", "https://example.com/doc"}});
  struct Case {
    const char* name;
    json doc;
    json expected;
  };
  const std::vector<Case> cases = {
      {"browser page",
       front(app(kPid, "com.google.Chrome", "Google Chrome",
                 {window("w", {atDepth(page, 3)}, "Doc - Chrome")})),
       {{"app", "Google Chrome"},
        {"bundle", "com.google.Chrome"},
        {"title", "Doc - Chrome"},
        {"url", "https://example.com/doc"}}},
      {"address as text, cut to 512 characters",
       front(app(kPid, "com.apple.Safari", "Safari", {window("w", {webArea(longUrl)}, "Long")})),
       {{"app", "Safari"},
        {"bundle", "com.apple.Safari"},
        {"title", "Long"},
        {"url", longUrl.substr(0, 512)}}},
      {"address of another kind",
       front(app(kPid, "com.brave.Browser", "Brave", {window("w", {webArea(7)})})),
       {{"app", "Brave"}, {"bundle", "com.brave.Browser"}, {"title", ""}, {"url", ""}}},
      {"web area in an application that is not a listed browser",
       front(app(kPid, "com.electron.chat", "Chat", {window("w", {page}, "Chat")})),
       {{"app", "Chat"}, {"bundle", "com.electron.chat"}, {"title", "Chat"}, {"url", ""}}},
      {"browser without a window",
       front(app(kPid, "com.microsoft.edgemac", "Edge", {})),
       {{"app", "Edge"}, {"bundle", "com.microsoft.edgemac"}, {"title", ""}, {"url", ""}}},
      {"no frontmost application",
       {{"applications",
         json::array({app(kPid, "com.google.Chrome", "Chrome", {window("w", {page}, "T")})})}},
       {{"app", ""}, {"bundle", ""}, {"title", ""}, {"url", ""}}},
      {"untrusted",
       front(untrusted(app(kPid, "company.thebrowser.Browser", "Arc", {window("w", {page}, "T")}))),
       {{"app", "Arc"}, {"bundle", "company.thebrowser.Browser"}, {"title", ""}, {"url", ""}}},
      {"no name or bundle identifier",
       front({{"pid", kPid}}),
       {{"app", ""}, {"bundle", ""}, {"title", ""}, {"url", ""}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(identityOf(c.doc), c.expected) << c.name;
}

TEST(Identity, TitleFromMainWindowWhenNoneIsFocused) {
  json notes = app(kPid, "com.example.notes", "Notes", {window("w", json::array(), "Groceries")});
  notes.erase("AXFocusedWindow");
  notes["AXMainWindow"] = {{"element", "w"}};
  EXPECT_EQ(identityOf(front(notes))["title"], "Groceries");
}

TEST(Identity, OnlyBrowsersAreMadeAccessible) {
  for (const auto& [bundle, expected] : std::vector<std::pair<std::string, bool>>{
           {"com.google.Chrome", true}, {"com.example.notes", false}}) {
    Desk desk(front(app(kPid, bundle, "App", {window("w", json::array())})));
    readIdentity(desk.services);
    ax::Value manual;
    const bool set =
        ax::copyAttributeValue(desk.application(kPid), "AXManualAccessibility", manual) == 0;
    EXPECT_EQ(set, expected) << bundle;
  }
}

}  // namespace
}  // namespace orvix::axhelper
