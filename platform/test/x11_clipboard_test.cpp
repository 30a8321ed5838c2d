// The X11 clipboard: the type ↔ target mapping, and our owner against xclip on a private display
// (scripts/x-displays.sh).
#include "linux/x11_clipboard.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>

#include "pulse_test_support.h"
#include "x11_displays.h"

namespace orvix::linuxbackend {
namespace {

using pulsetest::runCommand;
using pulsetest::shellQuote;
using pulsetest::waitUntil;

pb::Bytes bytes(std::string_view text) {
  return pb::Bytes(text.begin(), text.end());
}

std::vector<std::string> names(const std::vector<SelectionTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets)
    out.push_back(t.name);
  return out;
}

TEST(X11ClipboardMappingTest, ItemTypesBecomeTargets) {
  pb::PasteboardItem item;
  item.setString(pb::kPasteboardTypeString, "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");  // hé € 😀
  item.setString(pb::kPasteboardTypeHTML, "<b>x</b>");
  item.setData(pb::kConcealedType, {});
  item.setString("com.example.note", "n");
  item.setString("TARGETS", "not a data type");
  const auto targets = targetsForItem(item);
  EXPECT_EQ(names(targets),
            (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "text/plain",
                                      "STRING", "TEXT", "text/html", "x-kde-passwordManagerHint",
                                      "com.example.note"}));
  // STRING is Latin-1: é stays (one byte), € and the emoji (a surrogate pair) become one '?'.
  const auto string = std::find_if(targets.begin(), targets.end(),
                                   [](const auto& t) { return t.name == "STRING"; });
  EXPECT_EQ(string->data, bytes("h\xe9 ? ?"));
  EXPECT_EQ(targets[4].type, "UTF8_STRING");  // TEXT is answered as UTF-8
  EXPECT_EQ(targets[6].data, bytes("secret"));
}

