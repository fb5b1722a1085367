// A single word shared between threads with no ordering against other fields:
// written whole by one side, read whole by the others.
#pragma once

#include <atomic>

template <typename T>
class RelaxedAtomic {
 public:
  constexpr RelaxedAtomic(T value = T()) noexcept : value_(value) {}
  RelaxedAtomic(const RelaxedAtomic&) = delete;

  operator T() const noexcept { return value_.load(std::memory_order_relaxed); }
  T load() const noexcept { return value_.load(std::memory_order_relaxed); }
  RelaxedAtomic& operator=(T value) noexcept {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  RelaxedAtomic& operator=(const RelaxedAtomic& other) noexcept { return *this = other.load(); }

 private:
  std::atomic<T> value_;
};
