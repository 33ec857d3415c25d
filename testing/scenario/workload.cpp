#include "workload.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "names.hpp"
#include "rng.hpp"

namespace zimbrel::scenario {
namespace {

constexpr std::array<std::string_view, 30> kGroups = {
    "files",        "save-space",     "exclusions",   "pause",           "restarts",
    "kill",         "faults",         "spaces",       "freed-edits",     "kill-free",
    "down-moves",   "gone-fresh",     "bare-errors",  "holds",           "junk",
    "delete-races", "unicode-twins",  "freed-moves",  "touch-races",     "hydrate-races",
    "rename-races", "rewrites",       "git",          "growing",         "unreadable",
    "relink",       "server-deletes", "killed-frees", "offline-renames", "sparse",
};
constexpr std::string_view kPersonal = "Mijn bestanden";
constexpr std::string_view kTeamContainer = "Team folders";

struct FaultName {
  std::string_view group;
  std::string_view name;
};
constexpr std::array<FaultName, 11> kFaults = {{
    {"faults", "commit-500"},
    {"faults", "any-503"},
    {"faults", "chunk-get-drop"},
    {"faults", "chunk-put-500"},
    {"faults", "changes-500"},
    {"faults", "changes-503"},
    {"faults", "create-answer-lost"},
    {"faults", "move-answer-lost"},
    {"bare-errors", "bare-503"},
    {"bare-errors", "bare-429"},
    {"holds", "hold-commit"},
}};

// Which connection a weighted step is for, beyond the step's own choice.
enum class Focus {
  None,
  DownConn,  // a connection whose daemon is down: work it holds while offline
  UpFolder,  // a folder, by a connection whose daemon runs
};

struct GenConn {
  int home = 0;
  bool save_space = false;
  bool paused = false;
  bool excluding = false;
};

struct Team {
  std::string name;
  std::string access;  // "", "write", "read", "none"
  std::string root() const { return std::string(kTeamContainer) + "/" + name; }
};

class Generator {
 public:
  Generator(std::uint64_t seed, const OpSet& ops, const Layout& layout)
      : rng_(seed), ops_(ops), next_seed_(seed * 1000003u + 1) {
    for (int home : layout.home_of) conns_.push_back({.home = home});
    down_.assign(static_cast<std::size_t>(layout.homes), -1);
    entries_[std::string(kPersonal)] = true;
    roots_.insert(std::string(kPersonal));
  }

  std::vector<Step> run(int count) {
    std::vector<Step> steps;
    int until_quiet = quiet_gap();
    const auto take_shape = [&] {
      steps.push_back(shape_.front());
      shape_.pop_front();
      for (int& d : down_) {
        if (d >= 0) ++d;
      }
    };
    while (static_cast<int>(steps.size()) < count) {
      // A shape's steps follow one another, no quiet point among them.
      if (!shape_.empty()) {
        take_shape();
        continue;
      }
      if (--until_quiet <= 0 && !follow_up_) {
        steps.push_back({.op = Op::Quiet});
        quiet();
        until_quiet = quiet_gap();
        continue;
      }
      if (auto step = follow_up_ ? std::exchange(follow_up_, std::nullopt) : next_step()) {
        if (step->op == Op::ServerDelete && step->seed == kFollowUp) {
          step->seed = 0;
          server_deleted(step->path);
        }
        steps.push_back(*step);
        for (int& d : down_) {
          if (d >= 0) ++d;
        }
      }
    }
    while (!shape_.empty()) take_shape();
    if (steps.empty() || steps.back().op != Op::Quiet) steps.push_back({.op = Op::Quiet});
    return steps;
  }

 private:
  int quiet_gap() { return 6 + static_cast<int>(rng_.below(7)); }

  void quiet() {
    std::fill(down_.begin(), down_.end(), -1);
    for (GenConn& c : conns_) c.paused = false;
    fault_on_ = false;
    fresh_.clear();
    touched_.clear();
    fetched_.clear();
    deleted_.clear();
    locked_.clear();  // the harness opens every locked folder at a quiet point
    offline_.clear();
    shaped_.clear();
  }

