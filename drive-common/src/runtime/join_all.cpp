#include "runtime/join_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/run_on.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;

// The group's cancellation condition: the first failure cancels every other branch.
struct CancelOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<void>& r) const {
    return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// Runs on the strand, as select's branches do: each branch resumes there and every cancellation
// the group emits is emitted there too, so co_spawn hands it over inline.
asio::awaitable<Result<void>> join_on_strand(std::vector<asio::awaitable<Result<void>>> branches) {
  auto strand = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(strand, std::declval<asio::awaitable<Result<void>>>(),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& branch : branches)
    ops.push_back(asio::co_spawn(strand, std::move(branch), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait = group.async_wait(CancelOnFailure{}, asio::use_awaitable);
  auto done = co_await std::move(wait);
  auto& order = std::get<0>(done);
  auto& errors = std::get<1>(done);
  auto& results = std::get<2>(done);
  // The first to end with a failure is the one that cancelled the rest.
  for (std::size_t i : order) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (!results[i]) co_return std::move(results[i]);
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> join_all_or_first_failure(
    std::vector<asio::awaitable<Result<void>>> branches) {
  if (branches.empty()) co_return Result<void>();
  auto executor = co_await asio::this_coro::executor;
  auto on_strand = join_on_strand(std::move(branches));
  // Not co_spawn(strand, ..., use_awaitable): see run_on for why.
  auto run = detail::run_on(asio::make_strand(executor), std::move(on_strand));
  co_return co_await std::move(run);
}

}  // namespace zimbrel::common
