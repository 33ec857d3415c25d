#pragma once

// RemoteClients on a fake clock, stepped by the test whenever a client waits at a gate, so
// retries run without real waiting; and a scripted loopback server to talk to.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "loopback_http_server.hpp"
#include "remote/client.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::remote::test {

using core::test::ReceivedRequest;
using core::test::ServerConnection;
using Answer = std::function<void(const ReceivedRequest&, ServerConnection&)>;

inline Answer reply(int status, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> fields = {}) {
  return [=](const ReceivedRequest&, ServerConnection& c) {
    c.write(core::test::http_response(status, body, fields));
  };
}

// An error answer with a JSON error body.
inline Answer error_reply(int status, std::string_view code, std::string_view message,
                          std::vector<std::pair<std::string, std::string>> fields = {}) {
  std::string body = R"({"error":{"code":")" + std::string(code) + R"(","message":")" +
                     std::string(message) + R"("}})";
  return reply(status, std::move(body), std::move(fields));
}

// Closes the connection without answering.
inline Answer drop() {
  return [](const ReceivedRequest&, ServerConnection& c) { c.close_after(); };
}

// Announces `announced` body bytes, sends `sent` of them and closes.
inline Answer cut_body(int status, std::size_t announced, std::size_t sent) {
  return [=](const ReceivedRequest&, ServerConnection& c) {
    c.write("HTTP/1.1 " + std::to_string(status) + " R\r\nContent-Length: " +
            std::to_string(announced) + "\r\n\r\n" + std::string(sent, ' '));
    c.close_after();
  };
}

// A client on the fake clock and randomness; `run` steps the clock through its gate waits.
class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteClient> make_client_for(const std::string& server_url,
                                                std::optional<std::string> token,
                                                RemoteClientConfig config = {},
                                                std::filesystem::path test_ca_file = {}) {
    auto server = normalize_server_url(server_url);
    EXPECT_TRUE(server) << server.error().text();
    auto client = build_remote_client(
        *server, std::move(token), config,
        {.clock = clock_, .random = random_, .test_ca_file = std::move(test_ca_file)});
    EXPECT_TRUE(client) << client.error().text();
    return *client;
  }

  // Runs `task` to its end. Whenever it waits at a gate of `client`, time is stepped to that
  // gate's deadline and the step is recorded in waits_.
  template <typename T>
  T run(const RemoteClient& client, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      try {
        out.emplace(core::test::run_task(std::move(task)));
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    while (!done) {
      if (clock_->sleepers() > 0) {
        const Nanos step = next_deadline(client);
        waits_.push_back(step);
        clock_->advance(step);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::FakeRandom> random_ = std::make_shared<testing::FakeRandom>();
  std::vector<Nanos> waits_;

 private:
  // The nearest deadline of the client's gates still ahead; at least 1 ns.
  Nanos next_deadline(const RemoteClient& client) const {
    Nanos best = Nanos::max();
    for (const Backoff* gate : {&client.api_gate(), &client.chunk_gate()}) {
      auto until = gate->state().until;
      if (until && *until > clock_->now()) best = std::min<Nanos>(best, *until - clock_->now());
    }
    return best == Nanos::max() ? Nanos(1) : best;
  }
};

// A client against a loopback server that answers from a script.
class PipelineTest : public ClientTest {
 protected:
  PipelineTest()
      : server_([this](const ReceivedRequest& r, ServerConnection& c) { serve(r, c); }) {}

  // Answers the next requests in this order; a request beyond them fails the test.
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) answers_.push_back(std::move(a));
  }

  std::shared_ptr<RemoteClient> make_client(std::optional<std::string> token = "secret-token",
                                            RemoteClientConfig config = {}) {
    return make_client_for("http://127.0.0.1:" + std::to_string(server_.port()), std::move(token),
                           config);
  }

  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  void serve(const ReceivedRequest& request, ServerConnection& c) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (!answer) {
      ADD_FAILURE() << "unexpected request " << request.method << " " << request.target;
      c.write(core::test::http_response(599));
      return;
    }
    answer(request, c);
  }

  std::mutex mu_;
  std::deque<Answer> answers_;  // guarded by mu_
  core::test::LoopbackHttpServer server_;
};

}  // namespace zimbrel::core::remote::test
