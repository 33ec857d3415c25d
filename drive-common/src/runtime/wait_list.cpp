#include "runtime/wait_list.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/strand_executor_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zimbrel::common::detail {

namespace asio = boost::asio;

// Frees the frames still parked when an execution context shuts down. Without it a coroutine
// parked forever (and the shared state its frame keeps alive, which holds the frame in turn)
// would outlive the context, and a block_on waiting for it would never return.
class ParkingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<WaitList> list) {
    std::lock_guard lock(mu_);
    if (lists_.size() >= prune_at_) {
      std::erase_if(lists_, [](const auto& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(64, lists_.size() * 2);
    }
    lists_.push_back(std::move(list));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitList>> lists;
    {
      std::lock_guard lock(mu_);
      lists.swap(lists_);
    }
    // Never the two mutexes at once: parking takes the list's, then ours.
    for (auto& weak : lists) {
      auto list = weak.lock();
      if (!list) continue;
      std::list<WaitList::Parked> dropped;
      {
        std::lock_guard lock(list->mu_);
        for (auto it = list->parked_.begin(); it != list->parked_.end();) {
          auto next = std::next(it);
          if (it->context == &context()) dropped.splice(dropped.end(), list->parked_, it);
          it = next;
        }
        std::erase(list->registered_, &context());
      }
      dropped.clear();  // outside the lock: destroying a frame may touch this very list
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<WaitList>> lists_;
  std::size_t prune_at_ = 64;
};

asio::execution_context::id ParkingService::id;

// Services shut down newest first. Ours must go before the strands': once a strand has shut
// down, a post to it destroys the posted handler at once on the posting thread, which for a
// waker on another thread would mean a coroutine frame destroyed there while the context is
// being torn down elsewhere. So the strand service is made first.
ParkingService& parking_service(asio::execution_context& ctx) {
  if (!asio::has_service<ParkingService>(ctx)) {
    asio::use_service<asio::detail::strand_executor_service>(ctx);
  }
  return asio::use_service<ParkingService>(ctx);
}

// Unparks a coroutine whose cancellation was requested. It holds the list weakly and finds the
// waiter by id, so a stale call after the waiter was woken does nothing.
struct CancelParked {
  std::weak_ptr<WaitList> list;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto l = list.lock();
    if (!l) return;
    std::lock_guard lock(l->mu_);
    auto it = std::find_if(l->parked_.begin(), l->parked_.end(),
                           [this](const auto& p) { return p.id == id; });
    if (it == l->parked_.end()) return;
    std::list<WaitList::Parked> taken;
    taken.splice(taken.end(), l->parked_, it);
    WaitList::resume_later(std::move(taken.front()), asio::error::operation_aborted);
  }
};

struct ParkInitiation {
  std::shared_ptr<WaitList> list;
  const std::function<bool()>* ready;
  std::int64_t tag;
  asio::any_io_executor executor;
  Resumed* how;

  template <typename Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& ctx = asio::query(executor, asio::execution::context);
    WaitList::Parked p{
        .id = 0,
        .tag = tag,
        .executor = executor,
        .context = &ctx,
        .resume =
            [h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); },
    };
    // Once the handler is posted, its coroutine may resume on another thread and free this
    // initiation, with what may be the list's last owner: the lock is released through a copy.
    const std::shared_ptr<WaitList> keep = list;
    std::lock_guard lock(keep->mu_);
    if ((*ready)()) {
      *how = Resumed::Ready;
      WaitList::resume_later(std::move(p), {});
      return;
    }
    if (std::find(list->registered_.begin(), list->registered_.end(), &ctx) ==
        list->registered_.end()) {
      parking_service(ctx).add(list);
      list->registered_.push_back(&ctx);
    }
    p.id = ++list->next_id_;
    if (slot.is_connected()) slot.template emplace<CancelParked>(list, p.id);
    list->parked_.push_back(std::move(p));
  }
};

WaitList::~WaitList() = default;

void WaitList::resume_later(Parked p, boost::system::error_code ec) {
  asio::post(p.executor, [resume = std::move(p.resume), ec]() mutable { resume(ec); });
}

bool WaitList::wake_one_locked() {
  if (parked_.empty()) return false;
  std::list<Parked> taken;
  taken.splice(taken.end(), parked_, parked_.begin());
  resume_later(std::move(taken.front()), {});
  return true;
}

std::optional<std::int64_t> WaitList::front_tag_locked() const {
  if (parked_.empty()) return std::nullopt;
  return parked_.front().tag;
}

void WaitList::wake_all_locked() {
  std::list<Parked> taken;
  taken.swap(parked_);
  for (auto& p : taken) resume_later(std::move(p), {});
}

void WaitList::wake_if_locked(const std::function<bool(std::int64_t)>& due) {
  std::list<Parked> taken;
  for (auto it = parked_.begin(); it != parked_.end();) {
    auto next = std::next(it);
    if (due(it->tag)) taken.splice(taken.end(), parked_, it);
    it = next;
  }
  for (auto& p : taken) resume_later(std::move(p), {});
}

asio::awaitable<Resumed> park_quiet(std::shared_ptr<WaitList> list, std::function<bool()> ready,
                                    std::int64_t tag) {
  auto executor = co_await asio::this_coro::executor;
  Resumed how = Resumed::Woken;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Built outside the co_await expression: see the note in wait_list.hpp.
  ParkInitiation init{std::move(list), &ready, tag, executor, &how};
  auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init),
                                                                                   token);
  co_await std::move(op);
  co_return ec ? Resumed::Cancelled : how;
}

asio::awaitable<Resumed> park_unless(std::shared_ptr<WaitList> list, std::function<bool()> ready,
                                     std::int64_t tag) {
  auto park = park_quiet(std::move(list), std::move(ready), tag);
  const Resumed how = co_await std::move(park);
  if (how == Resumed::Cancelled) throw_cancelled();
  co_return how;
}

void register_parking(asio::execution_context& ctx) { parking_service(ctx); }

asio::awaitable<void> park_forever() {
  struct Nobody {
    std::mutex mu;
    WaitList list{mu};
  };
  auto st = std::make_shared<Nobody>();
  auto park = park_quiet(std::shared_ptr<WaitList>(st, &st->list), [] { return false; });
  co_await std::move(park);
}

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

namespace {
std::atomic<std::uint64_t> g_cancellations_thrown{0};
}  // namespace

void throw_cancelled() {
  g_cancellations_thrown.fetch_add(1, std::memory_order_relaxed);
  throw boost::system::system_error(asio::error::operation_aborted);
}

std::uint64_t cancellations_thrown() {
  return g_cancellations_thrown.load(std::memory_order_relaxed);
}

}  // namespace zimbrel::common::detail
