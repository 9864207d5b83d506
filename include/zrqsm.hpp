// zrqsm.hpp: the C++ interface of zrqsmiface, header-only over the C functions of
// zrq_shared_memory_interface.h. Usable from C++17 and C++20.
//
// - zrqsm::region registers one of the three regions for the life of the object and unregisters
//   in its destructor; it is move-only. Registration failure throws std::system_error with
//   zrqsm::errc::registration_failed (the cause is in the library's error log).
// - A region meets the standard's SharedTimedMutex requirements, so std::unique_lock,
//   std::shared_lock, std::scoped_lock and std::lock_guard work on it across processes:
//   lock()/unlock() are the write lock, lock_shared()/unlock_shared() the read lock.
//   region.as("name") gives a lockable view that takes the same locks under another caller name.
// - Every lock call names its caller in the region's trace records. The library keeps the
//   address of that name, so a caller name (the one given to the region and each one given to
//   as()) must live as long as the process uses the region: a string literal or a static array.
// - lock() and lock_shared() block until the lock is held (a signal does not end them) and throw
//   std::system_error when a semaphore operation fails for good (the set was removed). try_*
//   never block beyond their time; they return false when refused or out of time and throw on
//   the same failures. Unlocks are noexcept. The locks are not re-entrant (see the C header).
// - A view must not outlive its region, and neither may be used after the region was moved from.
#ifndef ZRQSM_HPP
#define ZRQSM_HPP

#include <zrq_shared_memory_interface.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#if __cplusplus >= 202002L
#include <span>
#endif

namespace zrqsm {

// The three regions a process may register.
enum class region_id : std::int32_t {
  one = LIB_SHARED_MEM_IFACE_REGION_1,
  two = LIB_SHARED_MEM_IFACE_REGION_2,
  three = LIB_SHARED_MEM_IFACE_REGION_3,
};

// The library's result codes as error conditions, plus a failed registration, which the C
// interface reports by a null handle only.
enum class errc : int {
  try_refused = ZRQSM_TRY_REFUSED,
  no_management_area = ZRQSM_NO_MANAGEMENT_AREA,
  semaphore_failed = ZRQSM_SEMAPHORE_FAILED,
  null_handle = ZRQSM_NULL_HANDLE,
  interrupted = ZRQSM_INTERRUPTED,
  no_read_lock = ZRQSM_NO_READ_LOCK,
  timed_out = ZRQSM_TIMED_OUT,
  registration_failed = 100,
};

class error_category_impl final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "zrqsm"; }
  [[nodiscard]] std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::try_refused:
        return "writer try-lock refused";
      case errc::no_management_area:
        return "the handle has no management area";
      case errc::semaphore_failed:
        return "a semaphore operation failed";
      case errc::null_handle:
        return "null handle";
      case errc::interrupted:
        return "interrupted by a signal";
      case errc::no_read_lock:
        return "no read lock to give back";
      case errc::timed_out:
        return "timed out";
      case errc::registration_failed:
        return "registration failed (see the error log)";
    }
    return "unknown zrqsm result " + std::to_string(code);
  }
};

inline const std::error_category& error_category() noexcept {
  static const error_category_impl category;
  return category;
}

inline std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), error_category()};
}

}  // namespace zrqsm

namespace std {
template <>
struct is_error_code_enum<zrqsm::errc> : true_type {};
}  // namespace std

namespace zrqsm {
namespace detail {

using timed_call = std::int32_t (*)(LIB_SHARED_MEM_IFACE_HANDLE*, const char*, std::uint32_t);

[[noreturn]] inline void fail(std::int32_t result, const char* what) {
  throw std::system_error(static_cast<int>(result), error_category(), what);
}

// One timed call that must not wait: true when the lock is held, false when it is not free.
inline bool lock_at_once(timed_call call, LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller,
                         const char* what) {
  const std::int32_t result = call(handle, caller, 0);
  if (result != ZRQSM_OK && result != ZRQSM_TIMED_OUT && result != ZRQSM_INTERRUPTED) {
    fail(result, what);
  }
  return result == ZRQSM_OK;
}

// Milliseconds for one timed call: rounded up, so that a call never gives up before the time
// point, and at most what the C interface takes (a longer wait is made of several calls).
template <class Rep, class Period>
std::uint32_t timeout_ms(const std::chrono::duration<Rep, Period>& left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms <= 0) {
    return 0;
  }
  constexpr auto kLongest = static_cast<std::chrono::milliseconds::rep>(UINT32_MAX);
  return static_cast<std::uint32_t>(ms < kLongest ? ms : kLongest);
}

// Tries `call` until it holds the lock or the time point has passed on its own clock. A timed
// call may end early by that clock (one that is not steady, a wait longer than one call takes,
// a signal at the reader's first wait), so each end is checked against the clock itself.
template <class Clock, class Duration>
bool lock_until(timed_call call, LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller,
                const std::chrono::time_point<Clock, Duration>& until, const char* what) {
  for (;;) {
    const std::uint32_t ms = timeout_ms(until - Clock::now());
    const std::int32_t result = call(handle, caller, ms);
    if (result == ZRQSM_OK) {
      return true;
    }
    if (result != ZRQSM_TIMED_OUT && result != ZRQSM_INTERRUPTED) {
      fail(result, what);
    }
    if (ms == 0 || Clock::now() >= until) {
      return false;
    }
  }
}

// now + d on the steady clock; a duration too long to add is held at a hundred years.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_after(const std::chrono::duration<Rep, Period>& d) {
  using namespace std::chrono;
  constexpr hours kLongest(24 * 365 * 100);
  const auto now = steady_clock::now();
  if (d <= d.zero()) {
    return now;
  }
  if (duration<double>(d) >= duration<double>(kLongest)) {
    return now + kLongest;
  }
  return now + ceil<steady_clock::duration>(d);
}

}  // namespace detail

