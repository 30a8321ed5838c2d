// One connection to the PulseAudio sound server, shared by the audio backends of a process: a
// threaded main loop (its own thread, started on first use and kept for the life of the object)
// and a context connected on first use. When the server cannot be reached, or the connection
// dies, the next call that needs the server tries to connect again.
//
// All libpulse calls happen with the main-loop lock held. Callbacks from libpulse run on the
// main-loop thread with that lock held too; what they hand to the rest of the process goes
// through queues, never by calling user code there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <pulse/def.h>

#include "orvix/platform/audio.h"

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace orvix::linuxbackend {

// A device port (pa_source_port_info / pa_sink_port_info).
struct PulsePort {
  std::string name;
  std::string description;
  int available = 0;  // pa_port_available_t: 0 unknown (no jack detection), 1 no, 2 yes
  int type = 0;       // pa_device_port_type_t, 0 unknown
};

// A source or a sink, copied out of the server's answer.
struct PulseDevice {
  bool isSource = false;
  std::uint32_t index = 0;
  audio::ObjectID id = audio::kUnknownObject;        // this process's object id for it
  audio::ObjectID streamId = audio::kUnknownObject;  // its one stream's object id
  std::string name;
  std::string description;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  bool mute = false;
  bool isMonitor = false;                 // a source that monitors a sink
  std::string monitorSourceName;          // sinks: the name of their monitor source
  std::optional<std::string> bus;         // property device.bus
  std::optional<std::string> formFactor;  // property device.form_factor
  std::optional<std::string> api;         // property device.api ("alsa", "bluez", ...)
  // The Bluetooth profile: api.bluez5.profile, else bluetooth.protocol ("a2dp_sink", ...).
  std::optional<std::string> bluetoothProfile;
  std::vector<PulsePort> ports;
  std::optional<std::string> activePort;

  friend bool operator==(const PulseDevice&, const PulseDevice&) = default;
};

// A playback stream (sink input) or a recording stream (source output) of a client.
struct PulseStream {
  bool playback = true;
  std::uint32_t index = 0;
  std::uint32_t client = PA_INVALID_INDEX;  // PA_INVALID_INDEX for streams a module owns
  std::uint32_t device = PA_INVALID_INDEX;  // the sink or source it plays to / records from
  bool corked = false;
  std::optional<std::string> processId;      // property application.process.id
  std::optional<std::string> processBinary;  // property application.process.binary
  std::optional<std::string> applicationId;  // property application.id
  bool volumeWritable = false;               // playback streams whose volume can be set
  std::vector<std::uint32_t> volume;         // pa_volume_t per channel
  // This process's object id for the process the stream belongs to; kUnknownObject for streams
  // a module owns.
  audio::ObjectID processObject = audio::kUnknownObject;

  friend bool operator==(const PulseStream&, const PulseStream&) = default;
};

struct PulseServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
  // A random number the server draws when it starts: the same value means the same server
  // instance (object indexes of one instance mean nothing to the next).
  std::uint32_t cookie = 0;
};

// The whole device state at one moment: sources, sinks and streams in index order.
struct PulseSnapshot {
  PulseServerInfo server;
  std::vector<PulseDevice> sources;
  std::vector<PulseDevice> sinks;
  std::vector<PulseStream> playbacks;   // sink inputs
  std::vector<PulseStream> recordings;  // source outputs
};

class PulseConnection {
 public:
  // `server` as in PULSE_SERVER ("unix:/path"); nullopt: libpulse's usual lookup (PULSE_SERVER,
  // then the client configuration). Nothing connects before the first call that needs it.
  explicit PulseConnection(std::optional<std::string> server = std::nullopt);
  ~PulseConnection();

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // The process's connection (libpulse's usual server lookup), created on first use and kept
  // for the life of the process.
  static std::shared_ptr<PulseConnection> shared();

