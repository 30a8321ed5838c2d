#include "linux/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

#include "orvix/common/clock.h"

namespace orvix::linuxbackend {

namespace {

// How long one connection attempt may take before it counts as failed.
constexpr pa_usec_t kConnectTimeoutUs = 3 * PA_USEC_PER_SEC;

// The end of the calling thread's budget (pa_rtclock_now() time), 0 for none; and whether its
// last wait ran into its deadline.
thread_local pa_usec_t budgetEnd = 0;
thread_local bool lastWaitTimedOut = false;
// After a failed attempt, calls within this time answer the same failure without trying again,
// so that a burst of reads against a missing server does not make a burst of attempts.
constexpr std::int64_t kRetryAfterMs = 200;

std::optional<std::string> property(const pa_proplist* list, const char* key) {
  if (!list) return std::nullopt;
  const char* value = pa_proplist_gets(list, key);
  if (!value) return std::nullopt;
  return std::string(value);
}

template <typename PortInfo>
void copyPorts(PortInfo** ports, std::uint32_t count, PortInfo* active, PulseDevice& d) {
  for (std::uint32_t k = 0; k < count; ++k) {
    const PortInfo* p = ports[k];
    if (!p) continue;
    PulsePort port;
    port.name = p->name ? p->name : "";
    port.description = p->description ? p->description : "";
    port.available = p->available;
    port.type = p->type;
    d.ports.push_back(std::move(port));
  }
  if (active && active->name) d.activePort = active->name;
}

template <typename Info>
void copyCommon(const Info* i, PulseDevice& d) {
  d.index = i->index;
  d.name = i->name ? i->name : "";
  d.description = i->description ? i->description : "";
  d.rate = i->sample_spec.rate;
  d.channels = i->sample_spec.channels;
  d.mute = i->mute != 0;
  d.bus = property(i->proplist, "device.bus");
  d.formFactor = property(i->proplist, "device.form_factor");
  d.api = property(i->proplist, "device.api");
  d.bluetoothProfile = property(i->proplist, "api.bluez5.profile");
  if (!d.bluetoothProfile) d.bluetoothProfile = property(i->proplist, "bluetooth.protocol");
  copyPorts(i->ports, i->n_ports, i->active_port, d);
}

PulseDevice fromSource(const pa_source_info* i) {
  PulseDevice d;
  d.isSource = true;
  copyCommon(i, d);
  d.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return d;
}

PulseDevice fromSink(const pa_sink_info* i) {
  PulseDevice d;
  d.isSource = false;
  copyCommon(i, d);
  d.monitorSourceName = i->monitor_source_name ? i->monitor_source_name : "";
  return d;
}

template <typename Info>
PulseStream streamFrom(const Info* i, bool playback, std::uint32_t device) {
  PulseStream s;
  s.playback = playback;
  s.index = i->index;
  s.client = i->client;
  s.device = device;
  s.corked = i->corked != 0;
  s.processId = property(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  s.processBinary = property(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  s.applicationId = property(i->proplist, PA_PROP_APPLICATION_ID);
  s.volumeWritable = i->has_volume && i->volume_writable;
  s.volume.assign(i->volume.values, i->volume.values + i->volume.channels);
  return s;
}

// Whether the calling thread's budget has run out: a request is then not even sent, since one
// sent and then abandoned may still be carried out by the server.
bool budgetSpent() {
  return budgetEnd != 0 && pa_rtclock_now() >= budgetEnd;
}

// Keeps a context alive for the length of one request, whatever another thread drops meanwhile.
struct ContextHold {
  explicit ContextHold(pa_context* c) : context(pa_context_ref(c)) {}
  ~ContextHold() { pa_context_unref(context); }
  ContextHold(const ContextHold&) = delete;
  ContextHold& operator=(const ContextHold&) = delete;
  pa_context* context;
};

// The state callback of a record stream given up while the server was still making it: the
// server may make it later, and it must not stay open (a microphone in use for nothing).
void reapStream(pa_stream* stream, void*) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    pa_stream_disconnect(stream);
  } else if (!PA_STREAM_IS_GOOD(state)) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
  }
}

// The error of a request that did not complete: its time-out, or what the connection says.
int failedWaitError(pa_context* context) {
  if (lastWaitTimedOut) return PA_ERR_TIMEOUT;
  return std::max(pa_context_errno(context), static_cast<int>(PA_ERR_CONNECTIONTERMINATED));
}

void signalMainloop(pa_operation*, void* mainloop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

}  // namespace

// The answers of one info request, collected on the main-loop thread.
struct PulseConnection::Fetch {
  std::vector<PulseDevice> devices;
  std::vector<PulseStream> streams;
  PulseServerInfo server;
  int error = 0;

