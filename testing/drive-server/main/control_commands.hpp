// The control of a running zimbrel-test-server: what a test outside the process may change on
// the server (team spaces, membership, deletes, devices, fault rules) and read (spaces and their
// trees). One JSON
// object per request line, one per answer line:
//
//   {"op":"user","email":E}                    -> {"ok":true,"user_id":..,"personal_space_id":..}
//   {"op":"add_space","name":N}                -> {"ok":true,"space_id":..}   (a team space)
//   {"op":"member","space_id":S,"email":E,"access":"write"|"read"|"none"}
//   {"op":"spaces"}                            -> {"ok":true,"spaces":[{"id","name","kind"}]}
//   {"op":"tree","space_id":S}                 -> {"ok":true,"nodes":[{"path","folder","hash",
//                                                  "size"}]}   (live nodes, parents first)
//   {"op":"fault","method":M,"path":P,"times":N,"kind":K,...}  -> {"ok":true,"rule":ID}
//       K "error": "status", "code", optional "retry_after" (seconds, sent verbatim)
//       K "bare": "status", optional "retry_after": that status with no body
//       K "drop": "where" "before"|"head"|"mid"
//       K "cut": "bytes": the body cut after that many bytes
//       K "hold": held until released
//       "times" -1 (or absent) takes every matching request
//   {"op":"remove_fault","rule":ID}, {"op":"clear_faults"}
//   {"op":"release","rule":ID}                 -> {"ok":true,"held":N}
//   {"op":"delete","space_id":S,"path":P}      the live node at P, as another device deletes it
//   {"op":"revoke_device","name":N}            -> {"ok":true,"revoked":N}   (every device of
//                                                  that name not revoked yet; told by close code)
//
// Any failure answers {"ok":false,"error":TEXT}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drive_server.hpp"

namespace zimbrel::testing::drive_server {

class ControlCommands {
 public:
  // `users` are the accounts the server was started with; membership names them by e-mail.
  ControlCommands(DriveServer& server, std::vector<UserInfo> users)
      : server_(server), users_(std::move(users)) {}

  // One request line to its answer line (without line feeds).
  std::string run(std::string_view line);

 private:
  DriveServer& server_;
  std::vector<UserInfo> users_;
};

}  // namespace zimbrel::testing::drive_server