  // Holds the main-loop lock, except on the main-loop thread itself, which already holds it
  // whenever it runs our code.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
    bool locked_;
  };

  pa_threaded_mainloop* mainloop() const { return mainloop_; }

  // The connected context, connecting (or reconnecting) first when needed; null when the server
  // cannot be reached (`error` then holds the libpulse error code). Needs the lock; waits for
  // the server, so never call it on the main-loop thread.
  pa_context* contextLocked(int& error);
  // The context if it is connected right now, without trying to connect. Needs the lock.
  pa_context* readyContextLocked() const;
  // Waits for `op` to finish (or be cancelled because the connection died) and unrefs it, at most
  // until `deadline` (pa_rtclock_now() time; 0: answerDeadline()), after which the operation is
  // cancelled (none of its callbacks runs any more) and timedOut() tells. Needs the lock; false
  // when the operation did not complete.
  bool waitLocked(pa_operation* op, pa_usec_t deadline = 0);
  // How long the server has to answer one request, or to get a stream ready: kAnswerTimeout from
  // now, or the end of the calling thread's Budget if that is sooner.
  static pa_usec_t answerDeadline();
  // Whether the last wait of the calling thread ended at its deadline.
  static bool timedOut();

  // While it exists, every wait of the calling thread on the server (connecting, requests,
  // streams getting ready) ends by `duration` from its making; nested budgets keep the sooner
  // end. For paths that must finish whatever the server does (process exit, teardown).
  class Budget {
   public:
    explicit Budget(std::chrono::milliseconds duration);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

   private:
    pa_usec_t saved_;
  };
  static constexpr std::chrono::milliseconds kAnswerTimeout{3000};
  // Wakes every waitLocked / contextLocked caller; for stream callbacks of other backends.
  void signalLocked();
  // Connects `stream` for recording from `source` and waits until it is ready or has failed.
  // The stream's state callback must call signalLocked(). Needs the lock; answers 0 or a
  // libpulse error code.
  int connectRecordLocked(pa_context* context, pa_stream* stream, const char* source,
                          const pa_buffer_attr& attributes, pa_stream_flags_t flags);
  // Lets go of a record stream (one reference): clears its callbacks, so none runs afterwards,
  // and disconnects it; a stream the server is still making (its start timed out) is
  // disconnected as soon as the server has made it, so that it never stays open. Needs the lock.
  static void releaseRecordStreamLocked(pa_stream* stream);
  // The buffer attributes of a live record stream: the server's defaults, but fragments of
  // `fragment`, since a live source only delivers in small pieces when the client asks for them.
  static pa_buffer_attr recordAttributes(pa_usec_t fragment, const pa_sample_spec& spec);

  // Fetches take the lock themselves. They answer 0 or a libpulse error code; a device that
  // does not exist is no error (nullopt).
  int fetchSnapshot(PulseSnapshot& out);
  int fetchServerInfo(PulseServerInfo& out);
  // The device with object id `id` (a source or a sink seen on the current connection), or the
  // device owning the stream with that id.
  int fetchDevice(audio::ObjectID id, std::optional<PulseDevice>& out);
  int fetchSourceByName(const std::string& name, std::optional<PulseDevice>& out);
  int fetchSinkByName(const std::string& name, std::optional<PulseDevice>& out);

  // Changes take the lock themselves and wait for the server's answer: 0 or a libpulse error
  // code (PA_ERR_NOENTITY for an object that is not there).
  // The mute flag of the source or sink with object id `device`.
  int setMute(audio::ObjectID device, bool mute);
  // The volume of one playback stream (sink input index), one pa_volume_t per channel.
  int setPlaybackVolume(std::uint32_t index, const std::vector<std::uint32_t>& volume);

  // What an object id stands for.
  // Process: the client process a set of streams belongs to (index unused).
  enum class ObjectKind { Source, Sink, SourceStream, SinkStream, Process };
  struct ObjectRef {
    std::uint64_t connection;  // the connection the index belongs to
    ObjectKind kind;
    std::uint32_t index;
  };
  std::optional<ObjectRef> lookup(audio::ObjectID id) const;
  // Which connection is current: incremented each time a context becomes ready.
  std::uint64_t connectionNumber() const;

  // Called on the main-loop thread, with the lock held, after any change to sources, sinks,
  // streams or the server defaults, and when the connection is lost. Must only hand the news on
  // (post to a queue) and never block or call back into the connection.
  using ChangeHandler = std::function<void()>;
  int addChangeHandler(ChangeHandler handler);
  // After it returns the handler is not running and not called again.
  void removeChangeHandler(int token);

 private:
  struct Fetch;
  struct ConnectWait;

  static void contextStateCallback(pa_context* context, void* self);
  void notifyChangeLocked();
  void dropContextLocked();
  audio::ObjectID idFor(ObjectKind kind, std::uint32_t index);
  void fillIds(PulseDevice& device);
  void fillProcessId(PulseStream& stream);
  int fetchDeviceLocked(pa_context* context, bool source, std::optional<std::uint32_t> index,
                        const std::string* name, std::optional<PulseDevice>& out);
  int fetchByName(bool source, const std::string& name, std::optional<PulseDevice>& out);

  const std::optional<std::string> server_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  // Guarded by the main-loop lock.
  pa_context* context_ = nullptr;
  // A thread is connecting context_ right now (and waits for the server without the lock).
  bool connecting_ = false;
  bool wasReady_ = false;
  std::int64_t lastFailureMs_ = 0;
  int lastError_ = 0;
  std::map<int, ChangeHandler> handlers_;
  int nextToken_ = 1;

  mutable std::mutex idMutex_;
  std::uint64_t connectionNumber_ = 0;  // guarded by idMutex_
  audio::ObjectID nextId_ = 0x100;
  std::map<std::tuple<std::uint64_t, int, std::uint32_t>, audio::ObjectID> ids_;
  std::map<audio::ObjectID, ObjectRef> refs_;
  // Process objects by (connection, process key): see fillProcessId.
  std::map<std::pair<std::uint64_t, std::string>, audio::ObjectID> processIds_;
};

}  // namespace orvix::linuxbackend
