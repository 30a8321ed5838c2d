// Prints an application's accessibility tree as the access model reads it, as JSON:
//
//   orvix_accessibility_dump <pid> [max-depth]
//   orvix_accessibility_dump --watch <pid> <seconds>
//
// The second form prints "watching", then one line per notification of the application for
// `seconds`: the notification's name, the element's role and its value.
//
// Each node holds the attributes below that answered (read in one batched call per node) and its
// children. The tests compare it with what the desktop's own accessibility tools report.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"
#include "orvix/platform/platform.h"

namespace {

using nlohmann::json;
using namespace orvix;

const std::vector<std::string_view> kAttributes = {"AXRole",
                                                   "AXSubrole",
                                                   "AXTitle",
                                                   "AXDescription",
                                                   "AXHelp",
                                                   "AXValue",
                                                   "AXURL",
                                                   "AXDOMIdentifier",
                                                   "AXDOMClassList",
                                                   "AXFocused",
                                                   "AXEnabled",
                                                   "AXSize",
                                                   "AXNumberOfCharacters",
                                                   "AXChildren"};

json toJson(const ax::Value& value) {
  if (auto s = value.as<std::string>()) return *s;
  if (auto n = value.as<ax::Number>()) return n->value;
  if (auto b = value.as<bool>()) return *b;
  if (auto u = value.as<ax::Url>()) return {{"url", u->text}};
  if (auto s = value.as<ax::Size>()) return {{"width", s->width}, {"height", s->height}};
  if (auto p = value.as<ax::Point>()) return {{"x", p->x}, {"y", p->y}};
  if (auto list = value.as<ax::List>()) {
    json out = json::array();
    for (const auto& item : *list) {
      if (!item.is<ax::Element>()) out.push_back(toJson(item));
    }
    return out;
  }
  return nullptr;
}

json dump(const ax::Element& element, int depth, int maxDepth) {
  std::vector<ax::AttributeAnswer> answers;
  json node = json::object();
  const ax::AXError error = ax::copyMultipleAttributeValues(element, kAttributes, false, answers);
  if (error != ax::kAXErrorSuccess) {
    node["error"] = error;
    return node;
  }
  std::vector<ax::Element> children;
  for (std::size_t i = 0; i < kAttributes.size(); ++i) {
    if (answers[i].error != ax::kAXErrorSuccess) continue;
    if (kAttributes[i] == "AXChildren") {
      if (auto list = answers[i].value.as<ax::List>()) {
        for (const auto& item : *list) {
          if (auto child = item.as<ax::Element>()) children.push_back(*child);
        }
      }
      continue;
    }
    node[std::string(kAttributes[i])] = toJson(answers[i].value);
  }
  if (depth < maxDepth && !children.empty()) {
    json list = json::array();
    for (const auto& child : children)
      list.push_back(dump(child, depth + 1, maxDepth));
    node["children"] = std::move(list);
  }
  return node;
}

int watch(ax::Accessibility& accessibility, pid_t pid, int seconds) {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::unique_ptr<ax::Observer> observer;
  const ax::AXError created = accessibility.createObserver(
      pid,
      [](const ax::Element& element, const std::string& name) {
        ax::Value role, value;
        ax::copyAttributeValue(element, "AXRole", role);
        ax::copyAttributeValue(element, "AXValue", value);
        std::cout << json::array({name, toJson(role), toJson(value)}).dump() << std::endl;
      },
      observer);
  if (created != ax::kAXErrorSuccess) {
    std::cerr << "createObserver: " << created << "\n";
    return 1;
  }
  const ax::Element app = accessibility.createApplication(pid);
  for (auto name : {ax::kAXValueChangedNotification, ax::kAXSelectedTextChangedNotification,
                    ax::kAXFocusedUIElementChangedNotification}) {
    if (ax::AXError error = observer->addNotification(app, name)) {
      std::cerr << "addNotification: " << error << "\n";
      return 1;
    }
  }
  observer->attach([&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
    wake.notify_one();
  });
  std::cout << "watching" << std::endl;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock lock(mutex);
  while (std::chrono::steady_clock::now() < end) {
    wake.wait_until(lock, end, [&] { return !tasks.empty(); });
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  lock.unlock();
  observer->attach({});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orvix_accessibility_dump <pid> [max-depth]\n";
    return 2;
  }
  auto& accessibility = platform::accessibility();
  if (!accessibility.isProcessTrusted()) {
    std::cerr << "not trusted\n";
    return 1;
  }
  if (std::string_view(argv[1]) == "--watch") {
    if (argc < 4) return 2;
    return watch(accessibility, static_cast<pid_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
  const int maxDepth = argc > 2 ? std::atoi(argv[2]) : 60;
  const ax::Element app = accessibility.createApplication(pid);
  json out = dump(app, 0, maxDepth);
  for (const auto* name : {"AXWindows", "AXFocusedWindow", "AXMainWindow"}) {
    ax::Value value;
    const ax::AXError error = ax::copyAttributeValue(app, name, value);
    if (error != ax::kAXErrorSuccess) {
      out[name] = error;
    } else if (auto list = value.as<ax::List>()) {
      out[name] = list->size();
    } else if (auto window = value.as<ax::Element>()) {
      ax::Value title;
      ax::copyAttributeValue(*window, "AXTitle", title);
      out[name] = toJson(title);
    }
  }
  pid_t reported = 0;
  ax::getPid(app, reported);
  out["pid"] = reported;
  std::cout << out.dump() << "\n";
  return 0;
}
