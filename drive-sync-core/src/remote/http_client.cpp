#include "remote/http_client.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "remote/body_feed.hpp"
#include "remote/curl_loop.hpp"
#include "remote/http_transfer.hpp"
#include "runtime/select.hpp"

namespace zimbrel::core::remote {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTooLarge = "response body too large";

// Cancels the transfer unless its answer was handed over: a send whose coroutine is destroyed
// while it waits (its context shut down) gives the request up rather than leave it running.
struct CancelUnlessAnswered {
  std::shared_ptr<HttpTransfer> transfer;
  ~CancelUnlessAnswered() {
    if (transfer) transfer->cancel();
  }
};

bool is_https_url(std::string_view url) {
  return url.size() >= 8 && equals_ignoring_ascii_case(url.substr(0, 8), "https://");
}

Result<void> check_request(const HttpTransferSettings& settings, const HttpRequest& request) {
  if (settings.https_only && !is_https_url(request.url)) {
    return fail(CoreError::network("refusing a URL that is not https"));
  }
  for (const auto& header : request.headers.entries()) {
    if (!is_valid_header_name(header.name)) {
      return fail(CoreError::network("invalid header name in request"));
    }
    // The value is left out of the text: it may be a credential.
    if (!is_valid_header_value(header.value)) {
      return fail(CoreError::network(fmt::format("invalid value of header {}", header.name)));
    }
  }
  if (const auto* stream = std::get_if<StreamBody>(&request.body); stream && !stream->read) {
    return fail(CoreError::invalid_input("streamed request body without a reader"));
  }
  if (const auto* fed = std::get_if<FedBody>(&request.body); fed && !fed->feeder) {
    return fail(CoreError::invalid_input("fed request body without a feeder"));
  }
  return {};
}

// The answer's head, the transfer's failure, or Cancelled once the caller gave up.
asio::awaitable<Result<HttpResponseHead>> await_head(std::shared_ptr<HttpTransfer> transfer) {
  for (;;) {
    if (auto head = transfer->take_head()) co_return std::move(*head);
    try {
      auto change = transfer->wait(HttpTransfer::WaitFor::Head);
      co_await std::move(change);
    } catch (const boost::system::system_error&) {
      // Cancelled while waiting, or before (Asio then refuses to suspend the coroutine).
      transfer->cancel();
    }
  }
}

// Runs the feeder once per run of the body; a failure of it becomes the body's. Ends only by
// cancellation, when the head has arrived: quietly while it waits for a run, as it does at the
// end of every body.
asio::awaitable<common::Quiet<>> feed_body(std::shared_ptr<BodyFeed> feed, BodyFeeder feeder) {
  for (;;) {
    const std::uint64_t run = feed->run();
    auto producing = feeder(*feed, run);
    auto produced = co_await std::move(producing);
    if (!produced) {
      feed->fail(std::move(produced.error()));
      break;
    }
    auto next = feed->wait_run_after(run);
    if (!co_await std::move(next)) co_return common::cancelled();
  }
  auto idle = common::never_quiet<void>();
  co_return co_await std::move(idle);
}

// The head of a fed request, its feeder running alongside until then. The select awaits the
// feeder's end, so nothing it holds outlives the call.
asio::awaitable<Result<HttpResponseHead>> await_fed_head(std::shared_ptr<HttpTransfer> transfer,
                                                         BodyFeeder feeder) {
  try {
    auto both =
        common::select(await_head(transfer), feed_body(transfer->feed(), std::move(feeder)));
    auto first = co_await std::move(both);
    co_return std::move(std::get<0>(first));
  } catch (const boost::system::system_error&) {
    transfer->cancel();
  }
  co_return fail(CoreError::cancelled());
}

}  // namespace

// ---- HttpClient ----

