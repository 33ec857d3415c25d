// A Unix socket at a path (mode 0600) that serves ControlCommands, one connection at a time,
// one answer line per request line. A local socket only: nothing of the control is reachable
// over the network.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace zimbrel::testing::drive_server {

class ControlSocket {
 public:
  using Handler = std::function<std::string(std::string_view line)>;

  // Listens at `path` (which must not exist) and serves on its own thread. Throws
  // std::runtime_error when it cannot listen.
  ControlSocket(std::filesystem::path path, Handler handler);
  // Stops serving, closes the connection being served and removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  void serve();
  void serve_connection(int fd);

  std::filesystem::path path_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // written once to wake the serving thread for good
  std::thread thread_;
};

}  // namespace zimbrel::testing::drive_server