// The locks of a registered region, taken under one caller name. Copyable; it does not own the
// registration, so it must not outlive the region it came from.
class lock_view {
 public:
  lock_view(LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller) noexcept
      : handle_(handle), caller_(caller) {}

  [[nodiscard]] LIB_SHARED_MEM_IFACE_HANDLE* native_handle() const noexcept { return handle_; }
  [[nodiscard]] const char* caller() const noexcept { return caller_; }

  // The write lock.
  void lock() const {
    const std::int32_t result = zrq_shared_memory_interface_writer_lock(handle_, caller_);
    if (result != ZRQSM_OK) {
      detail::fail(result, "zrqsm: writer lock");
    }
  }
  // Takes the write lock only if no wait is needed. Unlike the C writer try-lock, which waits for
  // readers inside to leave, this never blocks.
  [[nodiscard]] bool try_lock() const {
    return detail::lock_at_once(zrq_shared_memory_interface_writer_lock_timed, handle_, caller_,
                                "zrqsm: writer try-lock");
  }
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_for(const std::chrono::duration<Rep, Period>& d) const {
    return try_lock_until(detail::steady_after(d));
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) const {
    return detail::lock_until(zrq_shared_memory_interface_writer_lock_timed, handle_, caller_, t,
                              "zrqsm: timed writer lock");
  }
  void unlock() const noexcept { zrq_shared_memory_interface_writer_unlock(handle_, caller_); }

  // The read lock. A signal at its first wait ends the C call with ZRQSM_INTERRUPTED; here the
  // call is simply made again.
  void lock_shared() const {
    std::int32_t result = ZRQSM_INTERRUPTED;
    while (result == ZRQSM_INTERRUPTED) {
      result = zrq_shared_memory_interface_reader_lock(handle_, caller_);
    }
    if (result != ZRQSM_OK) {
      detail::fail(result, "zrqsm: reader lock");
    }
  }
  [[nodiscard]] bool try_lock_shared() const {
    return detail::lock_at_once(zrq_shared_memory_interface_reader_lock_timed, handle_, caller_,
                                "zrqsm: reader try-lock");
  }
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d) const {
    return try_lock_shared_until(detail::steady_after(d));
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_shared_until(
      const std::chrono::time_point<Clock, Duration>& t) const {
    return detail::lock_until(zrq_shared_memory_interface_reader_lock_timed, handle_, caller_, t,
                              "zrqsm: timed reader lock");
  }
  void unlock_shared() const noexcept {
    zrq_shared_memory_interface_reader_unlock(handle_, caller_);
  }

 protected:
  LIB_SHARED_MEM_IFACE_HANDLE* release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  LIB_SHARED_MEM_IFACE_HANDLE* handle_;
  const char* caller_;
};

// One registration of a region, for the life of the object.
class region : private lock_view {
 public:
  // Registers region `id` with `size` bytes of data; `caller` names this object's lock calls.
  // Throws std::system_error (errc::registration_failed) when the library refuses.
  region(region_id id, std::uint32_t size, const char* caller)
      : lock_view(zrq_shared_memory_interface_register(static_cast<std::int32_t>(id), size),
                  caller) {
    if (native_handle() == nullptr) {
      throw std::system_error(
          make_error_code(errc::registration_failed),
          "zrqsm: registration of region " + std::to_string(static_cast<std::int32_t>(id)));
    }
  }
  ~region() { zrq_shared_memory_interface_unregister(release()); }

  region(region&& other) noexcept : lock_view(other.release(), other.caller()) {}
  region& operator=(region&& other) noexcept {
    if (this != &other) {
      zrq_shared_memory_interface_unregister(release());
      static_cast<lock_view&>(*this) = lock_view(other.release(), other.caller());
    }
    return *this;
  }
  region(const region&) = delete;
  region& operator=(const region&) = delete;

  // True if this registration created the region's segment (its data started out zeroed).
  [[nodiscard]] bool created() const noexcept {
    return native_handle() != nullptr && native_handle()->created == 1;
  }
  using lock_view::caller;
  using lock_view::native_handle;

  // The shared data: size() bytes, the same memory in every process that registered the region.
  [[nodiscard]] std::size_t size() const noexcept {
    return native_handle() == nullptr ? 0 : native_handle()->size;
  }
#if __cplusplus >= 202002L
  // The tag gives this overload its own symbol, apart from the C++17 pointer one: a program whose
  // files are built under both standards keeps both.
  [[nodiscard, gnu::abi_tag("span")]] std::span<std::byte> data() const noexcept {
    return {bytes(), size()};
  }
#else
  [[nodiscard]] std::byte* data() const noexcept { return bytes(); }
#endif

  // The same locks under another caller name, which must live as long as the region is used.
  [[nodiscard]] lock_view as(const char* caller) const noexcept {
    return {native_handle(), caller};
  }

  using lock_view::lock;
  using lock_view::lock_shared;
  using lock_view::try_lock;
  using lock_view::try_lock_for;
  using lock_view::try_lock_shared;
  using lock_view::try_lock_shared_for;
  using lock_view::try_lock_shared_until;
  using lock_view::try_lock_until;
  using lock_view::unlock;
  using lock_view::unlock_shared;

 private:
  [[nodiscard]] std::byte* bytes() const noexcept {
    return native_handle() == nullptr ? nullptr : static_cast<std::byte*>(native_handle()->pData);
  }
};

}  // namespace zrqsm

#endif  // ZRQSM_HPP
