#include "linux/mpris_now_playing.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace orvix::linuxbackend {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// Calls to players. A player that does not answer in time counts as not playing, so one stuck
// player cannot hold a whole query past the caller's 400 ms.
constexpr int kPlayerCallTimeoutMs = 250;
// Calls to the bus itself (answered by the bus daemon), and commands.
constexpr int kBusCallTimeoutMs = 400;

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int statusRank(const std::string& status) {
  if (status == "Playing") return 2;
  if (status == "Paused") return 1;
  return 0;
}

}  // namespace

int choosePlayer(const std::vector<MprisPlayer>& players) {
  int best = -1;
  const auto key = [](const MprisPlayer& p) {
    const int rank = statusRank(p.status);
    return std::make_tuple(rank, rank == 2 ? p.playingSince : p.lastPlaying);
  };
  for (int i = 0; i < static_cast<int>(players.size()); ++i) {
    if (best < 0) {
      best = i;
      continue;
    }
    const auto a = key(players[i]);
    const auto b = key(players[best]);
    if (a > b || (a == b && players[i].busName < players[best].busName)) best = i;
  }
  return best;
}

std::string mprisApplicationName(std::string_view busName) {
  if (!busName.starts_with(kMprisBusPrefix)) return {};
  std::string_view rest = busName.substr(kMprisBusPrefix.size());
  // Drop trailing ".instance..." components; keep at least the first component.
  while (true) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) break;
    if (!rest.substr(dot + 1).starts_with("instance")) break;
    rest = rest.substr(0, dot);
  }
  return std::string(rest);
}

std::optional<std::string> mprisParentApplication(std::string_view application,
                                                  std::string_view desktopEntry) {
  if (application.empty() || desktopEntry.empty()) return std::nullopt;
  const std::string app = asciiLower(application);
  const std::string entry = asciiLower(desktopEntry);
  if (app == entry || entry.ends_with("." + app)) return std::nullopt;
  return std::string(application);
}

namespace {

struct MprisClient final : np::Client {
  std::string uniqueName;
  std::optional<std::string> bundle;
  std::optional<std::string> parent;
};

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

class MprisService {
 public:
  explicit MprisService(GDBusConnection* connection) : connection_(connection) {}
  ~MprisService() { g_object_unref(connection_); }
  MprisService(const MprisService&) = delete;
  MprisService& operator=(const MprisService&) = delete;

  // Reads the players on the bus and chooses the now-playing one; none when the bus does not
  // answer (the query then never answers, which the caller sees as an unknown state).
  struct Scan {
    std::optional<MprisPlayer> chosen;
    // Some player did not tell its status, so when none plays it is not known whether that one
    // does: the queries then give no answer rather than a wrong one.
    bool incomplete = false;
    bool known() const { return !incomplete || (chosen && chosen->status == "Playing"); }
  };
  std::optional<Scan> scan() {
    Variant names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames", nullptr, "(as)", kBusCallTimeoutMs);
    if (!names) return std::nullopt;
    std::vector<MprisPlayer> players;
    {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names.get(), "(as)", &iter);
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (!std::string_view(name).starts_with(kMprisBusPrefix)) continue;
        MprisPlayer player;
        player.busName = name;
        players.push_back(std::move(player));
      }
      g_variant_iter_free(iter);
    }
    // Who owns each name, then each owner's playback status: each round asks every player at once,
    // so a round takes as long as its slowest answer, not the sum of them.
    std::vector<Call> owners;
    for (const MprisPlayer& player : players)
      owners.push_back({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetNameOwner", g_variant_new("(s)", player.busName.c_str()), "(s)"});
    std::vector<Variant> ownerReplies = callAll(owners, kBusCallTimeoutMs);
    std::vector<Call> statuses;
    for (std::size_t i = 0; i < players.size(); ++i) {
      if (!ownerReplies[i]) continue;  // gone since the list was read
      const gchar* unique = nullptr;
      g_variant_get(ownerReplies[i].get(), "(&s)", &unique);
      players[i].uniqueName = unique;
      statuses.push_back(propertyCall(players[i].uniqueName, kPlayerInterface, "PlaybackStatus"));
      statuses.push_back(propertyCall(players[i].uniqueName, kRootInterface, "DesktopEntry"));
    }
    std::erase_if(players, [](const MprisPlayer& p) { return p.uniqueName.empty(); });
    std::vector<Variant> statusReplies = callAll(statuses, kPlayerCallTimeoutMs);
    bool incomplete = false;
    for (std::size_t i = 0; i < players.size(); ++i) {
      const auto status = stringOf(statusReplies[2 * i]);
      incomplete = incomplete || !status;
      players[i].status = status.value_or(std::string());
      players[i].desktopEntry = stringOf(statusReplies[2 * i + 1]);
    }

    std::lock_guard lock(mutex_);
    ++scans_;
    std::map<std::string, Track> tracks;
    for (MprisPlayer& player : players) {
      Track track = tracks_.contains(player.uniqueName) ? tracks_[player.uniqueName] : Track{};
      if (player.status == "Playing") {
        if (!track.playingSince) track.playingSince = scans_;
        track.lastPlaying = scans_;
      } else {
        track.playingSince = 0;
      }
      player.playingSince = track.playingSince;
      player.lastPlaying = track.lastPlaying;
      tracks[player.uniqueName] = track;
    }
    tracks_ = std::move(tracks);
    Scan result;
    result.incomplete = incomplete;
    if (const int index = choosePlayer(players); index >= 0) result.chosen = players[index];
    chosen_ = result.chosen ? result.chosen->uniqueName : std::string();
    return result;
  }

  static std::shared_ptr<const MprisClient> clientFor(const MprisPlayer& player) {
    auto client = std::make_shared<MprisClient>();
    client->uniqueName = player.uniqueName;
    const std::string application = mprisApplicationName(player.busName);
    const auto& entry = player.desktopEntry;
    if (entry && !entry->empty()) {
      client->bundle = *entry;
      client->parent = mprisParentApplication(application, *entry);
    } else if (!application.empty()) {
      client->bundle = application;
    }
    return client;
  }

  bool send(np::Command command) {
    std::string target;
    {
      std::lock_guard lock(mutex_);
      target = chosen_;
    }
    if (target.empty()) return false;
    const bool pause = command == np::Command::Pause;
    // A player that cannot take the command ignores it without an error; ask first, so that such
    // a command counts as failed instead of done.
    std::vector<Call> can{propertyCall(target, kPlayerInterface, pause ? "CanPause" : "CanPlay")};
    if (const Variant reply = std::move(callAll(can, kPlayerCallTimeoutMs)[0])) {
      GVariant* value = nullptr;
      g_variant_get(reply.get(), "(v)", &value);
      const Variant owned(value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value))
        return false;
    }
    return static_cast<bool>(call(target.c_str(), kObjectPath, kPlayerInterface,
                                  pause ? "Pause" : "Play", nullptr, "()", kBusCallTimeoutMs));
  }