  std::optional<Step> next_step() {
    // Shapes: several steps in a row, as one program's work.
    if (ops_.has("rewrites") && rng_.chance(0.03) && rewrite_shape()) return std::nullopt;
    if (ops_.has("git") && rng_.chance(0.006) && git_shape()) return std::nullopt;
    std::vector<std::pair<Op, double>> weights;
    std::vector<Focus> foci;
    const auto add = [&](std::string_view group, Op op, double w, Focus focus = Focus::None) {
      if (ops_.has(group) && w > 0) {
        weights.emplace_back(op, w);
        foci.push_back(focus);
      }
    };
    const auto always = [&](Op op, double w) {
      weights.emplace_back(op, w);
      foci.push_back(Focus::None);
    };
    const bool any_down = std::any_of(down_.begin(), down_.end(), [](int d) { return d >= 0; });
    add("files", Op::Create, 14);
    add("files", Op::Overwrite, 6);
    add("files", Op::Append, 4);
    add("files", Op::Truncate, 2);
    add("files", Op::Patch, 3);
    add("files", Op::EditorSave, 4);
    add("files", Op::Touch, 2);
    add("files", Op::Rename, 7);
    add("files", Op::Delete, 5);
    add("files", Op::Mkdir, 4);
    add("growing", Op::Grow, 1);
    add("unreadable", Op::Lock, 0.7);
    if (!locked_.empty()) add("unreadable", Op::Unlock, 1.5);
    add("freed-edits", Op::TouchFreed, 2);
    add("freed-edits", Op::ChmodWriteFreed, 2);
    add("save-space", Op::SaveSpace, 1.5);
    add("save-space", Op::AllLocal, 0.7);
    add("save-space", Op::Free, 5);
    add("save-space", Op::Hydrate, 3);
    add("save-space", Op::Pin, 1);
    add("save-space", Op::Unpin, 1);
    add("save-space", Op::OnlineOnly, 1);
    add("exclusions", Op::ExcludeSet, 1);
    add("exclusions", Op::ExcludeClear, 1);
    add("pause", Op::Pause, 1);
    add("pause", Op::Resume, 2);
    add("restarts", Op::Stop, 1.5);
    add("kill", Op::Kill, 1);
    int down_steps = 0;
    for (int d : down_) down_steps = std::max(down_steps, d);
    if (ops_.has("restarts") || ops_.has("kill")) always(Op::Start, 1 + down_steps);
    always(Op::Settle, 4);
    if (ops_.has("faults") || ops_.has("bare-errors") || ops_.has("holds")) {
      always(Op::FaultOn, 1.5);
      always(Op::FaultOff, 1);
    }
    add("spaces", Op::AddSpace, 1.5);
    add("spaces", Op::Grant, 3);
    add("spaces", Op::Revoke, 1);
    add("relink", Op::Relink, 0.6);
    add("relink", Op::RevokeDevice, 0.4);
    add("server-deletes", Op::ServerDelete, any_down ? 3 : 0.5);
    // While a daemon is down: edits there, and folders renamed on the devices that run, so that
    // its start meets a large pull moving folders over its own offline work.
    if (any_down) {
      add("killed-frees", Op::KilledFree, 3, Focus::DownConn);
      add("server-deletes", Op::Overwrite, 6, Focus::DownConn);
      add("offline-renames", Op::Rename, 4, Focus::UpFolder);
      add("offline-renames", Op::Append, 2, Focus::DownConn);
      add("offline-renames", Op::Create, 2, Focus::DownConn);
    }

    for (int attempt = 0; attempt < 20; ++attempt) {
      double total = 0;
      for (const auto& [op, w] : weights) total += w;
      double pick = rng_.unit() * total;
      std::size_t chosen = weights.size() - 1;
      for (std::size_t i = 0; i < weights.size(); ++i) {
        if (pick < weights[i].second) {
          chosen = i;
          break;
        }
        pick -= weights[i].second;
      }
      focus_ = foci[chosen];
      auto step = make(weights[chosen].first);
      focus_ = Focus::None;
      if (step) return step;
    }
    return std::nullopt;
  }

  // ---- the generator's own view of the tree (composed names), as if steps ran one by one

