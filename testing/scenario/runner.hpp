// The state of one run, shared by its steps (run.cpp, file_steps.cpp) and its quiet points
// (quiet_point.cpp).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "offline_work.hpp"
#include "run.hpp"

namespace zimbrel::scenario {

struct Connection {
  int home = 0;
  std::filesystem::path root;
  std::string id;
  std::string device;  // the device name it was added with
  int links = 1;       // how often the account was added over this root
  std::unique_ptr<DeviceReader> reader;
  bool excluding = false;
  bool paused = false;
  // Files whose entry a step changed while the connection's daemon was down.
  OfflineWork offline;
};

struct TeamSpace {
  std::string id;
  std::string access;  // "", "write", "read", "none"
  bool had_access = false;
};

// Why a run stops: the first broken check.
struct Broken {
  std::string check;
};

class Runner {
 public:
  explicit Runner(const RunSetup& setup);

  // Server, homes, connections, daemons and the first quiet point.
  std::optional<Broken> set_up();
  std::optional<Broken> step(const Step& step, std::size_t index);
  std::optional<Broken> quiet_point(std::size_t index);
  std::vector<std::string>& journal() { return journal_; }

 private:
  // file_steps.cpp
  std::optional<Broken> file_step(const Step& step, std::size_t index);
  // The path as it stands on the connection's disk: as written, or composed when the engine
  // renamed it so.
  std::string on_disk(const Connection& c, const std::string& path) const;
  bool exists(const Connection& c, const std::string& path) const;
  bool is_folder(const Connection& c, const std::string& path) const;
  // The entries at and below `path` on the connection, by composed names.
  Tree view(const Connection& c, const std::string& path) const;
  // Whether the space folder that holds `path` is on the connection's disk.
  bool space_present(const Connection& c, const std::string& path) const;
  bool read_only(const std::string& path) const;
  // Whether `path` lies in a folder of the connection that the harness made unreadable.
  bool in_locked(const Connection& c, const std::string& path) const;
  // Makes the folder at `path` unreadable, or readable again with its mode as before.
  std::optional<Broken> lock(const Step& step, Connection& c, std::size_t who);
  std::optional<Broken> unlock(std::size_t who);
  // Every locked folder of every connection readable again.
  void unlock_all();
  // `step.size` pieces appended to the file at `full`, one after another.
  std::optional<Broken> grow(const Step& step, const std::filesystem::path& full,
                             const std::string& key, std::size_t index);

  // commands and daemons
  std::optional<Broken> command(int home, const std::vector<std::string>& words);
  // add-account for connection `index` over its root as its device; the id it was given.
  std::optional<Broken> add_account(std::size_t index);
  // The connection's account removed keeping its files and added again over the same root (its
  // daemon stopped meanwhile); after a revocation of its device with `revoked`.
  std::optional<Broken> relink(std::size_t index, bool revoked);
  std::optional<Broken> server_delete(const std::string& path);
  std::optional<Broken> stop_home(int home, int signal);
  std::optional<Broken> start_daemon(int home);
  std::optional<Broken> check_daemons();
  std::optional<Broken> fault_on(const std::string& name);
  std::optional<Broken> ask(const Json& request, Json* answer = nullptr);

  // quiet_point.cpp
  Tree server_tree(std::string& error);
  std::set<std::string> lost_space_hashes();
  std::optional<Broken> converge(std::vector<DeviceTree>& devices, Tree& server);
  std::optional<Broken> sanitizer_reports();
  std::optional<Broken> outside_untouched();
  void skip(const std::string& why);

  RunSetup setup_;
  Server server_;
  std::vector<std::unique_ptr<Home>> homes_;
  std::vector<Connection> connections_;
  std::string personal_space_;
  std::map<std::string, TeamSpace> teams_;  // by name
  Model model_;
  std::map<std::string, std::string> outside_;  // the files beside the roots, by path: hashes
  // Folders made unreadable: by their inode (their daemon may move them), with their modes.
  struct Locked {
    std::size_t conn = 0;
    std::uint64_t inode = 0;
    unsigned mode = 0;
  };
  std::vector<Locked> locked_;
  std::vector<std::string> journal_;
  std::size_t sanitizer_seen_ = 0;
};

}  // namespace zimbrel::scenario