TEST(X11ClipboardMappingTest, TargetsBecomeItemTypes) {
  const struct {
    const char* what;
    std::vector<SelectionTarget> targets;
    std::vector<std::pair<std::string, pb::Bytes>> expected;
  } cases[] = {
      {"the best text target gives the text, once",
       {{"STRING", "STRING", bytes("latin")},
        {"UTF8_STRING", "UTF8_STRING", bytes("utf8")},
        {"text/html", "text/html", bytes("<i>")}},
       {{std::string(pb::kPasteboardTypeString), bytes("utf8")},
        {std::string(pb::kPasteboardTypeHTML), bytes("<i>")}}},
      {"STRING alone is Latin-1",
       {{"STRING", "STRING", bytes("h\xe9")}},
       {{std::string(pb::kPasteboardTypeString), bytes("h\xc3\xa9")}}},
      {"the password hint marks the item concealed only when it says secret",
       {{"x-kde-passwordManagerHint", "x-kde-passwordManagerHint", bytes("secret")},
        {"image/png", "image/png", bytes("PNG")}},
       {{std::string(pb::kConcealedType), {}}, {"image/png", bytes("PNG")}}},
      {"another hint keeps its name; targets that hold no data are left out",
       {{"x-kde-passwordManagerHint", "x-kde-passwordManagerHint", bytes("other")},
        {"PIXMAP", "PIXMAP", bytes("1234")}},
       {{"x-kde-passwordManagerHint", bytes("other")}}},
      {"UTF-16 HTML with a byte-order mark becomes UTF-8",
       {{"text/html", "text/html", pb::Bytes{0xFF, 0xFE, '<', 0, 0xE9, 0}}},
       {{std::string(pb::kPasteboardTypeHTML), bytes("<\xc3\xa9")}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(itemForTargets(c.targets).types, c.expected) << c.what;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (haveTools()) displays_ = x11test::PrivateDisplays::start(error_);
  }
  static void TearDownTestSuite() { displays_.reset(); }
  static bool haveTools() {
    return runCommand("command -v Xvfb >/dev/null 2>&1 && command -v xclip >/dev/null 2>&1")
        .has_value();
  }
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
    ASSERT_TRUE(displays_) << error_;
    displays_->useInner();
    clipboard_ = X11Clipboard::open();
    ASSERT_TRUE(clipboard_);
  }

  // What xclip reads as `target`; nullopt when it fails (the target is refused).
  static std::optional<std::string> xclipOut(const std::string& target) {
    return runCommand("xclip -selection clipboard -o -t " + shellQuote(target) + " 2>/dev/null");
  }
  // xclip takes the selection, offering `text` as `target`; it keeps serving in the background
  // until another client takes the selection or the display goes.
  static void xclipIn(const std::string& text, const std::string& target) {
    ASSERT_TRUE(runCommand("printf %s " + shellQuote(text) +
                           " | xclip -selection clipboard -i -t " + shellQuote(target) +
                           " >/dev/null 2>&1"));
  }

  static inline std::unique_ptr<x11test::PrivateDisplays> displays_;
  static inline std::string error_;
  std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, XclipReadsWhatWeWrite) {
  const std::int64_t before = clipboard_->changeCount();
  EXPECT_EQ(clipboard_->clearContents(), before + 1);
  EXPECT_EQ(xclipOut("TARGETS"), "TARGETS\nTIMESTAMP\n");
  EXPECT_EQ(xclipOut("UTF8_STRING"), std::nullopt);

  pb::PasteboardItem item;
  item.setString(pb::kPasteboardTypeString, "h\xc3\xa9llo");
  item.setString(pb::kPasteboardTypeHTML, "<b>h\xc3\xa9llo</b>");
  item.setData(pb::kConcealedType, {});
  ASSERT_TRUE(clipboard_->writeItems({item}));
  EXPECT_EQ(xclipOut("TARGETS"),
            "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\ntext/plain\nSTRING\nTEXT\n"
            "text/html\nx-kde-passwordManagerHint\n");
  EXPECT_EQ(xclipOut("UTF8_STRING"), "h\xc3\xa9llo");
  EXPECT_EQ(xclipOut("STRING"), "h\xe9llo");
  EXPECT_EQ(xclipOut("text/html"), "<b>h\xc3\xa9llo</b>");
  EXPECT_EQ(xclipOut("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(xclipOut("image/png"), std::nullopt);

  // Writing again adds to what the owner offers; the owner does not change.
  pb::PasteboardItem more;
  more.setString("com.example.note", "n");
  ASSERT_TRUE(clipboard_->writeItems({more}));
  EXPECT_EQ(xclipOut("com.example.note"), "n");
  EXPECT_EQ(clipboard_->changeCount(), before + 1);
  EXPECT_EQ(clipboard_->items(), (std::vector<pb::PasteboardItem>{item, more}));

  // Data that does not fit one answer is refused whole; what was there stays.
  pb::PasteboardItem huge;
  huge.setData(pb::kPasteboardTypeString, pb::Bytes(clipboard_->maxDataSize() + 1, 'x'));
  EXPECT_FALSE(clipboard_->writeItems({huge}));
  EXPECT_EQ(xclipOut("UTF8_STRING"), "h\xc3\xa9llo");
}

// Another client takes the selection: our owner ends (its window goes with its connection), the
// count moves, and items() reads what the other client offers.
TEST_F(X11ClipboardTest, AnotherOwnerEndsOursAndIsReadBack) {
  ASSERT_TRUE(clipboard_->setString("ours", pb::kPasteboardTypeString));
  const xcb_window_t ours = clipboard_->ownerWindow();
  ASSERT_TRUE(clipboard_->ownsSelection());
  const std::int64_t count = clipboard_->changeCount();

  // xclip takes the selection in its background process, maybe after the command returns.
  xclipIn("th\xc3\xa9irs", "UTF8_STRING");
  ASSERT_TRUE(waitUntil([&] { return !clipboard_->ownsSelection(); }));
  EXPECT_EQ(clipboard_->changeCount(), count + 1);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const auto windowGone = [&] {
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, ours), &error));
    const bool gone = error != nullptr;
    std::free(error);
    return gone;
  };
  EXPECT_TRUE(waitUntil(windowGone));
  xcb_disconnect(c);
  pb::PasteboardItem text;
  text.setString(pb::kPasteboardTypeString, "th\xc3\xa9irs");
  EXPECT_EQ(clipboard_->items(), std::vector<pb::PasteboardItem>{text});

  xclipIn("<i>x</i>", "text/html");
  ASSERT_TRUE(waitUntil([&] { return clipboard_->changeCount() == count + 2; }));
  pb::PasteboardItem html;
  html.setString(pb::kPasteboardTypeHTML, "<i>x</i>");
  EXPECT_EQ(clipboard_->items(), std::vector<pb::PasteboardItem>{html});
  EXPECT_EQ(clipboard_->stringForType(pb::kPasteboardTypeString), std::nullopt);

  // A later write takes the selection back (and xclip, losing it, exits).
  ASSERT_TRUE(clipboard_->setString("again", pb::kPasteboardTypeString));
  EXPECT_TRUE(clipboard_->ownsSelection());
  EXPECT_EQ(xclipOut("UTF8_STRING"), "again");
  EXPECT_EQ(clipboard_->changeCount(), count + 3);
}

// An owner that never answers: items() gives up after its timeouts with nothing.
TEST_F(X11ClipboardTest, ASilentOwnerDoesNotHangTheRead) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto clipboard =
      X11Clipboard::open(nullptr, {std::chrono::milliseconds(100), std::chrono::milliseconds(300)});
  ASSERT_TRUE(clipboard);
  EXPECT_TRUE(clipboard->items().empty());
  xcb_disconnect(c);
}

}  // namespace
}  // namespace orvix::linuxbackend
