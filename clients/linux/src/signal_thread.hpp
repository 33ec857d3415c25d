#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zimbrel::client {

// Carries at most one signal name from the thread "signals" to the daemon loop. Thread-safe.
class SignalChannel {
 public:
  struct Received {
    enum class Kind { Name, TimedOut, Closed } kind;
    std::string name;  // for Name
  };

  // The first name sent wins; later ones are dropped.
  void send(std::string name);
  // The thread ended without sending.
  void close();
  // Waits up to `timeout` for the name. A name stays readable once sent.
  Received receive_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> name_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// Registers SIGTERM, SIGINT and SIGHUP, in that order, on a runtime of their own and starts the
// thread "signals", which sends the name of the first of them ("SIGTERM", "SIGINT", "SIGHUP")
// and ends. From the registration on, these signals no longer end the process, for the life of
// the process: later ones are absorbed. The runtime and its handlers are never released (the
// handlers' release would restore the default action). On failure: the system's text of the
// runtime that could not be built, of the first registration that failed, or of the thread
// that could not start; nothing stays registered then.
std::expected<std::shared_ptr<SignalChannel>, std::string> start_signal_thread();

}  // namespace zimbrel::client