  bool writable(const std::string& root) const {
    if (root == kPersonal) return true;
    for (const Team& t : teams_) {
      if (t.root() == root) return t.access == "write";
    }
    return false;
  }
  std::string root_of(const std::string& path) const {
    for (const std::string& root : roots_) {
      if (within(path, root)) return root;
    }
    return {};
  }
  // The spaces steps edit in: the writable ones, and now and then a read-only one.
  bool editable(const std::string& path) const {
    const std::string root = root_of(path);
    return !root.empty() && (writable(root) || read_only_edits_);
  }
  bool reborn(const std::string& path) const {
    return std::any_of(deleted_.begin(), deleted_.end(),
                       [&](const std::string& d) { return within(path, d) || within(d, path); });
  }
  bool has_fresh_below(const std::string& folder) const {
    return std::any_of(fresh_.begin(), fresh_.end(),
                       [&](const auto& f) { return within(f.first, folder); });
  }
  // Whether a connection other than `conn` wrote (or touched) below `path` since the last
  // quiet point.
  bool others_wrote_below(const std::string& path, int conn) const {
    return others_below(fresh_, path, conn);
  }
  static bool others_below(const std::map<std::string, std::set<int>>& marks,
                           const std::string& path, int conn) {
    for (const auto& [file, writers] : marks) {
      if (!within(file, path)) continue;
      for (int w : writers) {
        if (w != conn) return true;
      }
    }
    return false;
  }
  std::vector<std::string> pick_list(bool folders, bool roots_too) const {
    std::vector<std::string> out;
    for (const auto& [path, folder] : entries_) {
      if (folder != folders || !editable(path)) continue;
      if (!roots_too && roots_.count(path) != 0) continue;
      out.push_back(path);
    }
    return out;
  }
  std::optional<std::string> pick(const std::vector<std::string>& from) {
    if (from.empty()) return std::nullopt;
    return from[rng_.below(from.size())];
  }
  std::string free_name(const std::string& folder, std::span<const std::string_view> pool) {
    const bool folders = pool.data() == folder_names().data();
    for (int i = 0; i < 8; ++i) {
      std::string name(pool[rng_.below(pool.size())]);
      if (entries_.count(composed(folder + "/" + name)) != 0) continue;
      // A name deleted since the last quiet point may still stand on a device that has not
      // seen the delete: steps on it there race the delete.
      if (!ops_.has("delete-races") && reborn(composed(folder + "/" + name))) continue;
      // Folders are made on a device that lacks them (mkdir -p) while another device makes
      // them too: the two Unicode forms at once are the twins group's race, so folders are
      // spelled composed unless twins are asked for. Files keep either form.
      if (folders && !ops_.has("unicode-twins")) name = composed(name);
      return name;
    }
    return {};
  }
  std::uint64_t size_for_new() {
    const double r = rng_.unit();
    if (r < 0.08) return 0;
    if (r < 0.6) return 1 + rng_.below(4096);
    if (r < 0.85) return 4096 + rng_.below(256 * 1024);
    if (r < 0.97) return 256 * 1024 + rng_.below(1280 * 1024);
    return 1536 * 1024 + rng_.below(2560 * 1024);
  }
  void remove_below(const std::string& folder) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = within(it->first, folder) ? entries_.erase(it) : std::next(it);
    }
    for (auto* marks : {&fresh_, &touched_, &fetched_, &offline_}) {
      for (auto it = marks->begin(); it != marks->end();) {
        it = within(it->first, folder) ? marks->erase(it) : std::next(it);
      }
    }
  }
  void move_below(const std::string& from, const std::string& to) {
    std::map<std::string, bool> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (within(it->first, from)) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.merge(moved);
    shaped_.insert(from);
    shaped_.insert(to);
    for (auto* marks : {&fresh_, &touched_, &fetched_, &offline_}) {
      std::map<std::string, std::set<int>> moved;
      for (const auto& [f, writers] : *marks) {
        moved[within(f, from) ? to + f.substr(from.size()) : f] = writers;
      }
      *marks = std::move(moved);
    }
  }

  int conn() { return static_cast<int>(rng_.below(conns_.size())); }
  bool home_down(int c) const { return down_[static_cast<std::size_t>(conns_[c].home)] >= 0; }
  // A connection for the step's focus; none when no connection fits it.
  std::optional<int> focused_conn() {
    const int drawn = conn();
    if (focus_ == Focus::None) return drawn;
    std::vector<int> fit;
    for (int c = 0; c < static_cast<int>(conns_.size()); ++c) {
      if (home_down(c) == (focus_ == Focus::DownConn)) fit.push_back(c);
    }
    if (fit.empty()) return std::nullopt;
    return fit[rng_.below(fit.size())];
  }
  // A file a connection wrote while its daemon was down: that work is only on its disk.
  void note_written(const std::string& path, int who) {
    if (home_down(who)) offline_[path].insert(who);
  }
  // Whether the server may delete `folder` with a prediction that holds whatever the order: no
  // connection whose daemon runs changed anything at or below it since the last quiet point, and
  // what was written there offline was written by one connection alone (two recreating it would
  // meet at its name).
  bool deletable_on_server(const std::string& folder) const {
    if (root_of(folder) != kPersonal || roots_.count(folder) != 0 || reborn(folder)) return false;
    for (const auto* marks : {&touched_, &fetched_}) {
      if (others_below(*marks, folder, -1)) return false;
    }
    for (const std::string& p : shaped_) {
      if (within(p, folder) || within(folder, p)) return false;
    }
    std::set<int> offline_writers;
    for (const auto& [file, writers] : fresh_) {
      if (!within(file, folder)) continue;
      const auto off = offline_.find(file);
      if (off == offline_.end() || off->second != writers) return false;
      offline_writers.insert(writers.begin(), writers.end());
    }
    for (int w : offline_writers) {
      if (!home_down(w)) return false;
    }
    return offline_writers.size() <= 1;
  }
  // The generator's view after the server deleted `folder`: what was written there offline stays,
  // with the folders above it.
  void server_deleted(const std::string& folder) {
    std::set<std::string> kept;
    for (const auto& [file, writers] : offline_) {
      if (!within(file, folder) || !entries_.count(file)) continue;
      for (std::string at = file; !at.empty() && within(at, folder); at = parent_of(at)) {
        kept.insert(at);
      }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = within(it->first, folder) && !kept.count(it->first) ? entries_.erase(it) : std::next(it);
    }
    deleted_.insert(folder);
  }
  bool may_lose(const std::string& path) const {
    return ops_.has("gone-fresh") || !has_fresh_below(path);
  }

