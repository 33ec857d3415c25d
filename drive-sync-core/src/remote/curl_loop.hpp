#pragma once

// Internal to the HTTP transport: the process's one libcurl multi handle and its thread.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "values/core_error.hpp"

namespace zimbrel::core::remote {

class HttpTransfer;

// One HttpClient's connection cache (with its DNS and TLS session caches). Connections go
// back to it after each request; it is freed, closing them, on the loop thread once neither
// the client nor any request in flight holds it.
class CurlShare {
 public:
  static Result<std::shared_ptr<CurlShare>> create();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  explicit CurlShare(CURLSH* share) : share_(share) {}
  CURLSH* share_;
};

// Runs every request of the process on one thread ("zimbrel-http") through one multi handle,
// woken by curl_multi_wakeup when another thread hands it work. Requests are driven only
// here, so libcurl never sees two threads at once and needs no locks of its own.
class CurlLoop {
 public:
  // Started on first use; stopped at exit, failing requests still in flight.
  static CurlLoop& instance();

  // Adds the transfer's request to the multi handle.
  void start(std::shared_ptr<HttpTransfer> transfer);
  // Removes it, finished or not; a request already done is left alone.
  void abandon(std::shared_ptr<HttpTransfer> transfer);
  // Lets a transfer receive again after its body buffer was full.
  void resume(std::shared_ptr<HttpTransfer> transfer);
  void release_share(CURLSH* share);

  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  enum class CommandKind : std::uint8_t { Start, Abandon, Resume, ReleaseShare };
  struct Command {
    CommandKind kind;
    std::shared_ptr<HttpTransfer> transfer;
    CURLSH* share = nullptr;
  };

  CurlLoop();
  ~CurlLoop();
  void post(Command command);
  void run();
  void run_command(Command& command);
  void read_done_messages();
  void remove(HttpTransfer* transfer);
  void stop_everything();

  // Constant after construction.
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;

  // Guarded by mu_.
  std::mutex mu_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  bool stopped_ = false;  // the thread has ended; commands run on the caller's thread

  // Loop thread only: the transfers whose easy handles are in multi_.
  std::unordered_map<HttpTransfer*, std::shared_ptr<HttpTransfer>> active_;
};

}  // namespace zimbrel::core::remote