  static void source(pa_context* c, const pa_source_info* i, int eol, void* self) {
    auto* f = static_cast<Fetch*>(self);
    if (eol < 0) {
      f->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
      f->devices.push_back(fromSource(i));
    }
  }
  static void sink(pa_context* c, const pa_sink_info* i, int eol, void* self) {
    auto* f = static_cast<Fetch*>(self);
    if (eol < 0) {
      f->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
      f->devices.push_back(fromSink(i));
    }
  }
  static void sinkInput(pa_context* c, const pa_sink_input_info* i, int eol, void* self) {
    auto* f = static_cast<Fetch*>(self);
    if (eol < 0) {
      f->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
      f->streams.push_back(streamFrom(i, true, i->sink));
    }
  }
  static void sourceOutput(pa_context* c, const pa_source_output_info* i, int eol, void* self) {
    auto* f = static_cast<Fetch*>(self);
    if (eol < 0) {
      f->error = pa_context_errno(c);
    } else if (eol == 0 && i) {
      f->streams.push_back(streamFrom(i, false, i->source));
    }
  }
  static void serverInfo(pa_context* c, const pa_server_info* i, void* self) {
    auto* f = static_cast<Fetch*>(self);
    if (!i) {
      f->error = pa_context_errno(c) != PA_OK ? pa_context_errno(c) : PA_ERR_UNKNOWN;
      return;
    }
    f->server.defaultSinkName = i->default_sink_name ? i->default_sink_name : "";
    f->server.defaultSourceName = i->default_source_name ? i->default_source_name : "";
    f->server.cookie = i->cookie;
  }
};

struct PulseConnection::ConnectWait {
  pa_threaded_mainloop* mainloop;
  bool timedOut = false;

  static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* w = static_cast<ConnectWait*>(self);
    w->timedOut = true;
    pa_threaded_mainloop_signal(w->mainloop, 0);
  }
};

PulseConnection::Lock::Lock(PulseConnection& connection)
    : mainloop_(connection.mainloop_), locked_(!pa_threaded_mainloop_in_thread(mainloop_)) {
  if (locked_) pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::Lock::~Lock() {
  if (locked_) pa_threaded_mainloop_unlock(mainloop_);
}

PulseConnection::PulseConnection(std::optional<std::string> server) : server_(std::move(server)) {
  mainloop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(mainloop_, "orvix-pulse");
  pa_threaded_mainloop_start(mainloop_);
}

PulseConnection::~PulseConnection() {
  {
    Lock lock(*this);
    handlers_.clear();
    if (context_) dropContextLocked();
  }
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

std::shared_ptr<PulseConnection> PulseConnection::shared() {
  // Never destroyed: threads may still use it while the process exits.
  static auto* connection = new std::shared_ptr<PulseConnection>(new PulseConnection());
  return *connection;
}

void PulseConnection::contextStateCallback(pa_context* context, void* self) {
  auto* c = static_cast<PulseConnection*>(self);
  const pa_context_state_t state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state) && c->wasReady_ && context == c->context_) {
    // The connection died: every device is gone as far as listeners are concerned.
    c->wasReady_ = false;
    c->notifyChangeLocked();
  }
  pa_threaded_mainloop_signal(c->mainloop_, 0);
}

void PulseConnection::notifyChangeLocked() {
  // A copy, so that a handler may remove itself.
  const auto handlers = handlers_;
  for (const auto& [token, handler] : handlers)
    handler();
}

void PulseConnection::dropContextLocked() {
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  wasReady_ = false;
}

pa_context* PulseConnection::readyContextLocked() const {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  return nullptr;
}

