/*
 * A background thread accepts local connections and passes each complete line to the handler,
 * sending back what it returns. A client is served until it disconnects or fails, and others wait
 * in the listen queue meanwhile. Both the accept loop and the connection loop poll the stop pipe
 * beside their socket, which is how the destructor ends them. The handler runs on that thread, so
 * what it uses must outlive this object.
 */
#include "control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zimbrel::testing::drive_server {
namespace {

// Longest request line taken; a longer one closes the connection.
constexpr std::size_t kMaxLine = 1 << 20;

// Reads errno, so it must be called before anything else that can change it.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error("control socket: " + what + ": " + std::strerror(errno));
}

// A send may take only part of the bytes, so the rest is retried. MSG_NOSIGNAL turns a vanished
// peer into an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ControlSocket::ControlSocket(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, since the copy below also needs room for the terminating zero.
  if (path_.native().size() >= sizeof address.sun_path) {
    throw std::runtime_error("control socket: the path is too long");
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.native().size() + 1);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw failure("pipe");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw failure("socket");
  // Nobody but this user may connect, from the moment the name exists.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd_, 4) != 0) {
    // Built before the descriptors are closed, because close may overwrite errno. The destructor
    // does not run for a constructor that throws, hence the closing by hand.
    const auto error = failure("listen at " + path_.string());
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    throw error;
  }
  // Started last, since the thread uses the descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket() {
  const char stop = 1;
  (void)!::write(stop_pipe_[1], &stop, 1);
  // The join must come before the closes, or the thread could poll descriptors already closed.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
}

void ControlSocket::serve() {
  for (;;) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte is never read, so the pipe stays readable and both this loop and the one
    // inside a connection see it.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

void ControlSocket::serve_connection(int fd) {
  std::string pending;
  for (;;) {
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string answer = handler_(std::string_view(pending).substr(0, nl)) + "\n";
      // The handler's view points into pending, so the line is erased only after the answer
      // exists.
      pending.erase(0, nl + 1);
      if (!write_all(fd, answer)) return;
    }
    // Complete lines are gone by now, so this measures only the unfinished one.
    if (pending.size() > kMaxLine) return;
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace zimbrel::testing::drive_server