 private:
  struct Track {
    std::uint64_t playingSince = 0;
    std::uint64_t lastPlaying = 0;
  };

  // A method call with a reply of `replyType`; null on any error or time-out. Takes `parameters`
  // when it is a floating reference.
  Variant call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* replyType, int timeoutMs) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, destination, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    if (error) g_error_free(error);
    return Variant(reply);
  }

  struct Call {
    std::string destination;
    const char* path;
    const char* interface;
    const char* method;
    GVariant* parameters;  // floating; taken by the call
    const char* replyType;
  };

  static Call propertyCall(const std::string& destination, const char* interface,
                           const char* property) {
    return {destination,
            kObjectPath,
            "org.freedesktop.DBus.Properties",
            "Get",
            g_variant_new("(ss)", interface, property),
            "(v)"};
  }

  // The string inside a property reply, if it is one.
  static std::optional<std::string> stringOf(const Variant& reply) {
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    Variant owned(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(value, nullptr));
  }

  // Sends every call at once and waits for all replies (or their time-outs) on a main context of
  // this thread's own; a reply is null on any error.
  std::vector<Variant> callAll(const std::vector<Call>& calls, int timeoutMs) {
    std::vector<Variant> replies(calls.size());
    if (calls.empty()) return replies;
    struct Pending {
      std::vector<Variant>* replies;
      std::size_t index;
      std::size_t* remaining;
    };
    std::size_t remaining = calls.size();
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      g_dbus_connection_call(
          connection_, c.destination.c_str(), c.path, c.interface, c.method, c.parameters,
          G_VARIANT_TYPE(c.replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) g_error_free(error);
            (*pending->replies)[pending->index] = Variant(reply);
            --*pending->remaining;
            delete pending;
          },
          new Pending{&replies, i, &remaining});
    }
    while (remaining > 0)
      g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return replies;
  }

  GDBusConnection* connection_;
  std::mutex mutex_;
  std::uint64_t scans_ = 0;
  std::map<std::string, Track> tracks_;  // by unique name
  std::string chosen_;                   // unique name of the player the latest scan chose
};

const MprisClient* mprisClient(const np::ClientRef& client) {
  return dynamic_cast<const MprisClient*>(client.get());
}

}  // namespace

}  // namespace orvix::linuxbackend

using orvix::linuxbackend::MprisService;

extern "C" __attribute__((visibility("default"))) bool orvix_mpris_now_playing_open(
    orvix::np::NowPlayingFunctions* functions) {
  namespace np = orvix::np;
  if (!functions) return false;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_error_free(error);
    return false;
  }
  // A private connection of our own: closing it never ends the process, and no other part of the
  // process shares its state.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    g_error_free(error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  auto service = std::make_shared<MprisService>(connection);

  functions->getNowPlayingApplicationIsPlaying =
      [service](std::shared_ptr<orvix::SerialQueue> queue, np::IsPlayingCallback callback) {
        if (!queue) return;
        queue->async([service, callback = std::move(callback)] {
          if (auto scan = service->scan())
            callback(scan->chosen && scan->chosen->status == "Playing");
        });
      };
  functions->getNowPlayingClient = [service](std::shared_ptr<orvix::SerialQueue> queue,
                                             np::ClientCallback callback) {
    if (!queue) return;
    queue->async([service, callback = std::move(callback)] {
      auto scan = service->scan();
      if (!scan || !scan->known()) return;
      if (!scan->chosen) {
        callback(nullptr);
        return;
      }
      callback(service->clientFor(*scan->chosen));
    });
  };
  functions->clientGetBundleIdentifier = [](const np::ClientRef& client) {
    const auto* c = orvix::linuxbackend::mprisClient(client);
    return c ? c->bundle : std::nullopt;
  };
  functions->clientGetParentAppBundleIdentifier = [](const np::ClientRef& client) {
    const auto* c = orvix::linuxbackend::mprisClient(client);
    return c ? c->parent : std::nullopt;
  };
  functions->clientGetProcessIdentity =
      [](const np::ClientRef& client) -> std::optional<std::string> {
    const auto* c = orvix::linuxbackend::mprisClient(client);
    if (!c) return std::nullopt;
    return c->uniqueName;
  };
  functions->sendCommand = [service](np::Command command, const void*) {
    return service->send(command);
  };
  return true;
}