Result<HttpClient> HttpClient::create(const HttpClientConfig& config) {
  if (!is_valid_header_value(config.user_agent)) {
    return fail(CoreError::network("user agent is not a valid header value"));
  }
  auto share = CurlShare::create();
  if (!share) return fail(std::move(share.error()));
  auto settings = std::make_shared<HttpTransferSettings>();
  settings->user_agent = config.user_agent;
  settings->https_only = config.https_only;
  settings->ca_file = config.test_ca_file.string();
  return HttpClient(std::move(*share), std::move(settings));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // A static coroutine with its own copies, so the call does not depend on *this.
  return send_on(share_, settings_, std::move(request));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send_on(
    std::shared_ptr<CurlShare> share, std::shared_ptr<const HttpTransferSettings> settings,
    HttpRequest request) {
  if (auto ok = check_request(*settings, request); !ok) co_return fail(std::move(ok.error()));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return fail(CoreError::cancelled());

  BodyFeeder feeder;
  if (auto* fed = std::get_if<FedBody>(&request.body)) feeder = std::move(fed->feeder);
  auto transfer =
      std::make_shared<HttpTransfer>(std::move(share), std::move(settings), std::move(request));
  CancelUnlessAnswered guard{transfer};
  if (const auto& feed = transfer->feed(); feed && feed->length() > 0) {
    // Started before its first piece is queued, the request would find none, pause, and need
    // one more wake-up of the loop to go on.
    feed->on_first_data([weak = std::weak_ptr<HttpTransfer>(transfer)] {
      if (auto started = weak.lock()) CurlLoop::instance().start(std::move(started));
    });
  } else {
    CurlLoop::instance().start(transfer);
  }
  auto waiting = feeder ? await_fed_head(transfer, std::move(feeder)) : await_head(transfer);
  auto head = co_await std::move(waiting);
  if (!head) co_return fail(std::move(head.error()));  // the guard ends the transfer
  guard.transfer.reset();
  co_return HttpResponse(transfer, head->status, std::move(head->headers), head->content_length);
}

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::shared_ptr<HttpTransfer> transfer, std::uint16_t status,
                           HttpHeaders headers, std::optional<std::uint64_t> content_length)
    : transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      content_length_(content_length) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : transfer_(std::move(other.transfer_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      content_length_(other.content_length_) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->cancel();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  // Frees the handle of an unfinished answer; a finished one is already back in the cache.
  if (transfer_) transfer_->cancel();
}

asio::awaitable<Result<std::string>> HttpResponse::read_some() {
  auto transfer = transfer_;
  if (!transfer) co_return fail(CoreError::cancelled());
  for (;;) {
    if (auto piece = transfer->take_body()) co_return std::move(*piece);
    try {
      auto change = transfer->wait(HttpTransfer::WaitFor::Body);
      co_await std::move(change);
    } catch (const boost::system::system_error&) {
      transfer->cancel();
    }
  }
}

asio::awaitable<Result<std::string>> HttpResponse::read_body_limited(std::size_t cap) {
  auto transfer = transfer_;
  if (!transfer) co_return fail(CoreError::cancelled());
  std::string body;
  if (content_length_) {
    if (*content_length_ > cap) {
      transfer->cancel();
      co_return fail(CoreError::protocol(std::string(kTooLarge)));
    }
    body.reserve(static_cast<std::size_t>(*content_length_));
  }
  for (;;) {
    if (auto piece = transfer->take_body()) {
      if (!*piece) co_return fail(std::move(piece->error()));
      if ((*piece)->empty()) co_return body;
      if ((*piece)->size() > cap - body.size()) {
        transfer->cancel();
        co_return fail(CoreError::protocol(std::string(kTooLarge)));
      }
      body += **piece;
      continue;
    }
    try {
      auto change = transfer->wait(HttpTransfer::WaitFor::Body);
      co_await std::move(change);
    } catch (const boost::system::system_error&) {
      transfer->cancel();
    }
  }
}

asio::awaitable<Result<std::uint64_t>> HttpResponse::read_body_to(
    std::function<Result<void>(std::string_view piece)> sink) {
  auto transfer = transfer_;
  if (!transfer) co_return fail(CoreError::cancelled());
  std::uint64_t total = 0;
  for (;;) {
    if (auto piece = transfer->take_body()) {
      if (!*piece) co_return fail(std::move(piece->error()));
      if ((*piece)->empty()) co_return total;
      if (auto ok = sink(**piece); !ok) {
        transfer->cancel();
        co_return fail(std::move(ok.error()));
      }
      total += (*piece)->size();
      continue;
    }
    try {
      auto change = transfer->wait(HttpTransfer::WaitFor::Body);
      co_await std::move(change);
    } catch (const boost::system::system_error&) {
      transfer->cancel();
    }
  }
}

}  // namespace zimbrel::core::remote