pa_context* PulseConnection::contextLocked(int& error) {
  for (;;) {
    if (connecting_) {
      // Another thread is connecting: the attempt is its own (it alone may drop it), and it
      // wakes every waiter when the attempt ends, which its time-out bounds; a budget of this
      // thread's may end the wait sooner.
      if (budgetEnd == 0) {
        pa_threaded_mainloop_wait(mainloop_);
        continue;
      }
      if (budgetSpent()) {
        error = PA_ERR_TIMEOUT;
        return nullptr;
      }
      ConnectWait wait{mainloop_};
      pa_time_event* timer =
          pa_context_rttime_new(context_, budgetEnd, ConnectWait::timeout, &wait);
      pa_threaded_mainloop_wait(mainloop_);
      if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
      continue;
    }
    if (context_) {
      if (pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
      // Outside an attempt a context that is not ready has died.
      dropContextLocked();
    }
    if (lastFailureMs_ != 0 && monotonicMs() - lastFailureMs_ < kRetryAfterMs) {
      error = lastError_;
      return nullptr;
    }

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvix");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "orvix.native");
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "Orvix", props);
    pa_proplist_free(props);
    if (!context_) {
      error = lastError_ = PA_ERR_INTERNAL;
      lastFailureMs_ = monotonicMs();
      return nullptr;
    }
    pa_context_set_state_callback(context_, contextStateCallback, this);
    pa_context* attempt = context_;
    connecting_ = true;
    // Whatever the outcome, the attempt ends here and its waiters wake.
    struct EndAttempt {
      PulseConnection* self;
      ~EndAttempt() {
        self->connecting_ = false;
        pa_threaded_mainloop_signal(self->mainloop_, 0);
      }
    } endAttempt{this};

    int code = PA_OK;
    bool cutShort = false;
    if (pa_context_connect(attempt, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) >= 0) {
      ConnectWait wait{mainloop_};
      pa_usec_t deadline = pa_rtclock_now() + kConnectTimeoutUs;
      const bool shortened = budgetEnd != 0 && budgetEnd < deadline;
      if (shortened) deadline = budgetEnd;
      pa_time_event* timer = pa_context_rttime_new(attempt, deadline, ConnectWait::timeout, &wait);
      for (;;) {
        const pa_context_state_t state = pa_context_get_state(attempt);
        if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || wait.timedOut) break;
        pa_threaded_mainloop_wait(mainloop_);
      }
      if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
      if (pa_context_get_state(attempt) == PA_CONTEXT_READY) {
        wasReady_ = true;
        lastFailureMs_ = 0;
        {
          std::lock_guard lock(idMutex_);
          ++connectionNumber_;
        }
        pa_context_set_subscribe_callback(
            attempt,
            [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
              const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
              if (facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
                  facility == PA_SUBSCRIPTION_EVENT_SINK ||
                  facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
                  facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT ||
                  facility == PA_SUBSCRIPTION_EVENT_SERVER) {
                static_cast<PulseConnection*>(self)->notifyChangeLocked();
              }
            },
            this);
        const auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
            PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(attempt, mask, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
        // Whatever listeners saw before belongs to the old connection.
        notifyChangeLocked();
        return attempt;
      }
      code = wait.timedOut ? PA_ERR_TIMEOUT : pa_context_errno(attempt);
      cutShort = shortened && wait.timedOut;
    } else {
      code = pa_context_errno(attempt);
    }
    error = code != PA_OK ? code : PA_ERR_CONNECTIONREFUSED;
    // An attempt this thread's budget cut short says nothing of the server to other threads.
    if (!cutShort) {
      lastError_ = error;
      lastFailureMs_ = monotonicMs();
    }
    if (context_ == attempt) dropContextLocked();
    return nullptr;
  }
}

pa_usec_t PulseConnection::answerDeadline() {
  const pa_usec_t deadline =
      pa_rtclock_now() + static_cast<pa_usec_t>(kAnswerTimeout.count()) * PA_USEC_PER_MSEC;
  return budgetEnd != 0 ? std::min(deadline, budgetEnd) : deadline;
}

bool PulseConnection::timedOut() {
  return lastWaitTimedOut;
}

PulseConnection::Budget::Budget(std::chrono::milliseconds duration) : saved_(budgetEnd) {
  const pa_usec_t end =
      pa_rtclock_now() +
      static_cast<pa_usec_t>(std::max<std::int64_t>(duration.count(), 0)) * PA_USEC_PER_MSEC;
  budgetEnd = saved_ != 0 ? std::min(saved_, end) : end;
}

PulseConnection::Budget::~Budget() {
  budgetEnd = saved_;
}

