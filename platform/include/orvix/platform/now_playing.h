// The system's now-playing service, modelled on the private MediaRemote functions of macOS: two
// queries that answer through callbacks delivered on a serial queue the caller names (is the
// now-playing application playing; the now-playing client), two reads of a client (its bundle
// identifier and, optionally, its parent application's), and a command sender.
//
// The functions are resolved once, when the service is opened; a function the platform does not
// offer is left empty, and a platform without the service at all opens to nothing. A macOS backend
// fills each member with the symbol of the same name (dlsym), unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvix/common/serial_queue.h"

namespace orvix::np {

// MRMediaRemoteCommand values this system sends.
enum class Command : std::uint32_t {
  Play = 0,
  Pause = 1,
};

// An opaque now-playing client (MRNowPlayingClientRef), reference-counted like the platform's.
class Client {
 public:
  virtual ~Client() = default;
};
using ClientRef = std::shared_ptr<const Client>;

using IsPlayingCallback = std::function<void(bool playing)>;
// Receives the client, or null when nothing is the now-playing application.
using ClientCallback = std::function<void(ClientRef client)>;

struct NowPlayingFunctions {
  // MRMediaRemoteGetNowPlayingApplicationIsPlaying(queue, callback). The callback runs on `queue`,
  // late or never when the service does not answer; it may outlive the caller's wait.
  std::function<void(std::shared_ptr<SerialQueue> queue, IsPlayingCallback callback)>
      getNowPlayingApplicationIsPlaying;
  // MRMediaRemoteGetNowPlayingClient(queue, callback), delivered like the query above.
  std::function<void(std::shared_ptr<SerialQueue> queue, ClientCallback callback)>
      getNowPlayingClient;
  // MRNowPlayingClientGetBundleIdentifier(client): none when the client has none.
  std::function<std::optional<std::string>(const ClientRef& client)> clientGetBundleIdentifier;
  // MRNowPlayingClientGetParentAppBundleIdentifier(client); optional, may be empty.
  std::function<std::optional<std::string>(const ClientRef& client)>
      clientGetParentAppBundleIdentifier;
  // MRMediaRemoteSendCommand(command, options): true when the command was delivered. It goes to
  // the application the latest queries found to be now playing.
  std::function<bool(Command command, const void* options)> sendCommand;
  // Optional, and no member of the five above: an identity of the process behind a client that
  // changes when another process takes over the same application name (the unique bus name on
  // Linux). Empty when the platform cannot tell processes apart; none for a client it cannot
  // identify.
  std::function<std::optional<std::string>(const ClientRef& client)> clientGetProcessIdentity;
};

}  // namespace orvix::np