  std::optional<Step> make(Op op) {
    const auto chosen = focused_conn();
    if (!chosen) return std::nullopt;
    Step step{.op = op, .who = *chosen};
    GenConn& c = conns_[static_cast<std::size_t>(step.who)];
    read_only_edits_ = ops_.has("spaces") && rng_.chance(0.1);
    switch (op) {
      case Op::Create: {
        auto folder = pick(pick_list(true, true));
        if (!folder) return std::nullopt;
        std::string name = free_name(*folder, file_names());
        if (ops_.has("exclusions") && rng_.chance(0.06)) name = kExcludedName;
        if (ops_.has("junk") && rng_.chance(0.05)) {
          name = kJunkNames[rng_.below(kJunkNames.size())];
        }
        if (name.empty() || entries_.count(composed(*folder + "/" + name)) != 0 ||
            (!ops_.has("delete-races") && reborn(composed(*folder + "/" + name)))) {
          return std::nullopt;
        }
        step.path = *folder + "/" + name;
        step.size = size_for_new();
        if (ops_.has("sparse") && rng_.chance(0.04)) {
          // Past two of the largest chunks, so that one at least holds zeros alone.
          step.arg = std::string(kSparse);
          step.size = 9 * 1024 * 1024 + rng_.below(4 * 1024 * 1024);
        }
        step.seed = next_seed_++;
        entries_[composed(step.path)] = false;
        fresh_[composed(step.path)].insert(step.who);
        note_written(composed(step.path), step.who);
        return step;
      }
      case Op::Overwrite:
      case Op::EditorSave:
      case Op::Append:
      case Op::Truncate:
      case Op::Patch:
      case Op::Touch: {
        std::vector<std::string> files = pick_list(false, false);
        // Offline work is looked for in folders, where a delete elsewhere can meet it.
        if (focus_ == Focus::DownConn) {
          std::erase_if(files, [&](const std::string& f) { return roots_.count(parent_of(f)); });
        }
        auto file = pick(files);
        if (!file) return std::nullopt;
        if (op == Op::EditorSave && !may_lose(*file)) return std::nullopt;
        // A touch meeting another connection's change of the file: the touch-races group.
        if (!ops_.has("touch-races") &&
            (op == Op::Touch ? others_wrote_below(*file, step.who)
                             : others_below(touched_, *file, step.who))) {
          return std::nullopt;
        }
        if (op != Op::Touch && !ops_.has("hydrate-races") &&
            others_below(fetched_, *file, step.who)) {
          return std::nullopt;
        }
        if (op == Op::Touch) touched_[*file].insert(step.who);
        // Even a new time alone keeps the file here when its folder is deleted elsewhere.
        note_written(*file, step.who);
        step.path = *file;
        step.seed = next_seed_++;
        if (op == Op::Overwrite || op == Op::EditorSave) step.size = size_for_new();
        if (op == Op::Append) step.size = 1 + rng_.below(64 * 1024);
        if (op == Op::Truncate) step.size = rng_.below(2048);
        if (op == Op::Patch) step.size = 1 + rng_.below(512);
        if (op != Op::Touch) fresh_[*file].insert(step.who);
        // The shape looked for: another device deletes the folder of this offline edit next.
        if (focus_ == Focus::DownConn && ops_.has("server-deletes") && op != Op::Touch &&
            deletable_on_server(parent_of(*file)) && rng_.chance(0.5)) {
          follow_up_ = Step{.op = Op::ServerDelete, .path = parent_of(*file), .seed = kFollowUp};
        }
        return step;
      }
      case Op::Grow: {
        auto file = pick(pick_list(false, false));
        if (!file) return std::nullopt;
        if (!ops_.has("touch-races") && others_below(touched_, *file, step.who)) {
          return std::nullopt;
        }
        if (!ops_.has("hydrate-races") && others_below(fetched_, *file, step.who)) {
          return std::nullopt;
        }
        step.path = *file;
        step.seed = next_seed_++;
        step.size = 8 + rng_.below(25);
        next_seed_ += step.size;  // one seed a piece
        fresh_[*file].insert(step.who);
        return step;
      }
      case Op::Unlock: {
        if (locked_.empty()) return std::nullopt;
        auto held =
            std::next(locked_.begin(), static_cast<std::ptrdiff_t>(rng_.below(locked_.size())));
        step.who = held->first;
        step.path = held->second;
        locked_.erase(held);
        return step;
      }
      case Op::Lock: {
        // One folder at a time on a connection; the quiet point opens what is still locked.
        if (locked_.contains(step.who)) return std::nullopt;
        auto folder = pick(pick_list(true, false));
        if (!folder) return std::nullopt;
        step.path = *folder;
        locked_[step.who] = *folder;
        return step;
      }
      case Op::TouchFreed:
      case Op::ChmodWriteFreed: {
        if (!c.save_space) return std::nullopt;
        auto file = pick(pick_list(false, false));
        if (!file) return std::nullopt;
        step.path = *file;
        step.seed = next_seed_++;
        step.size = 1 + rng_.below(100);
        return step;
      }
      case Op::Rename: {
        if (home_down(step.who) && !ops_.has("down-moves")) return std::nullopt;
        const bool folder = focus_ == Focus::UpFolder || rng_.chance(0.3);
        auto from = pick(pick_list(folder, false));
        if (!from || !may_lose(*from)) return std::nullopt;
        if (!ops_.has("rename-races") && others_wrote_below(*from, step.who)) return std::nullopt;
        if (!ops_.has("touch-races") && others_below(touched_, *from, step.who)) {
          return std::nullopt;
        }
        const double how = rng_.unit();
        std::string to;
        if (how < 0.15) {
          auto swapped = case_swapped(name_of(*from));
          if (!swapped) return std::nullopt;
          to = parent_of(*from) + "/" + *swapped;
        } else {
          std::string parent = parent_of(*from);
          if (how < 0.6) {
            auto other = pick(pick_list(true, true));
            if (!other || within(*other, *from)) return std::nullopt;
            parent = *other;
          }
          std::string name = free_name(parent, folder ? folder_names() : file_names());
          if (name.empty()) name = name_of(*from);
          to = parent + "/" + name;
        }
        if (entries_.count(composed(to)) != 0) return std::nullopt;
        if (!ops_.has("delete-races") && reborn(composed(to))) return std::nullopt;
        step.path = *from;
        step.to = to;
        move_below(*from, composed(to));
        return step;
      }
      case Op::Delete: {
        const bool folder = rng_.chance(0.2);
        auto path = pick(pick_list(folder, false));
        if (!path || !may_lose(*path)) return std::nullopt;
        if (!ops_.has("delete-races") && others_wrote_below(*path, step.who)) return std::nullopt;
        if (!ops_.has("touch-races") && others_below(touched_, *path, step.who)) {
          return std::nullopt;
        }
        step.path = *path;
        remove_below(*path);
        deleted_.insert(*path);
        return step;
      }
      case Op::Mkdir: {
        auto folder = pick(pick_list(true, true));
        if (!folder) return std::nullopt;
        std::string path = *folder;
        const int levels = 1 + static_cast<int>(rng_.below(3));
        for (int i = 0; i < levels; ++i) {
          const std::string name = free_name(path, folder_names());
          if (name.empty()) break;
          path += "/" + name;
          entries_[composed(path)] = true;
          shaped_.insert(composed(path));
        }
        if (path == *folder) return std::nullopt;
        step.path = path;
        return step;
      }
      case Op::SaveSpace:
        if (c.save_space) return std::nullopt;
        c.save_space = true;
        return step;
      case Op::AllLocal:
        if (!c.save_space) return std::nullopt;
        c.save_space = false;
        return step;
      case Op::Free:
      case Op::Hydrate:
      case Op::OnlineOnly:
      case Op::Pin:
      case Op::Unpin: {
        if (op != Op::Pin && op != Op::Unpin && !c.save_space) return std::nullopt;
        const bool folder =
            (op == Op::Pin || op == Op::Unpin || op == Op::OnlineOnly) && rng_.chance(0.3);
        auto path = pick(pick_list(folder, false));
        if (!path) return std::nullopt;
        // Fetching or freeing a file another connection changes meanwhile: a found fault.
        if (!ops_.has("hydrate-races") && others_wrote_below(*path, step.who)) {
          return std::nullopt;
        }
        fetched_[*path].insert(step.who);
        step.path = *path;
        return step;
      }
      case Op::ExcludeSet:
        if (c.excluding) return std::nullopt;
        c.excluding = true;
        step.arg = kExcludedPattern;
        return step;
      case Op::ExcludeClear:
        if (!c.excluding) return std::nullopt;
        c.excluding = false;
        return step;
      case Op::Pause:
        if (c.paused) return std::nullopt;
        c.paused = true;
        return step;
      case Op::Resume:
        if (!c.paused) return std::nullopt;
        c.paused = false;
        return step;
      case Op::Stop:
      case Op::Kill: {
        step.who = c.home;
        int& down = down_[static_cast<std::size_t>(c.home)];
        if (down >= 0) return std::nullopt;
        if (op == Op::Kill && !ops_.has("kill-free")) {
          for (const GenConn& other : conns_) {
            if (other.home == c.home && other.save_space) return std::nullopt;
          }
        }
        down = 0;
        return step;
      }
      case Op::Start: {
        std::vector<int> down;
        for (std::size_t h = 0; h < down_.size(); ++h) {
          if (down_[h] >= 0) down.push_back(static_cast<int>(h));
        }
        if (down.empty()) return std::nullopt;
        step.who = down[rng_.below(down.size())];
        down_[static_cast<std::size_t>(step.who)] = -1;
        // What its connections held offline goes up now: no longer only on their disks.
        for (auto& [file, writers] : offline_) {
          std::erase_if(
              writers, [&](int w) { return conns_[static_cast<std::size_t>(w)].home == step.who; });
        }
        std::erase_if(offline_, [](const auto& mark) { return mark.second.empty(); });
        return step;
      }
      case Op::Settle:
        step.who = 0;
        step.size = 100 + rng_.below(1400);
        return step;
      case Op::FaultOn: {
        if (fault_on_) return std::nullopt;
        const auto names = fault_names(ops_);
        if (names.empty()) return std::nullopt;
        step.who = 0;
        step.arg = names[rng_.below(names.size())];
        fault_on_ = true;
        return step;
      }
      case Op::FaultOff:
        if (!fault_on_) return std::nullopt;
        step.who = 0;
        fault_on_ = false;
        return step;
      case Op::AddSpace: {
        if (teams_.size() >= 2) return std::nullopt;
        teams_.push_back({.name = "Team " + std::to_string(teams_.size() + 1)});
        step.who = 0;
        step.path = teams_.back().name;
        return step;
      }
      case Op::Grant: {
        if (teams_.empty()) return std::nullopt;
        Team& team = teams_[rng_.below(teams_.size())];
        const std::string access = rng_.chance(0.7) ? "write" : "read";
        if (team.access == access) return std::nullopt;
        if (team.access.empty() || team.access == "none") {
          roots_.insert(team.root());
          entries_[team.root()] = true;
        }
        team.access = access;
        step.who = 0;
        step.path = team.name;
        step.arg = access;
        return step;
      }
      case Op::Revoke: {
        if (teams_.empty()) return std::nullopt;
        Team& team = teams_[rng_.below(teams_.size())];
        if (team.access != "write" && team.access != "read") return std::nullopt;
        team.access = "none";
        remove_below(team.root());
        roots_.erase(team.root());
        step.who = 0;
        step.path = team.name;
        return step;
      }
      case Op::KilledFree: {
        // The command runs its own engine only while the daemon is down.
        if (!home_down(step.who)) return std::nullopt;
        auto path = pick(pick_list(false, false));
        if (!path) return std::nullopt;
        if (!ops_.has("hydrate-races") && others_wrote_below(*path, step.who)) {
          return std::nullopt;
        }
        fetched_[*path].insert(step.who);
        step.path = *path;
        step.size = 10 + rng_.below(81);
        return step;
      }
      case Op::Relink:
      case Op::RevokeDevice:
        // Adding the account needs the server's answers: under a fault it may rightly fail.
        if (fault_on_) return std::nullopt;
        // The account is added again over the same root: a new connection, its settings anew.
        c.save_space = false;
        c.excluding = false;
        c.paused = false;
        return step;
      case Op::ServerDelete: {
        std::vector<std::string> folders;
        std::vector<std::string> holding;  // those holding offline work: the shape looked for
        for (const std::string& f : pick_list(true, false)) {
          if (!deletable_on_server(f)) continue;
          folders.push_back(f);
          for (const auto& [file, writers] : offline_) {
            if (within(file, f)) {
              holding.push_back(f);
              break;
            }
          }
        }
        // While a daemon is down the shape looked for is its offline work under the folder.
        const bool any_down = std::any_of(down_.begin(), down_.end(), [](int d) { return d >= 0; });
        if (holding.empty() && any_down && !rng_.chance(0.3)) return std::nullopt;
        auto folder = pick(holding.empty() ? folders : holding);
        if (!folder) return std::nullopt;
        step.who = 0;
        step.path = *folder;
        server_deleted(*folder);
        return step;
      }
      case Op::Quiet:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // ---- shapes

  Step shape_step(Op op, int who, std::string path) {
    return Step{.op = op, .who = who, .path = std::move(path)};
  }
  void shape_create(int who, const std::string& path, std::uint64_t size) {
    Step step = shape_step(Op::Create, who, path);
    step.size = size;
    step.seed = next_seed_++;
    shape_.push_back(step);
    entries_[composed(path)] = false;
    fresh_[composed(path)].insert(who);
  }
  void shape_delete(int who, const std::string& path) {
    shape_.push_back(shape_step(Op::Delete, who, path));
    remove_below(path);
    deleted_.insert(path);
  }
  void shape_mkdir(int who, const std::string& path) {
    shape_.push_back(shape_step(Op::Mkdir, who, path));
    for (std::string at = path; !at.empty() && entries_.count(at) == 0; at = parent_of(at)) {
      entries_[at] = true;
    }
  }
  void shape_settle(std::uint64_t from_ms, std::uint64_t span_ms) {
    Step step = shape_step(Op::Settle, 0, {});
    step.size = from_ms + rng_.below(span_ms);
    shape_.push_back(step);
  }
  std::string hex(int digits) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out.push_back(kHex[rng_.below(16)]);
    return out;
  }
  // A writable folder to work in, with the read-only edits of the last step left aside.
  std::optional<std::string> shape_folder() {
    read_only_edits_ = false;
    auto folder = pick(pick_list(true, true));
    if (!folder || !writable(root_of(*folder))) return std::nullopt;
    return folder;
  }

  // A program deletes a folder's files and writes them again seconds later, while another
  // connection writes a file of its own in that folder.
  bool rewrite_shape() {
    if (conns_.size() < 2) return false;
    auto folder = shape_folder();
    if (!folder) return false;
    const int a = conn();
    const int b =
        (a + 1 + static_cast<int>(rng_.below(conns_.size() - 1))) % static_cast<int>(conns_.size());
    std::vector<std::string> files;
    for (const auto& [path, is_folder] : entries_) {
      if (is_folder || parent_of(path) != *folder) continue;
      if (!may_lose(path)) return false;
      if (!ops_.has("delete-races") && others_wrote_below(path, a)) return false;
      if (!ops_.has("touch-races") && others_below(touched_, path, a)) return false;
      files.push_back(path);
    }
    if (files.size() < 2) return false;
    if (files.size() > 10) files.resize(10);
    for (const std::string& file : files) shape_delete(a, file);
    const std::string theirs = free_name(*folder, file_names());
    if (!theirs.empty()) shape_create(b, *folder + "/" + theirs, size_for_new());
    shape_settle(1000, 5000);
    for (const std::string& file : files) shape_create(a, file, size_for_new());
    return true;
  }

  // Loose objects of `count` folders, each with a few small files.
  std::vector<std::string> loose_objects(int who, const std::string& objects, int count) {
    std::vector<std::string> folders;
    for (int i = 0; i < count; ++i) {
      const std::string folder = objects + "/" + hex(2);
      if (entries_.count(folder) != 0) continue;
      shape_mkdir(who, folder);
      const int files = 1 + static_cast<int>(rng_.below(3));
      for (int f = 0; f < files; ++f)
        shape_create(who, folder + "/" + hex(38), 20 + rng_.below(400));
      folders.push_back(folder);
    }
    return folders;
  }

  // git's gc and rebase in a repository of one connection: loose objects are made, packed and
  // pruned with their folders, then again with a new pack replacing the old one.
  bool git_shape() {
    auto base = shape_folder();
    if (!base) return false;
    const std::string name = free_name(*base, folder_names());
    if (name.empty()) return false;
    const int a = conn();
    const std::string objects = *base + "/" + name + "/objects";
    const std::string pack = objects + "/pack";
    shape_mkdir(a, pack);
    auto loose = loose_objects(a, objects, 1 + static_cast<int>(rng_.below(3)));
    shape_settle(200, 1300);
    std::string old_pack;
    for (int round = 0; round < 2; ++round) {
      const std::string packed = pack + "/pack-" + hex(40);
      shape_create(a, packed + ".pack", 4096 + rng_.below(64 * 1024));
      shape_create(a, packed + ".idx", 1024 + rng_.below(4096));
      for (const std::string& folder : loose) shape_delete(a, folder);
      if (!old_pack.empty()) {
        shape_delete(a, old_pack + ".pack");
        shape_delete(a, old_pack + ".idx");
      }
      old_pack = packed;
      shape_settle(100, 1500);
      if (round == 0) loose = loose_objects(a, objects, 1 + static_cast<int>(rng_.below(3)));
    }
    return true;
  }

  Rng rng_;
  const OpSet& ops_;
  std::uint64_t next_seed_;
  std::vector<GenConn> conns_;
  std::vector<int> down_;                // by home: -1 up, else steps since it went down
  std::map<std::string, bool> entries_;  // composed path from the sync root -> is a folder
  std::set<std::string> roots_;          // the space folders
  // Files written since the last quiet point, with the connections that wrote them.
  std::map<std::string, std::set<int>> fresh_;
  std::map<std::string, std::set<int>> touched_;  // files touched since then, by whom
  std::set<std::string> deleted_;                 // paths deleted since then
  std::map<std::string, std::set<int>> fetched_;  // hydrated, freed or pinned since then, by whom
  // Files written (or touched) by a connection while its daemon was down, by whom; cleared for a
  // home when it starts.
  std::map<std::string, std::set<int>> offline_;
  std::set<std::string> shaped_;  // folders made and paths renamed (both ends) since then
  std::vector<Team> teams_;
  bool fault_on_ = false;
  bool read_only_edits_ = false;
  std::deque<Step> shape_;             // the rest of a shape's steps
  std::map<int, std::string> locked_;  // by connection: the folder it cannot read
  Focus focus_ = Focus::None;
  // A step that comes next whatever the draw: a ServerDelete marked with kFollowUp as its seed.
  std::optional<Step> follow_up_;
  static constexpr std::uint64_t kFollowUp = 1;
};

}  // namespace

