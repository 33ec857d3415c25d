// A quiet point: the server's faults off, every daemon up and resumed, a sync asked for; then,
// once every connection matches the server and every status is idle, the checks.
#include <fmt/format.h>

#include <thread>

#include "names.hpp"
#include "runner.hpp"

namespace zimbrel::scenario {
namespace {

using Clock = std::chrono::steady_clock;

// A failure bound for reaching quiet, not a timing: a sound run is quiet within seconds.
constexpr std::chrono::seconds kQuietBound{300};
// How often a connection that is still not in step is asked to sync again.
constexpr std::chrono::seconds kNudgeEvery{20};
// Asked this many times in a row while every daemon says idle and the trees differ the same
// way, the engines have settled on a wrong tree: no use waiting for the bound.
constexpr int kStuckNudges = 2;

// The same filter goes over both the server's and the device's tree, so a left-out file present on
// one side only is no difference.
Tree synced_part(const Tree& tree, bool skip_excluded) {
  Tree out;
  for (const auto& [path, e] : tree) {
    if (never_synced(path) || (skip_excluded && excluded_path(path))) continue;
    out[path] = e;
  }
  return out;
}

// The first few differences of a connection's tree from the server's.
std::string differences(std::size_t conn, const Tree& device, const Tree& server) {
  // The first walk finds what the device lacks or holds differently, the second what it has too
  // much. An empty result means the trees are equal, which converge relies on.
  std::vector<std::string> lines;
  for (const auto& [path, e] : server) {
    const auto at = device.find(path);
    if (at == device.end()) {
      lines.push_back(fmt::format("conn {} lacks \"{}\"", conn, path));
    } else if (!(at->second == e)) {
      lines.push_back(fmt::format("conn {} has {} at \"{}\", the server {}", conn,
                                  at->second.folder ? "a folder" : at->second.hash.substr(0, 12),
                                  path, e.folder ? "a folder" : e.hash.substr(0, 12)));
    }
  }
  for (const auto& [path, e] : device) {
    if (!server.count(path)) {
      lines.push_back(fmt::format("conn {} has \"{}\" ({}) that the server lacks", conn, path,
                                  e.folder ? "folder" : e.hash.substr(0, 12)));
    }
  }
  // Six differences are kept, and "..." as a seventh entry tells that there were more.
  if (lines.size() > 6) {
    lines.resize(6);
    lines.push_back("...");
  }
  return fmt::format("{}", fmt::join(lines, "; "));
}

// Whether every line of a status output names an idle connection.
bool all_idle(const std::string& status_output) {
  std::size_t at = 0;
  bool any = false;
  while (at < status_output.size()) {
    const auto nl = status_output.find('\n', at);
    const std::string line = status_output.substr(at, nl == std::string::npos ? nl : nl - at);
    at = nl == std::string::npos ? status_output.size() : nl + 1;
    // Empty and indented lines name no connection and are passed over.
    if (line.empty() || line.front() == ' ') continue;
    const auto gap = line.find("  ");
    if (gap == std::string::npos) return false;
    any = true;
    // The state follows the first double space: "x  idle 1" is idle, "x  busy" is not. A line
    // without a double space counts as not idle.
    if (line.compare(gap + 2, 5, "idle ") != 0) return false;
  }
  // Output that names no connection is not idle, so an empty status cannot pass for quiet.
  return any;
}

}  // namespace

Tree Runner::server_tree(std::string& error) {
  Tree out;
  // Puts the space's folder before its paths, as the devices have them: "a.txt" of the personal
  // space becomes "Mijn bestanden/a.txt". On a failed request the tree stays incomplete, so the
  // caller must look at `error` first.
  const auto add = [&](const std::string& space, const std::string& prefix) {
    std::string why;
    const auto answer = server_.ask({{"op", "tree"}, {"space_id", space}}, why);
    if (!answer) {
      error = why;
      return;
    }
    for (const Json& node : (*answer)["nodes"]) {
      out[prefix + "/" + node["path"].get<std::string>()] =
          Entry{.folder = node["folder"].get<bool>(), .hash = node["hash"].get<std::string>()};
    }
  };
  add(personal_space_, "Mijn bestanden");
  for (const auto& [name, team] : teams_) {
    if (team.access == "write" || team.access == "read") add(team.id, "Team folders/" + name);
  }
  return out;
}

// Gathers the hashes the server holds in teams whose access is "none". quiet_point counts them as
// found, although server_tree leaves those teams out. A request that fails adds nothing.
std::set<std::string> Runner::lost_space_hashes() {
  std::set<std::string> out;
  for (const auto& [name, team] : teams_) {
    if (team.access != "none") continue;
    std::string why;
    const auto answer = server_.ask({{"op", "tree"}, {"space_id", team.id}}, why);
    if (!answer) continue;
    for (const Json& node : (*answer)["nodes"]) out.insert(node["hash"].get<std::string>());
  }
  return out;
}

// Reads the server and all devices again and again until they agree. On success `devices` and
// `server` hold the last round's trees, with devices[i] belonging to connections_[i]; quiet_point
// checks these.
std::optional<Broken> Runner::converge(std::vector<DeviceTree>& devices, Tree& server) {
  bool excluding = false;
  // One excluding connection is enough to leave excluded paths out of the comparison for all of
  // them.
  for (const Connection& c : connections_) excluding = excluding || c.excluding;
  const auto deadline = Clock::now() + kQuietBound;
  auto nudged = Clock::now();
  int quiet_rounds = 0;
  std::string last_statuses;
  std::string stuck_diff;
  int stuck_nudges = 0;
  const auto statuses_idle = [&] {
    bool idle = true;
    last_statuses.clear();
    for (auto& home : homes_) {
      const CommandOutcome status = home->run({"status"});
      last_statuses += status.output;
      idle = idle && status.status == 0 && all_idle(status.output);
    }
    return idle;
  };
  for (;;) {
    std::string error;
    server = server_tree(error);
    if (!error.empty()) return Broken{"server-control: " + error};
    const Tree wanted = synced_part(server, excluding);
    devices.clear();
    std::string diff;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      devices.push_back(connections_[i].reader->read_all());
      // Only the first connection that differs is described, but the others are still read, so
      // `devices` stays complete.
      if (diff.empty()) diff = differences(i, synced_part(devices.back().tree, excluding), wanted);
    }
    // Asking for statuses runs a command in each home, so it waits until the trees match.
    const bool idle = diff.empty() && statuses_idle();
    if (diff.empty() && idle) {
      // Twice in a row: a debounced local change would show in between.
      if (++quiet_rounds == 2) return std::nullopt;
    } else {
      quiet_rounds = 0;
    }
    // Comes after the quiet test, so a round that completes the quiet passes even when it ends
    // past the deadline.
    if (Clock::now() > deadline) {
      return Broken{diff.empty() ? "not-idle: every tree matches the server, yet: " + last_statuses
                                 : "not-converged: " + diff};
    }
    if (Clock::now() - nudged > kNudgeEvery) {
      // The first nudge only notes the difference. If it is still the same with all daemons idle
      // at the next two, converge gives up: after about 60 seconds instead of 300. A changed
      // difference or a busy daemon starts the count again.
      if (!diff.empty() && diff == stuck_diff && statuses_idle()) {
        if (++stuck_nudges == kStuckNudges) {
          return Broken{"not-converged: " + diff + " (every daemon idle)"};
        }
      } else {
        stuck_diff = diff;
        stuck_nudges = 0;
      }
      // The outcome is not looked at here; the next rounds show whether the nudge helped.
      for (auto& home : homes_) home->run({"sync-now"});
      nudged = Clock::now();
    }
    // The longer pause comes after a first quiet round, to give a late change time to show before
    // the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_rounds ? 600 : 250));
  }
}

