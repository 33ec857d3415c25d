/*
 * Drives one run from an empty folder to the first broken check. run_steps sets a Runner up, feeds
 * it the steps one by one and closes with a quiet point. Runner::step turns each step into client
 * commands, daemon signals or server-control requests, and hands the file operations to file_step.
 * Along the way the run keeps two records in line with the real programs: the model, which
 * predicts what may stand at the next quiet point, and each connection's offline work, which tells
 * what only its disk holds. An empty optional means "go on"; a Broken ends the run.
 */
#include "run.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "names.hpp"
#include "runner.hpp"

namespace zimbrel::scenario {
namespace {

namespace fs = std::filesystem;

// The server lists a personal space by paths relative to it, while steps and model use paths below
// the sync root, so server_delete strips and adds this prefix: "docs/a.txt" there is "Mijn
// bestanden/docs/a.txt" here.
constexpr std::string_view kPersonalDir = "Mijn bestanden";

bool has_sanitizer_report(const std::string& text) {
  // The third text is how UndefinedBehaviorSanitizer reports. By default it lets the program run
  // on, so an exit status of 0 proves nothing and the output has to be searched.
  return text.find("ERROR: AddressSanitizer") != std::string::npos ||
         text.find("ERROR: LeakSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

// The files beside the sync roots that no step may touch, and a link to them in a root.
std::map<std::string, std::string> make_outside(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // An output stream makes no folders, so "inner" must exist before b.bin is written.
  fs::create_directories(dir / "outside" / "inner");
  for (const char* name : {"a.txt", "inner/b.bin"}) {
    const std::string bytes = fmt::format("outside the roots: {}\n", name);
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before anything else looks at the file.
    std::ofstream(dir / "outside" / name, std::ios::binary) << bytes;
    out[name] = content_hash(bytes);
  }
  return out;
}

}  // namespace

// Without a ':' find gives npos and the whole text is the kind. "daemon-exit: home 1 ended..."
// gives "daemon-exit".
std::string check_kind(const std::string& check) { return check.substr(0, check.find(':')); }

// Only copies the setup; no process runs until set_up, which must come before any step.
Runner::Runner(const RunSetup& setup) : setup_(setup) {}

// The answer is moved out only on success, so a caller's Json stays as it was when the request
// fails. The failed request is quoted whole in the check.
std::optional<Broken> Runner::ask(const Json& request, Json* answer) {
  std::string error;
  auto got = server_.ask(request, error);
  if (!got) return Broken{"server-control: " + request.dump() + ": " + error};
  if (answer) *answer = std::move(*got);
  return std::nullopt;
}

// Runs one client command and judges only how it ended: hung, a sanitizer report, or a signal. The
// order matters, as a report tells more than the bare signal number that may come with it.
std::optional<Broken> Runner::command(int home, const std::vector<std::string>& words) {
  if (!homes_[static_cast<std::size_t>(home)]->daemon_running()) {
    // With no daemon up the command runs the engine itself, which may send the offline work of
    // every connection in this home, not just the one named. It is marked before the run, since a
    // command that fails halfway may have sent some of it too.
    for (Connection& c : connections_) {
      if (c.home == home) c.offline.engine_ran();
    }
  }
  const CommandOutcome out = homes_[static_cast<std::size_t>(home)]->run(words);
  std::string line = fmt::format("    home {} $ {}", home, fmt::join(words, " "));
  // Only the first line of the output goes into the journal; with no newline, find gives npos and
  // all of it does.
  journal_.push_back(
      line + fmt::format("  [{}] {}", out.status, out.output.substr(0, out.output.find('\n'))));
  if (out.status < 0) return Broken{fmt::format("command-hung: {}", line)};
  if (has_sanitizer_report(out.output)) {
    return Broken{fmt::format("sanitizer: {}\n{}", line, out.output)};
  }
  // The shell's convention of 128 plus the signal: 139 is signal 11, a segmentation fault.
  if (out.status >= 128) {
    return Broken{fmt::format("command-crashed: {} ended by signal {}", line, out.status - 128)};
  }
  // A status from 1 to 127 is no broken check: a command may refuse what a random step asks, and
  // the journal shows the status.
  return std::nullopt;
}

std::optional<Broken> Runner::start_daemon(int home) {
  std::string error;
  Home& h = *homes_[static_cast<std::size_t>(home)];
  // Returns before the clearing below: work recorded for this home is dropped only when this call
  // really brought a daemon up.
  if (h.daemon_running()) return std::nullopt;
  if (!h.start_daemon(error)) {
    return Broken{fmt::format("daemon-start: home {}: {}", home, error)};
  }
  // What its connections held offline goes to the server now.
  for (Connection& c : connections_) {
    if (c.home == home) c.offline.clear();
  }
  return std::nullopt;
}

std::optional<Broken> Runner::stop_home(int home, int signal) {
  Home& h = *homes_[static_cast<std::size_t>(home)];
  const auto status = h.stop_daemon(signal);
  // A killed daemon has no orderly exit to judge, so its status is ignored. After any other signal
  // it must both end and end with 0.
  if (signal == SIGKILL) return std::nullopt;
  if (!status) {
    return Broken{fmt::format("daemon-stop-hung: home {} did not stop after SIGTERM", home)};
  }
  if (*status != 0) {
    return Broken{
        fmt::format("daemon-exit: home {} ended with status {} after SIGTERM", home, *status)};
  }
  return std::nullopt;
}

// Needs c.root and c.device set; fills in c.id and c.reader. Both callers run it while the home's
// daemon is not up.
std::optional<Broken> Runner::add_account(std::size_t index) {
  Connection& c = connections_[index];
  Home& home = *homes_[static_cast<std::size_t>(c.home)];
  const CommandOutcome added = home.run(
      {"add-account", server_.url(), kEmail, "--root", c.root.string(), "--device", c.device});
  // The command's own success line is the only source of the account's id, so a status of 0
  // without this line counts as a failure too.
  const std::string marker = std::string("linked ") + kEmail + " as ";
  const auto at = added.output.find(marker);
  if (added.status != 0 || at == std::string::npos) {
    return Broken{fmt::format("add-account: connection {}: status {}: {}", index, added.status,
                              added.output)};
  }
  // The id is the 36 characters right after the marker.
  c.id = added.output.substr(at + marker.size(), 36);
  // The state database's path depends on the id, so each add needs a new reader. The folders the
  // old reader tolerated go with it, which is why relink hands them over.
  c.reader = std::make_unique<DeviceReader>(c.root, state_db_path(home.state_dir(), c.id));
  return std::nullopt;
}

// The order is strict: revoke under the old device name, stop the daemon, compare disk and server,
// remove the account, then add it under a new name. The model must see both trees before the
// removal, while the old reader's account still exists.
std::optional<Broken> Runner::relink(std::size_t index, bool revoked) {
  Connection& c = connections_[index];
  Home& home = *homes_[static_cast<std::size_t>(c.home)];
  if (revoked) {
    Json answer;
    if (auto broken = ask({{"op", "revoke_device"}, {"name", c.device}}, &answer)) return broken;
    // While its daemon runs, the engine hears of it and ends that connection's work.
    if (home.daemon_running()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Remembered before the stop, so that a home that was down stays down afterwards.
  const bool was_running = home.daemon_running();
  if (was_running) {
    if (auto broken = stop_home(c.home, SIGTERM)) return broken;
  }
  // Where what the connection holds and what the server holds differ, the new connection's
  // first sync cannot tell whose change it is: a conflict copy, or what was deleted here coming
  // back, are both sound. So is whatever another connection sends meanwhile.
  std::string error;
  // Read with this home's daemon stopped, so its engine cannot change either side between the two
  // readings.
  const Tree server = server_tree(error);
  if (!error.empty()) return Broken{"server-control: " + error};
  const DeviceTree before = c.reader->read_all();
  model_.relinked(before.tree, server);
  // Its team space folders stay as the user's files, also of a space the account lost meanwhile.
  std::set<std::string> kept = c.reader->tolerated();
  for (const std::string& dir : before.space_dirs) {
    // The prefix leaves out the personal folder, which the new account syncs again and which needs
    // no tolerance.
    if (dir.starts_with("Team folders/")) kept.insert(dir);
  }
  const CommandOutcome removed = home.run({"remove-account", c.id, "--keep-files"});
  journal_.push_back(fmt::format("    home {} $ remove-account {} --keep-files  [{}] {}", c.home,
                                 c.id, removed.status, removed.output));
  if (removed.status != 0 || has_sanitizer_report(removed.output)) {
    return Broken{fmt::format("remove-account: connection {}: status {}: {}", index, removed.status,
                              removed.output)};
  }
  // links starts at 1, so the first relink of connection 0 makes "device-0-2" and the next
  // "device-0-3"; a name is not used twice, also after a revocation.
  c.device = fmt::format("device-{}-{}", index, ++c.links);
  // Exclusions, pause and offline record belonged to the removed account. What the disk held
  // unsent is already in the model through relinked.
  c.excluding = false;
  c.paused = false;
  c.offline.clear();
  if (auto broken = add_account(index)) return broken;
  // Must follow add_account, which replaced the reader.
  for (const std::string& dir : kept) c.reader->tolerate(dir);
  if (was_running) return start_daemon(c.home);
  return std::nullopt;
}

// Deletes a path of the personal space straight on the server, then tells the model what may
// survive: edits made on connections whose daemon is down. A path outside that space, or one the
// server does not hold, is skipped and noted in the journal.
std::optional<Broken> Runner::server_delete(const std::string& path) {
  const std::string key = composed(path);
  const std::string prefix = std::string(kPersonalDir) + "/";
  if (!key.starts_with(prefix)) {
    skip("not in the personal space");
    return std::nullopt;
  }
  // The server's own spelling of the path.
  std::string error;
  // The tree is read before the delete, as the model needs what the server held at that moment.
  const auto answer = server_.ask({{"op", "tree"}, {"space_id", personal_space_}}, error);
  if (!answer) return Broken{"server-control: " + error};
  std::optional<std::string> spelled;
  Tree held;
  for (const Json& node : (*answer)["nodes"]) {
    const std::string p = node["path"].get<std::string>();
    // Names are compared composed, but the delete must use the server's spelling: a step's
    // decomposed "résumé.txt" finds the composed node, and the node's own path is sent.
    if (composed(p) == key.substr(prefix.size())) spelled = p;
    held[prefix + p] =
        Entry{.folder = node["folder"].get<bool>(), .hash = node["hash"].get<std::string>()};
  }
  if (!spelled) {
    skip("not on the server");
    return std::nullopt;
  }
  if (auto broken = ask({{"op", "delete"}, {"space_id", personal_space_}, {"path", *spelled}})) {
    return broken;
  }
  // What connections whose daemon is down changed below it since is only on their disks: it
  // comes back (alone) when they start.
  std::set<std::string> kept;
  // A file never synced (junk, excluded) is no change the server could take: whether its folder
  // stays for it is the engine's choice.
  bool unsynced = false;
  for (const Connection& c : connections_) {
    // Only connections that are down are asked; a running daemon's unsent writes are a race that
    // the model judges.
    if (homes_[static_cast<std::size_t>(c.home)]->daemon_running()) continue;
    for (const std::string& file : c.offline.only_here(key)) {
      if (never_synced(file) || excluded_path(file)) {
        unsynced = true;
      } else {
        // A set, so a file changed on two stopped connections is kept once.
        kept.insert(file);
      }
    }
    // Sent or not: the server's delete took it, or the engine keeps it when it starts.
    if (!c.offline.maybe_sent(key).empty()) unsynced = true;
  }
  model_.deleted_on_server(key, kept, held);
  // Comes after deleted_on_server, so that the doubt is laid over the finished prediction.
  if (unsynced) model_.uncertain(key);
  return std::nullopt;
}

// step calls this before acting, so a daemon that dies during one step is reported at the next
// one, with that step's index.
std::optional<Broken> Runner::check_daemons() {
  for (auto& home : homes_) {
    if (const auto ended = home->daemon_ended()) {
      return Broken{fmt::format("daemon-died: the daemon of home {} ended on its own (status {})",
                                home->index(), *ended)};
    }
  }
  return std::nullopt;
}

// Each stage needs the one before: the server for the user, the user for the accounts, the
// accounts for the daemons, and all of them for the first quiet point.
std::optional<Broken> Runner::set_up() {
  // The children's own home, state and secrets are set per home below; nothing of ours leaks.
  for (const char* name :
       {"HOME", "ZIMBREL_DRIVE_HOME", "ZIMBREL_DRIVE_SECRETS", "ZIMBREL_DRIVE_PASSWORD",
        "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    ::unsetenv(name);
  }
  std::string error;
  if (!server_.start(setup_.server_exe, setup_.dir, error)) return Broken{"server-start: " + error};
  Json user;
  if (auto broken = ask({{"op", "user"}, {"email", kEmail}}, &user)) return broken;
  personal_space_ = user["personal_space_id"];
  for (int h = 0; h < setup_.layout.homes; ++h) {
    homes_.push_back(
        std::make_unique<Home>(setup_.client_exe, setup_.dir / fmt::format("home{}", h), h));
    if (setup_.ops.has("unreadable")) homes_.back()->daemons_without_override();
  }
  outside_ = make_outside(setup_.dir);
  for (std::size_t i = 0; i < setup_.layout.home_of.size(); ++i) {
    Connection c;
    c.home = setup_.layout.home_of[i];
    c.root = setup_.dir / "roots" / fmt::format("conn{}", i);
    c.device = fmt::format("device-{}", i);
    // Stored before add_account, which finds the connection by its index; c is moved from here on.
    connections_.push_back(std::move(c));
    if (auto broken = add_account(i)) return broken;
  }
  // A link in a root to the files outside: an entry like any other, never to be followed.
  std::error_code ec;
  fs::create_directory_symlink(setup_.dir / "outside",
                               connections_[0].root / kPersonalDir / "outside link", ec);
  for (int h = 0; h < setup_.layout.homes; ++h) {
    if (auto broken = start_daemon(h)) return broken;
  }
  // Index 0 marks the set-up, so a check broken here leaves failed_step at 0.
  return quiet_point(0);
}

// Adds to the last journal line, so it must be called after step has written the step's own line
// and before a command adds another.
void Runner::skip(const std::string& why) { journal_.back() += "  (skipped: " + why + ")"; }

// Turns a fault's name into rules for the server. A rule without method or path is not bound to
// one kind of request, and "times" limits how often it strikes.
std::optional<Broken> Runner::fault_on(const std::string& name) {
  struct Rule {
    const char* fault;
    Json request;
  };
  const Json error500 = {{"kind", "error"}, {"status", 500}, {"code", "INTERNAL"}};
  std::vector<Json> rules;
  if (name == "commit-500") {
    rules.push_back(Json{{"method", "POST"}, {"path", "/nodes/*/commit"}, {"times", 2}});
    // Adds the shared kind, status and code to a rule that so far says only which requests it
    // meets.
    rules.back().update(error500);
  } else if (name == "any-503") {
    rules.push_back({{"kind", "error"},
                     {"status", 503},
                     {"code", "UNAVAILABLE"},
                     {"retry_after", "1"},
                     {"times", 4}});
  } else if (name == "chunk-get-drop") {
    rules.push_back({{"method", "GET"},
                     {"path", "/chunks/*"},
                     {"kind", "drop"},
                     {"where", "mid"},
                     {"times", 2}});
  } else if (name == "chunk-put-500") {
    rules.push_back(Json{{"method", "PUT"}, {"path", "/chunks/*"}, {"times", 3}});
    rules.back().update(error500);
  } else if (name == "changes-500") {
    rules.push_back(Json{{"method", "GET"}, {"path", "/spaces/*/changes"}, {"times", 2}});
    rules.back().update(error500);
  } else if (name == "changes-503") {
    // More than a request's attempts: a pull fails while the push channel stays up.
    rules.push_back({{"method", "GET"},
                     {"path", "/spaces/*/changes"},
                     {"kind", "error"},
                     {"status", 503},
                     {"code", "UNAVAILABLE"},
                     {"times", 8}});
  } else if (name == "create-answer-lost") {
    rules.push_back({{"method", "POST"},
                     {"path", "/nodes"},
                     {"kind", "drop"},
                     {"where", "before"},
                     {"times", 1}});
  } else if (name == "move-answer-lost") {
    rules.push_back({{"method", "PATCH"},
                     {"path", "/nodes/*"},
                     {"kind", "drop"},
                     {"where", "before"},
                     {"times", 1}});
  } else if (name == "bare-503") {
    rules.push_back({{"kind", "bare"}, {"status", 503}, {"retry_after", "1"}, {"times", 2}});
  } else if (name == "bare-429") {
    rules.push_back({{"method", "PUT"},
                     {"path", "/chunks/*"},
                     {"kind", "bare"},
                     {"status", 429},
                     {"retry_after", "1"},
                     {"times", 2}});
  } else if (name == "hold-commit") {
    rules.push_back(
        {{"method", "POST"}, {"path", "/nodes/*/commit"}, {"kind", "hold"}, {"times", 1}});
  } else {
    // An unknown name ends the run before any rule is sent, so a misspelt fault cannot pass as a
    // quiet run.
    return Broken{"harness: unknown fault " + name};
  }
  for (Json& rule : rules) {
    rule["op"] = "fault";
    if (auto broken = ask(rule)) return broken;
  }
  return std::nullopt;
}

std::optional<Broken> Runner::step(const Step& step, std::size_t index) {
  // A step that carries an origin is shown by that number, otherwise by its place in the list.
  // This line must come first, as skip writes to it.
  journal_.push_back(fmt::format("{:3}  {}", step.origin ? step.origin : index, step_text(step)));
  if (setup_.verbose) std::fprintf(stderr, "%s\n", journal_.back().c_str());
  if (auto broken = check_daemons()) return broken;
  const auto conn = [&]() -> Connection& {
    // Wraps round, so any non-negative number picks a connection: who 5 with 2 connections is
    // connection 1.
    return connections_[static_cast<std::size_t>(step.who) % connections_.size()];
  };
  // Counts homes, not connections, so the same number can mean another home than conn()'s: with
  // three connections in two homes, who 2 is connection 2 but home 0.
  const auto home_index = [&] { return static_cast<int>(step.who % setup_.layout.homes); };
  switch (step.op) {
    case Op::SaveSpace:
      return command(conn().home, {"mode", conn().id, "save-space"});
    case Op::AllLocal:
      return command(conn().home, {"mode", conn().id, "all-local"});
    case Op::Free:
    case Op::Hydrate:
    case Op::Pin:
    case Op::Unpin:
    case Op::OnlineOnly: {
      Connection& c = conn();
      if (!exists(c, step.path)) {
        skip("not on this connection");
        return std::nullopt;
      }
      if (in_locked(c, step.path)) {
        skip("in a folder its daemon cannot read");
        return std::nullopt;
      }
      // The step's name doubles as the client's command word. The path is the spelling on this
      // disk, which may differ from the step's.
      return command(c.home,
                     {std::string(op_name(step.op)), (c.root / on_disk(c, step.path)).string()});
    }
    case Op::ExcludeSet:
      conn().excluding = true;
      return command(conn().home, {"exclusions", conn().id, "set", "--pattern", step.arg});
    case Op::ExcludeClear:
      conn().excluding = false;
      // "set" without a pattern leaves an empty list, which clears the exclusions.
      return command(conn().home, {"exclusions", conn().id, "set"});
    case Op::Pause:
      conn().paused = true;
      return command(conn().home, {"pause", conn().id});
    case Op::Resume:
      conn().paused = false;
      return command(conn().home, {"resume", conn().id});
    case Op::Stop:
    case Op::Kill: {
      Home& home = *homes_[static_cast<std::size_t>(home_index())];
      if (!home.daemon_running()) {
        skip("not running");
        return std::nullopt;
      }
      return stop_home(home_index(), step.op == Op::Stop ? SIGTERM : SIGKILL);
    }
    case Op::KilledFree: {
      Connection& c = conn();
      Home& home = *homes_[static_cast<std::size_t>(c.home)];
      if (home.daemon_running()) {
        skip("its daemon runs");
        return std::nullopt;
      }
      if (!exists(c, step.path)) {
        skip("not on this connection");
        return std::nullopt;
      }
      const std::vector<std::string> words = {"free", (c.root / on_disk(c, step.path)).string()};
      // step.size is a time here, the milliseconds after which the command is killed; for Settle
      // it is the length of the pause.
      const CommandOutcome out = home.run_killed(words, std::chrono::milliseconds(step.size));
      journal_.push_back(fmt::format("    home {} $ free ... killed: [{}]", c.home, out.status));
      // Only a sanitizer report counts, as the status says no more than that the command was cut
      // off.
      if (has_sanitizer_report(out.output)) {
        return Broken{fmt::format("sanitizer: a killed free\n{}", out.output)};
      }
      return std::nullopt;
    }
    case Op::Relink:
    case Op::RevokeDevice:
      return relink(static_cast<std::size_t>(step.who) % connections_.size(),
                    step.op == Op::RevokeDevice);
    case Op::ServerDelete:
      return server_delete(step.path);
    case Op::Start:
      return start_daemon(home_index());
    case Op::Settle:
      std::this_thread::sleep_for(std::chrono::milliseconds(step.size));
      return std::nullopt;
    case Op::FaultOn:
      return fault_on(step.arg);
    case Op::FaultOff:
      return ask({{"op", "clear_faults"}});
    case Op::AddSpace: {
      Json added;
      if (auto broken = ask({{"op", "add_space"}, {"name", step.path}}, &added)) return broken;
      // The access starts as "", which is neither "none" nor an earlier grant, so the first Grant
      // takes none of the model branches below.
      teams_[step.path] = {.id = added["space_id"]};
      return std::nullopt;
    }
    case Op::Grant:
    case Op::Revoke: {
      const auto team = teams_.find(step.path);
      if (team == teams_.end()) {
        skip("no such space");
        return std::nullopt;
      }
      const std::string access = step.op == Op::Revoke ? "none" : step.arg;
      // The server is told first; the model and the space's record change only once it has agreed.
      if (auto broken = ask({{"op", "member"},
                             {"space_id", team->second.id},
                             {"email", kEmail},
                             {"access", access}})) {
        return broken;
      }
      const std::string root = "Team folders/" + step.path;
      // A copy, because the record is overwritten below while the choice rests on the old access.
      // Write to none calls space_gone, none to read calls space_back, and write to read leaves
      // unsent edits uncertain.
      const std::string before = team->second.access;
      if (access == "none") {
        model_.space_gone(root);
      } else if (before == "write" || before == "read") {
        model_.uncertain(root);  // edits not yet sent meet the new access
      } else if (team->second.had_access) {
        model_.space_back(root);  // what the space holds comes back
      }
      team->second.access = access;
      // Stays set through a later revoke; that is how a renewed grant is told from a first one.
      if (access != "none") team->second.had_access = true;
      return std::nullopt;
    }
    case Op::Quiet:
      return quiet_point(index);
    default:
      return file_step(step, index);
  }
}

// Stops at the first Broken, whether from the set-up, a step or the closing quiet point, and hands
// over the journal in every case.
RunResult run_steps(const RunSetup& setup, const std::vector<Step>& steps) {
  RunResult result;
  Runner runner(setup);
  std::optional<Broken> broken = runner.set_up();
  std::size_t index = 0;
  while (!broken && index < steps.size()) {
    // Raised before the step runs, so index is the 1-based number of the step that broke.
    ++index;
    broken = runner.step(steps[index - 1], index);
  }
  // A list that already ends in Quiet has had its checks. Otherwise the closing quiet point takes
  // the next number: after 30 steps a failure there is reported as step 31.
  if (!broken && (steps.empty() || steps.back().op != Op::Quiet)) {
    broken = runner.quiet_point(++index);
  }
  result.journal = std::move(runner.journal());
  if (broken) {
    result.passed = false;
    result.failed_step = index;
    result.check = broken->check;
  }
  return result;
}

}  // namespace zimbrel::scenario