bool parse_op_set(std::string_view text, OpSet& out, std::string& error) {
  out.groups.clear();
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    std::string_view word =
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    at = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (word.empty()) continue;
    bool remove = false;
    if (word.front() == '+' || word.front() == '-') {
      remove = word.front() == '-';
      word.remove_prefix(1);
    }
    std::vector<std::string_view> named;
    if (word == "default" || word == "all") {
      named.assign(kGroups.begin(), kGroups.end());
    } else if (std::find(kGroups.begin(), kGroups.end(), word) != kGroups.end()) {
      named.push_back(word);
    } else {
      error = "unknown group of steps: " + std::string(word);
      return false;
    }
    for (std::string_view g : named) {
      if (remove) {
        out.groups.erase(std::string(g));
      } else {
        out.groups.insert(std::string(g));
      }
    }
  }
  return true;
}

std::string op_set_text(const OpSet& set) {
  std::string out;
  for (std::string_view g : kGroups) {
    if (!set.has(g)) continue;
    if (!out.empty()) out += ",";
    out += g;
  }
  return out;
}

Layout layout_for_seed(std::uint64_t seed) {
  switch (seed % 4) {
    case 1:
      return {.homes = 3, .home_of = {0, 1, 2}};
    case 2:
      return {.homes = 2, .home_of = {0, 0, 1}};
    default:
      return {.homes = 2, .home_of = {0, 1}};
  }
}

std::vector<Step> generate_steps(std::uint64_t seed, int count, const OpSet& ops,
                                 const Layout& layout) {
  std::vector<Step> steps = Generator(seed, ops, layout).run(count);
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i].origin = i + 1;
  return steps;
}

std::vector<std::string_view> fault_names(const OpSet& ops) {
  std::vector<std::string_view> out;
  for (const FaultName& f : kFaults) {
    if (ops.has(f.group)) out.push_back(f.name);
  }
  return out;
}

}  // namespace zimbrel::scenario
