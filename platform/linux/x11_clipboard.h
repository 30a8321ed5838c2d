// The general pasteboard on X11: the CLIPBOARD selection (XCB, XFixes). See
// platform/linux/README.md for the type ↔ target mapping.
//
// Writes take the selection with an owner of our own: a thread with its own connection and an
// invisible window that answers other clients' requests until another client takes the selection,
// then ends and lets its connection and contents go. Reads ask the current owner for its targets
// and their data, each answer waited for with a timeout. The change count counts the selection's
// owner changes that XFixes reports.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/pasteboard.h"

namespace orvix::linuxbackend {

// One target of the selection: its name, the type of its data (the property type) and the data.
struct SelectionTarget {
  std::string name;
  std::string type;
  pb::Bytes data;

  friend bool operator==(const SelectionTarget&, const SelectionTarget&) = default;
};

// The targets our owner offers for `item` (TARGETS and TIMESTAMP not included), in order.
std::vector<SelectionTarget> targetsForItem(const pb::PasteboardItem& item);
// The item for what an owner answered (`targets` in the owner's order, each with the type and
// data of its answer); an item without types when nothing in it maps to a type.
pb::PasteboardItem itemForTargets(const std::vector<SelectionTarget>& targets);
// Whether items() asks the owner for the data of a target named `name` (the meta targets and the
// text names after the first are not read).
bool isReadableTarget(std::string_view name);

// How long items() waits for one answer of the owner, and for all of them.
struct X11ClipboardTimeouts {
  std::chrono::milliseconds answer{1000};
  std::chrono::milliseconds read{3000};
};

class X11Clipboard final : public pb::Pasteboard {
 public:
  using Timeouts = X11ClipboardTimeouts;

  // Opens a connection to `display` (nullptr: $DISPLAY). nullptr when there is no display or it
  // cannot be opened.
  static std::unique_ptr<X11Clipboard> open(const char* display = nullptr, Timeouts timeouts = {});
  // Gives the selection up if our owner still holds it.
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::int64_t changeCount() override;
  // The current owner's item: ours as written; another client's read through its targets. Empty
  // when nobody owns the selection or the owner offers nothing we read.
  std::vector<pb::PasteboardItem> items() override;
  // Takes the selection with nothing offered (TARGETS lists only TARGETS and TIMESTAMP).
  std::int64_t clearContents() override;
  // Adds the items to what our owner offers while it holds the selection; otherwise takes the
  // selection with these items alone. False, with nothing written, when any data is larger than
  // maxDataSize() or the selection cannot be taken.
  bool writeItems(const std::vector<pb::PasteboardItem>& items) override;

  // The largest data of one type that fits one answer (the server's request size).
  std::size_t maxDataSize() const { return maxDataSize_; }
  // Whether our owner holds the selection now.
  bool ownsSelection();
  // The window of our latest owner (it goes when the owner ends); none before the first write.
  xcb_window_t ownerWindow();

  class Owner;

 private:
  struct Connection;
  explicit X11Clipboard(std::unique_ptr<Connection> connection, std::string display,
                        Timeouts timeouts);
  // Starts an owner with `items` in place of the current one; false when it could not take the
  // selection (the old owner then stays).
  bool replaceOwner(std::vector<pb::PasteboardItem> items);
  // Reads the events that came so far, counting owner changes; with `sync`, after a round trip.
  void pump(bool sync);
  xcb_window_t currentOwner();
  // Asks the owner for `target`; its type and data, nullopt when refused or not answered in time.
  std::optional<SelectionTarget> convert(xcb_atom_t target,
                                         std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::unique_ptr<Connection> c_;
  std::string display_;
  Timeouts timeouts_;
  std::size_t maxDataSize_ = 0;
  std::int64_t changeCount_ = 0;
  xcb_window_t lastOwner_ = XCB_WINDOW_NONE;  // without XFixes: the owner seen last
  std::shared_ptr<Owner> owner_;
};

}  // namespace orvix::linuxbackend
