#pragma once
// A value behind a lock that breaks when a holder meets a fatal error: once an exception has unwound
// through a holder, readers get "nothing known" (nullopt) and writers skip their update.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace pelmora {

template <class T> class Guarded {
public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(const T&) under the lock and returns its result; nullopt when the lock is broken.
  template <class F> auto read(F&& fn) const -> std::optional<std::invoke_result_t<F, const T&>> {
    static_assert(!std::is_void_v<std::invoke_result_t<F, const T&>>, "read() needs a result");
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    try {
      return std::forward<F>(fn)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // Runs fn(T&) under the lock. Returns false, without running fn, when the lock is broken.
  template <class F> bool write(F&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  // A copy of the value; nullopt when the lock is broken.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    return value_;
  }

  // Replaces the value; false (nothing written) when the lock is broken.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    value_ = std::move(value);
    return true;
  }

  [[nodiscard]] bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

private:
  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  T value_{};
};

} // namespace pelmora
