// Accessibility when the AT-SPI module (atspi_accessibility.h) cannot be loaded: a desktop that
// has not granted this process accessibility access.
#pragma once

#include "orvix/platform/accessibility.h"

namespace orvix::linuxbackend {

class UntrustedAccessibility : public ax::Accessibility {
 public:
  bool isProcessTrusted() override { return false; }
  ax::Element createApplication(pid_t pid) override;
  ax::Element createSystemWide() override;
  ax::AXError createObserver(pid_t pid, ax::ObserverCallback callback,
                             std::unique_ptr<ax::Observer>& out) override;
};

}  // namespace orvix::linuxbackend
