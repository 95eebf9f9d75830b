// BoundedMap — a map from text keys that forgets: entries untouched for a
// while go at the next Expire, and past its capacity the least recently set
// entry makes room for a new one.
//
// Thread-safety: none; the owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace hub {

template <class V>
class BoundedMap {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedMap(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Sets the value and marks the entry as just used.
  void Set(const std::string& key, V value, Clock::time_point now = Clock::now()) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.value = std::move(value);
      it->second.touched = now;
      order_.splice(order_.end(), order_, it->second.pos);
      return;
    }
    while (entries_.size() >= capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
      ++evicted_;
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), now, std::prev(order_.end())});
  }

  // The value, or nullptr; does not count as a use.
  V* Find(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  bool Erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    order_.erase(it->second.pos);
    entries_.erase(it);
    return true;
  }

  // Removes the entries last set before `cutoff`; returns how many.
  std::size_t Expire(Clock::time_point cutoff) {
    std::size_t n = 0;
    while (!order_.empty()) {
      auto it = entries_.find(order_.front());
      if (it->second.touched >= cutoff) break;
      entries_.erase(it);
      order_.pop_front();
      ++n;
    }
    return n;
  }

  // Entries dropped for room since the last call.
  std::size_t TakeEvicted() { return std::exchange(evicted_, 0); }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    V value;
    Clock::time_point touched;
    std::list<std::string>::iterator pos;
  };
  std::size_t capacity_;
  std::list<std::string> order_;  // least recently set first
  std::unordered_map<std::string, Entry> entries_;
  std::size_t evicted_ = 0;
};

}  // namespace hub
