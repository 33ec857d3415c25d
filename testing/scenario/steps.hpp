// The steps of a scenario: what a user, a daemon's life or the server does next. A step names
// its paths in full (from the sync root), so a list of steps reads on its own and a step left
// out by the shrinker does not change what the others name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::scenario {

enum class Op {
  // files, on one connection's disk
  Create,      // a new file: `size` bytes made from `seed`
  Overwrite,   // the whole content replaced in place
  Append,      // `size` bytes added
  Truncate,    // cut to `size` bytes (when shorter)
  Patch,       // `size` bytes written in place at the middle
  EditorSave,  // a new file written beside and renamed over the path
  Touch,       // the modification time only
  Rename,      // file or folder `path` to `to`
  Delete,      // file or folder
  Mkdir,       // `path` and any missing folders above it
  // a freed file touched as a user might: its time, chmod and a write, or a plain write
  TouchFreed,
  ChmodWriteFreed,
  Grow,    // `size` pieces appended one after another without pause, as a log grows
  Lock,    // the folder made unreadable to the connection's daemon (mode 000)
  Unlock,  // its mode as before
  // the client's commands
  SaveSpace,
  AllLocal,
  Free,
  Hydrate,
  Pin,
  Unpin,
  OnlineOnly,
  ExcludeSet,
  ExcludeClear,
  Pause,
  Resume,
  // a home's daemon
  Stop,  // SIGTERM
  Kill,  // SIGKILL
  Start,
  Settle,  // a pause of `size` milliseconds: lets syncing run between the steps
  // the server, through its control
  FaultOn,  // `arg` names the fault (see faults.hpp)
  FaultOff,
  AddSpace,  // a team space named `path`
  Grant,     // the account gets `arg` ("write", "read") on the team space `path`
  Revoke,
  ServerDelete,  // the folder `path` deleted on the server, as another device deletes it
  RevokeDevice,  // the connection's device revoked; the user then adds the account again
  // the connection's account
  Relink,      // removed keeping its files, then added again over the same root
  KilledFree,  // `free` of `path` killed `size` ms in, its daemon down
  Quiet,       // every daemon up and idle, then the checks
};

// A Create's `arg` for a sparse file: its first and last kSparseEnds bytes written, a hole between.
inline constexpr std::string_view kSparse = "sparse";
inline constexpr std::size_t kSparseEnds = 4096;

struct Step {
  Op op = Op::Quiet;
  int who = 0;  // the connection (file and item steps) or the home (daemon steps)
  std::string path;
  std::string to;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  std::string arg;
  std::size_t origin = 0;  // its 1-based place in the generated list
};

std::string_view op_name(Op op);
// One line: "conn 1 rename \"Mijn bestanden/a.txt\" -> \"Mijn bestanden/b.txt\"".
std::string step_text(const Step& step);
// The content a Create, Overwrite or EditorSave writes: `size` bytes that start with a line
// naming the seed, so that no two steps write the same bytes.
std::string step_bytes(std::uint64_t seed, std::uint64_t size);
// What a Create writes: step_bytes, or for a sparse file its ends with zeros between.
std::string created_bytes(const Step& step);

}  // namespace zimbrel::scenario