bool PulseConnection::waitLocked(pa_operation* op, pa_usec_t deadline) {
  lastWaitTimedOut = false;
  if (!op) return false;
  if (deadline == 0) deadline = answerDeadline();
  pa_operation_set_state_callback(op, signalMainloop, mainloop_);
  // A server that is stopped or stuck keeps the connection and never answers: libpulse would
  // wait half a minute per request.
  ConnectWait wait{mainloop_};
  pa_time_event* timer =
      context_ ? pa_context_rttime_new(context_, deadline, ConnectWait::timeout, &wait) : nullptr;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !wait.timedOut)
    pa_threaded_mainloop_wait(mainloop_);
  if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    pa_operation_cancel(op);
    lastWaitTimedOut = true;
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return done;
}

void PulseConnection::signalLocked() {
  pa_threaded_mainloop_signal(mainloop_, 0);
}

int PulseConnection::connectRecordLocked(pa_context* context, pa_stream* stream, const char* source,
                                         const pa_buffer_attr& attributes,
                                         pa_stream_flags_t flags) {
  if (pa_stream_connect_record(stream, source, &attributes, flags) < 0) {
    return pa_context_errno(context);
  }
  ConnectWait wait{mainloop_};
  pa_time_event* timer =
      pa_context_rttime_new(context, answerDeadline(), ConnectWait::timeout, &wait);
  int result = PA_OK;
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      const int error = pa_context_errno(context);
      result = error == PA_OK ? PA_ERR_UNKNOWN : error;
      break;
    }
    if (wait.timedOut) {
      // The caller disconnects the stream it then has no use for.
      result = PA_ERR_TIMEOUT;
      break;
    }
    pa_threaded_mainloop_wait(mainloop_);
  }
  if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
  return result;
}

void PulseConnection::releaseRecordStreamLocked(pa_stream* stream) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_CREATING) {
    // The reference passes to the reaper, which lets go once the stream is made and closed.
    pa_stream_set_state_callback(stream, reapStream, nullptr);
    return;
  }
  if (state == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

pa_buffer_attr PulseConnection::recordAttributes(pa_usec_t fragment, const pa_sample_spec& spec) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &spec));
  return attr;
}

audio::ObjectID PulseConnection::idFor(ObjectKind kind, std::uint32_t index) {
  std::lock_guard lock(idMutex_);
  const auto key = std::make_tuple(connectionNumber_, static_cast<int>(kind), index);
  const auto found = ids_.find(key);
  if (found != ids_.end()) return found->second;
  const audio::ObjectID id = nextId_++;
  ids_.emplace(key, id);
  refs_.emplace(id, ObjectRef{connectionNumber_, kind, index});
  return id;
}

void PulseConnection::fillIds(PulseDevice& d) {
  d.id = idFor(d.isSource ? ObjectKind::Source : ObjectKind::Sink, d.index);
  d.streamId = idFor(d.isSource ? ObjectKind::SourceStream : ObjectKind::SinkStream, d.index);
}

void PulseConnection::fillProcessId(PulseStream& s) {
  // One object per process: streams with the same process id (and binary, so that a reused pid
  // of another program is another process) share it, whichever client made them. Streams that
  // name no process are grouped by client; streams a module owns belong to no process.
  std::string key;
  if (s.processId) {
    key = "pid:" + *s.processId + ":" + s.processBinary.value_or("");
  } else if (s.client != PA_INVALID_INDEX) {
    key = "client:" + std::to_string(s.client);
  } else {
    s.processObject = audio::kUnknownObject;
    return;
  }
  std::lock_guard lock(idMutex_);
  const auto [found, added] = processIds_.try_emplace({connectionNumber_, std::move(key)}, 0);
  if (added) {
    found->second = nextId_++;
    refs_.emplace(found->second, ObjectRef{connectionNumber_, ObjectKind::Process, 0});
  }
  s.processObject = found->second;
}

std::optional<PulseConnection::ObjectRef> PulseConnection::lookup(audio::ObjectID id) const {
  std::lock_guard lock(idMutex_);
  const auto found = refs_.find(id);
  if (found == refs_.end()) return std::nullopt;
  return found->second;
}

std::uint64_t PulseConnection::connectionNumber() const {
  std::lock_guard lock(idMutex_);
  return connectionNumber_;
}

