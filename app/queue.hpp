// A first-in first-out queue that one thread fills and another drains.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kivora::app {

template <typename T>
class Queue {
 public:
  void put(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

  // The oldest item, or nothing when the queue is empty; never waits.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};

}  // namespace kivora::app
