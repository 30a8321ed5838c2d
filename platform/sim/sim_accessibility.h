// Accessibility backed by the stand-in desktop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "orvix/platform/accessibility.h"
#include "sim/sim_desktop.h"

namespace orvix::sim {

class SimObserver;

class SimAccessibility : public ax::Accessibility {
 public:
  explicit SimAccessibility(SimDesktop& desktop) : desktop_(desktop) {}

  bool isProcessTrusted() override;
  ax::Element createApplication(pid_t pid) override;
  ax::Element createSystemWide() override;
  ax::AXError createObserver(pid_t pid, ax::ObserverCallback callback,
                             std::unique_ptr<ax::Observer>& out) override;

  // The element with this identity (its "id" in the desktop file, or its path), for tests.
  ax::Element elementWithIdentity(std::string_view identity);

  // Attribute and parameterized reads answered so far (for benchmarks).
  std::uint64_t readCount() const { return reads_.load(std::memory_order_relaxed); }
  void resetReadCount() { reads_.store(0, std::memory_order_relaxed); }

  // Called by the desktop after a new version was installed: delivers notifications.
  void worldChanged(const std::shared_ptr<const World>& before,
                    const std::shared_ptr<const World>& after);

  // Internal to the stand-in.
  SimDesktop& desktop() { return desktop_; }
  void countRead() { reads_.fetch_add(1, std::memory_order_relaxed); }
  float defaultTimeout() const { return defaultTimeout_.load(); }
  void setDefaultTimeout(float seconds) { defaultTimeout_ = seconds; }
  void attributeWritten(const std::shared_ptr<const World>& world, int index,
                        std::string_view attribute);
  void removeObserver(SimObserver* observer);

 private:
  SimDesktop& desktop_;
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<float> defaultTimeout_{0};  // 0: the platform default (no limit here)
  std::mutex observersMutex_;
  std::vector<SimObserver*> observers_;
};

}  // namespace orvix::sim