int PulseConnection::fetchSnapshot(PulseSnapshot& out) {
  Lock lock(*this);
  int error = 0;
  pa_context* context = contextLocked(error);
  if (!context) return error;
  const ContextHold hold(context);
  if (budgetSpent()) return PA_ERR_TIMEOUT;
  Fetch server;
  Fetch sources;
  Fetch sinks;
  Fetch playbacks;
  Fetch recordings;
  // Sent together so that the five answers come in one round trip.
  pa_operation* serverOp = pa_context_get_server_info(context, Fetch::serverInfo, &server);
  pa_operation* sourcesOp = pa_context_get_source_info_list(context, Fetch::source, &sources);
  pa_operation* sinksOp = pa_context_get_sink_info_list(context, Fetch::sink, &sinks);
  pa_operation* playbacksOp =
      pa_context_get_sink_input_info_list(context, Fetch::sinkInput, &playbacks);
  pa_operation* recordingsOp =
      pa_context_get_source_output_info_list(context, Fetch::sourceOutput, &recordings);
  // Every operation is waited for, whatever the others answered, all by one deadline.
  const pa_usec_t deadline = answerDeadline();
  bool ok = true;
  bool late = false;
  for (pa_operation* op : {serverOp, sourcesOp, sinksOp, playbacksOp, recordingsOp}) {
    ok = waitLocked(op, deadline) && ok;
    late = late || timedOut();
  }
  if (late) return PA_ERR_TIMEOUT;
  int e = 0;
  for (const Fetch* f : {&server, &sources, &sinks, &playbacks, &recordings}) {
    if (!e) e = f->error;
  }
  if (!ok || e) {
    return e ? e
             : std::max(pa_context_errno(context), static_cast<int>(PA_ERR_CONNECTIONTERMINATED));
  }
  auto byIndex = [](const auto& a, const auto& b) { return a.index < b.index; };
  std::sort(sources.devices.begin(), sources.devices.end(), byIndex);
  std::sort(sinks.devices.begin(), sinks.devices.end(), byIndex);
  std::sort(playbacks.streams.begin(), playbacks.streams.end(), byIndex);
  std::sort(recordings.streams.begin(), recordings.streams.end(), byIndex);
  for (auto& d : sources.devices)
    fillIds(d);
  for (auto& d : sinks.devices)
    fillIds(d);
  for (auto& s : playbacks.streams)
    fillProcessId(s);
  for (auto& s : recordings.streams)
    fillProcessId(s);
  out.server = std::move(server.server);
  out.sources = std::move(sources.devices);
  out.sinks = std::move(sinks.devices);
  out.playbacks = std::move(playbacks.streams);
  out.recordings = std::move(recordings.streams);
  return 0;
}

int PulseConnection::fetchServerInfo(PulseServerInfo& out) {
  Lock lock(*this);
  int error = 0;
  pa_context* context = contextLocked(error);
  if (!context) return error;
  const ContextHold hold(context);
  if (budgetSpent()) return PA_ERR_TIMEOUT;
  Fetch server;
  if (!waitLocked(pa_context_get_server_info(context, Fetch::serverInfo, &server))) {
    return failedWaitError(context);
  }
  if (server.error) return server.error;
  out = std::move(server.server);
  return 0;
}

int PulseConnection::fetchDeviceLocked(pa_context* context, bool source,
                                       std::optional<std::uint32_t> index, const std::string* name,
                                       std::optional<PulseDevice>& out) {
  Fetch fetch;
  pa_operation* op = nullptr;
  if (source) {
    op = index ? pa_context_get_source_info_by_index(context, *index, Fetch::source, &fetch)
               : pa_context_get_source_info_by_name(context, name->c_str(), Fetch::source, &fetch);
  } else {
    op = index ? pa_context_get_sink_info_by_index(context, *index, Fetch::sink, &fetch)
               : pa_context_get_sink_info_by_name(context, name->c_str(), Fetch::sink, &fetch);
  }
  const bool done = waitLocked(op);
  if (fetch.error == PA_ERR_NOENTITY || (done && fetch.devices.empty() && !fetch.error)) {
    out.reset();
    return 0;
  }
  if (!done || fetch.error) {
    if (timedOut()) return PA_ERR_TIMEOUT;
    const int e = fetch.error ? fetch.error : pa_context_errno(context);
    return e ? e : PA_ERR_CONNECTIONTERMINATED;
  }
  fillIds(fetch.devices.front());
  out = std::move(fetch.devices.front());
  return 0;
}

