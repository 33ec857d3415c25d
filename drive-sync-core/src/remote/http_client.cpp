#include "remote/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <unordered_map>

#include "remote/curl_loop.hpp"
#include "remote/http_transfer.hpp"

namespace zimbrel::core {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTooLarge = "response body too large";

// Holds the suspended coroutine's completion handler and keeps its executor busy until the
// handler has been posted back to it.
template <typename Handler>
class AsioWaiter final : public HttpTransfer::Waiter {
 public:
  explicit AsioWaiter(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  ~AsioWaiter() override {
    // A handler dropped unresumed would destroy the coroutine on whatever thread we are on.
    if (!completed_) complete(true);
  }

  void complete(bool cancelled) override {
    completed_ = true;
    // Once posted, the coroutine may resume and its runtime end before this thread returns
    // from post: nothing here may refer to the executor's context afterwards. So the work
    // guard goes with the handler and is released on the runtime, and the executor posted to
    // does not count as work (a counting copy would report to the context when destroyed).
    auto untracked =
        asio::prefer(work_.get_executor(), asio::execution::outstanding_work.untracked);
    asio::post(untracked,
               [handler = std::move(handler_), work = std::move(work_), cancelled]() mutable {
                 work.reset();
                 std::move(handler)(cancelled);
               });
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
  bool completed_ = false;
};

// Cancels, when an execution context shuts down, the transfers that coroutines of that context
// waited on. A waiting coroutine's handler lives in its transfer, outside the context; left
// there, it would be posted to the freed context once the answer (or a timeout) came.
class TransferWaitService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit TransferWaitService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<HttpTransfer>& transfer) {
    std::lock_guard lock(mu_);
    // A live entry under this address is this very transfer: one entry per transfer.
    auto& entry = waited_[transfer.get()];
    if (!entry.expired()) return;
    entry = transfer;
    if (waited_.size() >= prune_at_) {
      std::erase_if(waited_, [](const auto& e) { return e.second.expired(); });
      prune_at_ = std::max<std::size_t>(64, waited_.size() * 2);
    }
  }

 private:
  void shutdown() override {
    std::unordered_map<HttpTransfer*, std::weak_ptr<HttpTransfer>> waited;
    {
      std::lock_guard lock(mu_);
      waited.swap(waited_);
    }
    // A waiting coroutine's handler goes back to the context, which destroys it unrun.
    for (auto& [address, weak] : waited) {
      if (auto transfer = weak.lock()) transfer->cancel();
    }
  }

  std::mutex mu_;
  std::unordered_map<HttpTransfer*, std::weak_ptr<HttpTransfer>> waited_;
  std::size_t prune_at_ = 64;
};

asio::execution_context::id TransferWaitService::id;

// Completes with true when the wait was cancelled; a cancellation of the awaiting coroutine
// cancels the whole transfer, and so does the shutdown of its execution context.
auto async_wait_change(std::shared_ptr<HttpTransfer> transfer, HttpTransfer::WaitFor what) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [](auto handler, std::shared_ptr<HttpTransfer> t, HttpTransfer::WaitFor w) {
        auto& ctx = asio::query(asio::get_associated_executor(handler), asio::execution::context);
        asio::use_service<TransferWaitService>(ctx).add(t);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<HttpTransfer>(t)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto strong = weak.lock()) strong->cancel();
          });
        }
        t->install_waiter(w, std::make_unique<AsioWaiter<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable, std::move(transfer), what);
}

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
  return {};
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

  auto transfer =
      std::make_shared<HttpTransfer>(std::move(share), std::move(settings), std::move(request));
  CurlLoop::instance().start(transfer);
  for (;;) {
    if (auto head = transfer->take_head()) {
      if (!*head) {
        transfer->cancel();  // no-op unless the loop still runs it
        co_return fail(std::move(head->error()));
      }
      co_return HttpResponse(transfer, (*head)->status, std::move((*head)->headers),
                             (*head)->content_length);
    }
    try {
      co_await async_wait_change(transfer, HttpTransfer::WaitFor::Head);
    } catch (const boost::system::system_error&) {
      // Asio refuses to suspend a coroutine that was cancelled before.
      transfer->cancel();
    }
  }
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
      co_await async_wait_change(transfer, HttpTransfer::WaitFor::Body);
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
      co_await async_wait_change(transfer, HttpTransfer::WaitFor::Body);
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
      co_await async_wait_change(transfer, HttpTransfer::WaitFor::Body);
    } catch (const boost::system::system_error&) {
      transfer->cancel();
    }
  }
}

}  // namespace zimbrel::core
