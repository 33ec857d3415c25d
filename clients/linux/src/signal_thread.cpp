#include "signal_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <thread>
#include <vector>

namespace zimbrel::client {
namespace {

namespace asio = boost::asio;

// A single-threaded runtime with the three stop signals registered on it.
struct SignalRuntime {
  asio::io_context io{1};
  asio::signal_set signals{io};
};

// Every runtime ever started, kept until the process ends: a signal_set restores the default
// action of its signals when destroyed, and a second Ctrl-C must not end a shutdown early.
void keep_for_life(std::unique_ptr<SignalRuntime> runtime) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<SignalRuntime>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(runtime));
}

std::string_view signal_name(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal";
}

std::expected<void, std::string> register_signals(SignalRuntime& runtime) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    boost::system::error_code ec;
    runtime.signals.add(number, ec);
    if (ec) {
      runtime.signals.clear(ec);
      return std::unexpected(ec.message());
    }
  }
  return {};
}

// The body of the thread "signals": waits for the first signal, sends its name, ends.
void run_signal_waiter(SignalRuntime& runtime, const std::shared_ptr<SignalChannel>& channel) {
  pthread_setname_np(pthread_self(), "signals");
  int first = 0;
  runtime.signals.async_wait([&](const boost::system::error_code& ec, int number) {
    if (!ec) first = number;
  });
  runtime.io.run();
  if (first != 0) {
    channel->send(std::string(signal_name(first)));
  } else {
    channel->close();
  }
}

}  // namespace

void SignalChannel::send(std::string name) {
  {
    std::lock_guard lock(mu_);
    if (name_ || closed_) return;
    name_ = std::move(name);
  }
  changed_.notify_all();
}

void SignalChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

SignalChannel::Received SignalChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return name_.has_value() || closed_; });
  if (name_) return {Received::Kind::Name, *name_};
  if (closed_) return {Received::Kind::Closed, {}};
  return {Received::Kind::TimedOut, {}};
}

std::expected<std::shared_ptr<SignalChannel>, std::string> start_signal_thread() {
  std::unique_ptr<SignalRuntime> runtime;
  try {
    runtime = std::make_unique<SignalRuntime>();
  } catch (const boost::system::system_error& e) {
    // Asio's reactor and signal pipe need descriptors of their own.
    return std::unexpected(e.code().message());
  }
  if (auto registered = register_signals(*runtime); !registered) {
    return std::unexpected(registered.error());
  }
  auto channel = std::make_shared<SignalChannel>();
  SignalRuntime& kept = *runtime;
  keep_for_life(std::move(runtime));
  try {
    std::thread([&kept, channel] { run_signal_waiter(kept, channel); }).detach();
  } catch (const std::system_error& e) {
    boost::system::error_code ignored;
    kept.signals.clear(ignored);
    return std::unexpected(e.code().message());
  }
  return channel;
}

}  // namespace zimbrel::client
