// Small concurrency pieces the services share: a bounded Channel, a Ticker
// and an interruptible wait.
//
// Thread-safety: every member function of Channel and Ticker may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace act {

// Waits for `d` or until `stop` is requested; returns false when stopped.
template <class Rep, class Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// A bounded FIFO queue. Capacity 0 is not supported (use 1).
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Never blocks; false when full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks while full; false when closed or stopped before there was room.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // Blocks until an item arrives; nullopt when closed and drained, or stopped.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // Like Receive with a time limit.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, d, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // Receivers drain what is queued, then get nullopt; senders fail.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Fires every `period`; Wait returns false at once when stopped.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    bool stopped = cv.wait_until(lock, stop, next_, [] { return false; }) || stop.stop_requested();
    if (stopped) return false;
    auto now = std::chrono::steady_clock::now();
    next_ += period_;
    if (next_ < now) next_ = now + period_;  // drop missed ticks, as a ticker does
    return true;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace act