int PulseConnection::fetchDevice(audio::ObjectID id, std::optional<PulseDevice>& out) {
  Lock lock(*this);
  int error = 0;
  pa_context* context = contextLocked(error);
  if (!context) return error;
  const ContextHold hold(context);
  if (budgetSpent()) return PA_ERR_TIMEOUT;
  const auto ref = lookup(id);
  if (!ref || ref->connection != connectionNumber()) {
    out.reset();
    return 0;
  }
  const bool source = ref->kind == ObjectKind::Source || ref->kind == ObjectKind::SourceStream;
  return fetchDeviceLocked(context, source, ref->index, nullptr, out);
}

int PulseConnection::fetchSourceByName(const std::string& name, std::optional<PulseDevice>& out) {
  return fetchByName(true, name, out);
}

int PulseConnection::fetchSinkByName(const std::string& name, std::optional<PulseDevice>& out) {
  return fetchByName(false, name, out);
}

int PulseConnection::fetchByName(bool source, const std::string& name,
                                 std::optional<PulseDevice>& out) {
  Lock lock(*this);
  int error = 0;
  pa_context* context = contextLocked(error);
  if (!context) return error;
  const ContextHold hold(context);
  if (budgetSpent()) return PA_ERR_TIMEOUT;
  if (name.empty()) {
    out.reset();
    return 0;
  }
  return fetchDeviceLocked(context, source, std::nullopt, &name, out);
}

namespace {

// The outcome of one change request, collected on the main-loop thread.
struct Outcome {
  pa_threaded_mainloop* mainloop;
  bool success = false;
  int error = 0;

  static void done(pa_context* c, int success, void* self) {
    auto* o = static_cast<Outcome*>(self);
    o->success = success != 0;
    if (!success) o->error = pa_context_errno(c);
    pa_threaded_mainloop_signal(o->mainloop, 0);
  }
};

}  // namespace

int PulseConnection::setMute(audio::ObjectID device, bool mute) {
  Lock lock(*this);
  int error = 0;
  pa_context* context = contextLocked(error);
  if (!context) return error;
  const ContextHold hold(context);
  if (budgetSpent()) return PA_ERR_TIMEOUT;
  const auto ref = lookup(device);
  if (!ref || ref->connection != connectionNumber() ||
      (ref->kind != ObjectKind::Source && ref->kind != ObjectKind::Sink)) {
    return PA_ERR_NOENTITY;
  }
  Outcome outcome{mainloop_};
  pa_operation* op =
      ref->kind == ObjectKind::Sink
          ? pa_context_set_sink_mute_by_index(context, ref->index, mute, Outcome::done, &outcome)
          : pa_context_set_source_mute_by_index(context, ref->index, mute, Outcome::done, &outcome);
  if (!waitLocked(op) && !outcome.error) {
    return failedWaitError(context);
  }
  return outcome.success ? 0 : outcome.error ? outcome.error : PA_ERR_UNKNOWN;
}

int PulseConnection::setPlaybackVolume(std::uint32_t index,
                                       const std::vector<std::uint32_t>& volume) {
  if (volume.empty() || volume.size() > PA_CHANNELS_MAX) return PA_ERR_INVALID;
  Lock lock(*this);
  int error = 0;
  pa_context* context = contextLocked(error);
  if (!context) return error;
  const ContextHold hold(context);
  if (budgetSpent()) return PA_ERR_TIMEOUT;
  pa_cvolume cv;
  cv.channels = static_cast<std::uint8_t>(volume.size());
  std::copy(volume.begin(), volume.end(), cv.values);
  Outcome outcome{mainloop_};
  pa_operation* op = pa_context_set_sink_input_volume(context, index, &cv, Outcome::done, &outcome);
  if (!waitLocked(op) && !outcome.error) {
    return failedWaitError(context);
  }
  return outcome.success ? 0 : outcome.error ? outcome.error : PA_ERR_UNKNOWN;
}

int PulseConnection::addChangeHandler(ChangeHandler handler) {
  Lock lock(*this);
  const int token = nextToken_++;
  handlers_.emplace(token, std::move(handler));
  return token;
}

void PulseConnection::removeChangeHandler(int token) {
  Lock lock(*this);
  handlers_.erase(token);
}

}  // namespace orvix::linuxbackend
