#include "sim/sim_now_playing.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace orvix::sim {

using nlohmann::json;

struct SimNowPlaying::SimClient : np::Client {
  std::optional<std::string> bundle;
  std::optional<std::string> parent;
  std::optional<std::string> identity;
};

namespace {

std::optional<std::string> optionalString(const json& object, const char* key,
                                          const std::string& where,
                                          std::vector<std::string>& warnings) {
  if (!object.contains(key) || object[key].is_null()) return std::nullopt;
  if (object[key].is_string()) return object[key].get<std::string>();
  warnings.push_back(where + "." + key + ": expected a string or null; none used");
  return std::nullopt;
}

bool flag(const json& object, const char* key, bool absent, const std::string& where,
          std::vector<std::string>& warnings) {
  if (!object.contains(key)) return absent;
  if (object[key].is_boolean()) return object[key].get<bool>();
  warnings.push_back(where + "." + key + ": expected true or false");
  return absent;
}

// "isPlaying" / "client": a delay in milliseconds, or "never".
SimNowPlaying::Answer answer(const json& object, const char* key,
                             std::vector<std::string>& warnings) {
  SimNowPlaying::Answer out;
  if (!object.contains(key)) return out;
  const json& value = object[key];
  if (value.is_string() && value.get<std::string>() == "never") {
    out.never = true;
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
             value.get<std::int64_t>() <= 60000) {
    out.delayMs = static_cast<int>(value.get<std::int64_t>());
  } else {
    warnings.push_back(std::string("nowPlaying.") + key +
                       ": expected a delay in ms (0-60000) or \"never\"; answers at once");
  }
  return out;
}

const char* commandName(np::Command command) {
  return command == np::Command::Pause ? "pause" : "play";
}

}  // namespace

std::vector<std::string> SimNowPlaying::load(const json& section, const std::string& baseDir) {
  std::vector<std::string> warnings;
  bool available = true;
  bool parentFunction = true;
  std::vector<Player> players;
  Answer isPlaying;
  Answer client;
  std::string logPath;
  if (!section.is_null() && !section.is_object())
    warnings.push_back("nowPlaying: expected an object; an empty service used");
  if (section.is_object()) {
    available = flag(section, "available", true, "nowPlaying", warnings);
    parentFunction = flag(section, "parentFunction", true, "nowPlaying", warnings);
    isPlaying = answer(section, "isPlaying", warnings);
    client = answer(section, "client", warnings);
    if (auto log = optionalString(section, "sendLog", "nowPlaying", warnings)) {
      logPath = (log->starts_with('/') || baseDir.empty()) ? *log : baseDir + "/" + *log;
    }
    if (section.contains("players")) {
      if (!section["players"].is_array()) {
        warnings.push_back("nowPlaying.players: expected an array");
      } else {
        int i = 0;
        for (const json& entry : section["players"]) {
          const std::string where = "nowPlaying.players[" + std::to_string(i++) + "]";
          if (!entry.is_object()) {
            warnings.push_back(where + ": expected an object; skipped");
            continue;
          }
          Player player;
          player.bundle = optionalString(entry, "bundle", where, warnings);
          player.parent = optionalString(entry, "parent", where, warnings);
          player.identity = optionalString(entry, "identity", where, warnings);
          player.sendFails = flag(entry, "sendFails", false, where, warnings);
          const auto state = optionalString(entry, "state", where, warnings).value_or("stopped");
          if (state == "playing") {
            player.state = State::Playing;
          } else if (state == "paused") {
            player.state = State::Paused;
          } else if (state != "stopped") {
            warnings.push_back(where + ".state: expected playing, paused or stopped; stopped used");
          }
          players.push_back(std::move(player));
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  available_ = available;
  parentFunction_ = parentFunction;
  players_ = std::move(players);
  isPlayingAnswer_ = isPlaying;
  clientAnswer_ = client;
  logPath_ = std::move(logPath);
  recent_ = -1;
  return warnings;
}

int SimNowPlaying::nowPlayingIndex() {
  for (std::size_t i = 0; i < players_.size(); ++i) {
    if (players_[i].state == State::Playing) return recent_ = static_cast<int>(i);
  }
  if (recent_ >= 0 && recent_ < static_cast<int>(players_.size())) return recent_;
  return players_.empty() ? -1 : 0;
}

namespace {

// Runs `deliver` on the queue after the answer's delay, or drops it for an answer that never comes.
void deliverOn(const std::shared_ptr<SerialQueue>& queue, SimNowPlaying::Answer answer,
               std::function<void()> deliver) {
  if (answer.never || !queue) return;
  queue->asyncAfter(std::chrono::milliseconds(answer.delayMs), std::move(deliver));
}

}  // namespace

std::optional<np::NowPlayingFunctions> SimNowPlaying::open() {
  std::lock_guard lock(mutex_);
  if (!available_) return std::nullopt;
  np::NowPlayingFunctions f;
  f.getNowPlayingApplicationIsPlaying = [this](std::shared_ptr<SerialQueue> queue,
                                               np::IsPlayingCallback callback) {
    bool playing = false;
    Answer when;
    {
      std::lock_guard lock(mutex_);
      const int index = nowPlayingIndex();
      playing = index >= 0 && players_[index].state == State::Playing;
      when = isPlayingAnswer_;
    }
    deliverOn(queue, when, [callback = std::move(callback), playing] { callback(playing); });
  };
  f.getNowPlayingClient = [this](std::shared_ptr<SerialQueue> queue, np::ClientCallback callback) {
    std::shared_ptr<SimClient> client;
    Answer when;
    {
      std::lock_guard lock(mutex_);
      if (const int index = nowPlayingIndex(); index >= 0) {
        client = std::make_shared<SimClient>();
        client->bundle = players_[index].bundle;
        client->parent = players_[index].parent;
        client->identity = players_[index].identity;
      }
      when = clientAnswer_;
    }
    deliverOn(queue, when, [callback = std::move(callback), client] { callback(client); });
  };
  const auto simClient = [](const np::ClientRef& client) {
    return dynamic_cast<const SimClient*>(client.get());
  };
  f.clientGetBundleIdentifier = [simClient](const np::ClientRef& client) {
    const SimClient* c = simClient(client);
    return c ? c->bundle : std::nullopt;
  };
  if (parentFunction_) {
    f.clientGetParentAppBundleIdentifier = [simClient](const np::ClientRef& client) {
      const SimClient* c = simClient(client);
      return c ? c->parent : std::nullopt;
    };
  }
  f.clientGetProcessIdentity = [simClient](const np::ClientRef& client) {
    const SimClient* c = simClient(client);
    return c ? c->identity : std::nullopt;
  };
  f.sendCommand = [this](np::Command command, const void*) { return send(command); };
  return f;
}

bool SimNowPlaying::send(np::Command command) {
  std::lock_guard lock(mutex_);
  Sent sent{command, std::nullopt, false};
  if (const int index = nowPlayingIndex(); index >= 0) {
    Player& player = players_[index];
    sent.bundle = player.bundle;
    sent.ok = !player.sendFails;
    if (sent.ok) player.state = command == np::Command::Pause ? State::Paused : State::Playing;
  }
  sent_.push_back(sent);
  if (!logPath_.empty()) {
    std::ofstream log(logPath_, std::ios::app);
    log << json{{"command", commandName(command)},
                {"bundle", sent.bundle ? json(*sent.bundle) : json(nullptr)},
                {"ok", sent.ok}}
               .dump()
        << '\n';
  }
  return sent.ok;
}

std::vector<SimNowPlaying::Sent> SimNowPlaying::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace orvix::sim
