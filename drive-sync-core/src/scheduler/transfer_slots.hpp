// The process-wide pools of chunk transfer slots. A free slot goes to the connections that wait
// round-robin, and within one connection to its oldest waiter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "runtime/oneshot.hpp"
#include "scheduler/scheduler.hpp"
#include "values/connection_id.hpp"

namespace zimbrel::core::scheduler {

// One held slot of a pool; destroying it gives the slot back (release_transfer_slot), which
// hands it straight to a waiter if there is one. Move-only.
class TransferPermit {
 public:
  TransferPermit(TransferPermit&&) noexcept = default;
  TransferPermit& operator=(TransferPermit&& other) noexcept;
  TransferPermit(const TransferPermit&) = delete;
  ~TransferPermit();

 private:
  friend class TransferSlots;
  explicit TransferPermit(std::shared_ptr<TransferSlots> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<TransferSlots> pool_;  // null once given back or moved from
};

class TransferSlots : public std::enable_shared_from_this<TransferSlots> {
 public:
  // Build with make_shared: permits keep their pool alive.
  explicit TransferSlots(std::uint64_t size) : free_(size) {}
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // Slots not handed out right now.
  std::uint64_t free_slots() const;

 private:
  friend class TransferPermit;
  friend boost::asio::awaitable<TransferPermit> acquire_transfer_slot(
      std::shared_ptr<TransferSlots> pool, ConnectionId key);

  using Sender = common::OneshotSender<TransferPermit>;
  using Receiver = common::OneshotReceiver<TransferPermit>;

  // A slot at once when one is free and nobody waits; otherwise a place in the key's queue.
  std::variant<TransferPermit, Receiver> take_or_queue(ConnectionId key);
  void release_transfer_slot();
  // Hands free slots to waiters, one per key per turn. Requires mu_.
  void dispatch_slots();

  mutable std::mutex mu_;
  // Guarded by mu_. When mu_ is released, free_ > 0 implies turns_ is empty.
  std::deque<ConnectionId> turns_;  // keys with waiters, in round-robin order, each at most once
  std::map<ConnectionId, std::deque<Sender>> waiters_;  // per key, oldest first; keyed as turns_
  std::uint64_t free_;
};

// Waits for a slot of `pool` for connection `key`. Cancellable at any time: a waiter cancelled
// in the queue takes no slot, and a slot handed to it too late goes back to the pool.
boost::asio::awaitable<TransferPermit> acquire_transfer_slot(std::shared_ptr<TransferSlots> pool,
                                                             ConnectionId key);

}  // namespace zimbrel::core::scheduler
