// Accessibility on Linux: the AT-SPI protocol on the accessibility bus, spoken directly over
// GDBus. Built as a module of its own (liborvix_accessibility_atspi.so) that the platform layer
// loads when a process first asks for accessibility, so that only those processes load GLib.
//
// Elements are AT-SPI objects (bus name and object path); an application element is the root
// object of the application whose connection belongs to the process. Attributes are read as
// atspi_mapping.h describes. Reads are one D-Bus round trip per call; the pieces one batched read
// needs go out together, and inside a read pass (ax::ReadPass) what was fetched for an object
// is kept until the pass ends. Roles are kept for an object's life: an object never changes its
// role (web content makes a new object when an element's role changes).
#pragma once

#include <cstdint>

#include "orvix/platform/accessibility.h"

extern "C" {
// The backend, or null when the module cannot serve (it never fails for a missing bus: an
// unreachable bus is an untrusted process). Called once; the object lives until exit.
orvix::ax::Accessibility* orvix_atspi_accessibility_open();
// D-Bus calls made so far by this process's backend (for benchmarks).
std::uint64_t orvix_atspi_call_count();
}