std::optional<Broken> Runner::sanitizer_reports() {
  for (auto& home : homes_) {
    const std::string log = home->daemon_log();
    for (const char* marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      const auto at = log.find(marker);
      if (at != std::string::npos) {
        // The excerpt starts up to 200 characters before the marker, for context, and is at most
        // 3000 long.
        return Broken{fmt::format("sanitizer: the daemon of home {}: {}", home->index(),
                                  log.substr(at > 200 ? at - 200 : 0, 3000))};
      }
    }
  }
  return std::nullopt;
}

std::optional<Broken> Runner::outside_untouched() {
  // Compares path and content hash with the map in outside_, so an added, removed or altered file
  // shows; folders alone do not count. A base that cannot be opened gives an empty map, which
  // differs unless outside_ is empty too.
  std::map<std::string, std::string> now;
  const auto base = setup_.dir / "outside";
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(base, ec)) {
    if (e.is_regular_file()) {
      now[std::filesystem::relative(e.path(), base).string()] = content_hash(read_text(e.path()));
    }
  }
  if (now != outside_) {
    return Broken{"outside-touched: the files beside the sync roots changed"};
  }
  return std::nullopt;
}

// The order matters: faults are cleared before daemons start, and paused connections are resumed
// before the sync is asked for, so converge does not wait on something still held back. The checks
// follow only once the trees agree, and the first failure ends the quiet point.
std::optional<Broken> Runner::quiet_point(std::size_t index) {
  if (auto broken = check_daemons()) return broken;
  unlock_all();
  if (auto broken = ask({{"op", "clear_faults"}})) return broken;
  for (int h = 0; h < static_cast<int>(homes_.size()); ++h) {
    if (auto broken = start_daemon(h)) return broken;
  }
  for (Connection& c : connections_) {
    if (!c.paused) continue;
    c.paused = false;
    if (auto broken = command(c.home, {"resume", c.id})) return broken;
  }
  for (int h = 0; h < static_cast<int>(homes_.size()); ++h) {
    if (auto broken = command(h, {"sync-now"})) return broken;
  }
  std::vector<DeviceTree> devices;
  Tree server;
  if (auto broken = converge(devices, server)) return broken;
  if (auto broken = sanitizer_reports()) return broken;
  if (auto broken = outside_untouched()) return broken;

  // Collects the content hashes that still exist somewhere besides the server's visible tree: in
  // lost spaces, on the devices and in what their readers report as saved. The model gets both the
  // set and the tree.
  std::set<std::string> found = lost_space_hashes();
  bool excluding = false;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Connection& c = connections_[i];
    excluding = excluding || c.excluding;
    if (!devices[i].problems.empty()) {
      return Broken{fmt::format("disk: conn {}: {}", i, devices[i].problems.front())};
    }
    const std::string integrity = c.reader->integrity();
    if (integrity != "ok") return Broken{fmt::format("integrity: conn {}: {}", i, integrity)};
    // The whole device tree counts here, not its synced part, so content in an excluded file is
    // found as well.
    for (const auto& [path, e] : devices[i].tree) {
      if (!e.folder) found.insert(e.hash);
    }
    found.insert(devices[i].saved.begin(), devices[i].saved.end());
  }
  // The first quiet point leaves this check out and only gives the model its base.
  if (index > 0) {
    const auto broken = model_.check(server, found, excluding);
    if (!broken.empty()) return Broken{broken.front()};
  }
  // Reached only when the checks passed; the tree just verified is what the model goes on from.
  model_.rebase(server);
  journal_.push_back(fmt::format("     quiet: {} entries in step", server.size()));
  return std::nullopt;
}

}  // namespace zimbrel::scenario
