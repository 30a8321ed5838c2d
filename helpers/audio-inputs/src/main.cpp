// orvix-audio-inputs: prints the audio input devices and the lid state as one JSON line, then
// exits with status 0.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "inventory.h"
#include "orvix/common/log.h"
#include "orvix/platform/platform.h"

int main() {
  orvix::devices::DeviceQueries queries(orvix::platform::audioHardware(),
                                        orvix::platform::powerRegistry());
  orvix::writeAll(STDOUT_FILENO, orvix::inputs::inventoryLine(queries) + "\n");
  // Platform threads may still run: leave without static destructors.
  std::_Exit(0);
}
