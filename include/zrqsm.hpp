// zrqsm.hpp: the C++ interface of zrqsmiface, over the C functions of
// zrq_shared_memory_interface.h. Usable from C++17 and C++20, with or without exceptions and RTTI.
//
// - zrqsm::region registers one of the three regions for the life of the object and unregisters
//   in its destructor. Like the standard mutex types it is neither copyable nor movable: hold
//   one that must move in a std::optional or a std::unique_ptr.
// - Nothing here ends the process. Registration never does: with no error stream set and no
//   console to open, the library logs to its own duplicate of stderr (see set_error_stream).
// - A region meets Lockable, TimedLockable, SharedLockable and SharedTimedLockable, across
//   processes: lock()/unlock() are the write lock, lock_shared()/unlock_shared() the read lock, so
//   std::unique_lock, std::shared_lock, std::scoped_lock and std::lock_guard work on it.
//   region.as("name") gives a lockable view that takes the same locks under another caller name.
// - lock() and lock_shared() block until the lock is held; signals do not end them. try_lock()
//   never waits and is refused while anyone holds the lock or a writer waits. try_lock_shared()
//   is refused only while a writer holds or waits for the lock; among readers alone it gets in,
//   waiting at most a few milliseconds for readers passing the entry. The timed calls wait until
//   their time point on its own clock: a clock other than steady is read again after each wake,
//   a time point in the past makes one try, and a duration too long for the clock waits as long
//   as it must. Unlocks are noexcept. The locks are not re-entrant (see the C header).
// - Errors are std::error_code values of zrqsm::error_category(), which compare equal to the
//   std::errc they mean (a removed set to identifier_removed, a refused permission to
//   permission_denied, running out of time to timed_out). Every call that can fail has an
//   overload taking std::error_code&; the others throw std::system_error, whose text names the
//   call, the region, the caller and the system's error text. Built without exceptions, only the
//   std::error_code& overloads are there.
// - Every lock call names its caller in the region's trace records. The library keeps the
//   address of that name, so a caller name (the one given to the region and each one given to
//   as()) must live as long as the process uses the region: a string literal or a static array.
// - Fork: a region belongs to the process that registered it. In a forked child its destructor
//   gives back nothing and unregisters nothing (it frees only the child's copy of the handle), so
//   the parent keeps its locks; the child's copy of the attachment ends with the child. A child
//   that needs the region makes its own.
// - A view must not outlive its region.
#ifndef ZRQSM_HPP
#define ZRQSM_HPP

#include <zrq_shared_memory_interface.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

#if __cplusplus >= 202002L
#include <span>
#endif

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define ZRQSM_CXX_EXCEPTIONS 1
#else
#define ZRQSM_CXX_EXCEPTIONS 0
#endif

namespace zrqsm {

// The three regions a process may register.
enum class region_id : std::int32_t {
  one = LIB_SHARED_MEM_IFACE_REGION_1,
  two = LIB_SHARED_MEM_IFACE_REGION_2,
  three = LIB_SHARED_MEM_IFACE_REGION_3,
};

// The library's result codes as error codes, and what the C interface tells only by errno: a
// failed registration, a removed semaphore set, a refused permission.
enum class errc : int {
  try_refused = ZRQSM_TRY_REFUSED,
  no_management_area = ZRQSM_NO_MANAGEMENT_AREA,
  semaphore_failed = ZRQSM_SEMAPHORE_FAILED,
  null_handle = ZRQSM_NULL_HANDLE,
  interrupted = ZRQSM_INTERRUPTED,
  no_read_lock = ZRQSM_NO_READ_LOCK,
  timed_out = ZRQSM_TIMED_OUT,
  registration_failed = 100,
  set_removed = 101,
  no_permission = 102,
};

// The one category of errc, defined in the library: the same object in every shared object of a
// program, whatever visibility each was built with.
ZRQSM_API const std::error_category& error_category() noexcept;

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

// What a C call left behind: its result and, for a failure, errno right after it.
struct outcome {
  std::int32_t result = ZRQSM_OK;
  int error = 0;
};

inline outcome outcome_of(std::int32_t result) noexcept {
  return {result, result == ZRQSM_OK ? 0 : errno};
}

// A failed semaphore operation by its errno: a removed set (EIDRM while waiting, EINVAL for an
// id that names no set any more), a refused permission, or just a failed operation.
inline errc errc_of_semaphore_failure(int error) noexcept {
  switch (error) {
    case EIDRM:
    case EINVAL:
      return errc::set_removed;
    case EACCES:
    case EPERM:
      return errc::no_permission;
    default:
      return errc::semaphore_failed;
  }
}

// A refused registration by the errno it left (0 before the call): a refused permission, or a
// failure whose cause only the error log tells.
inline errc errc_of_registration_failure(int error) noexcept {
  return error == EACCES || error == EPERM ? errc::no_permission : errc::registration_failed;
}

inline std::error_code error_of(const outcome& o) noexcept {
  if (o.result == ZRQSM_OK) {
    return {};
  }
  if (o.result == ZRQSM_SEMAPHORE_FAILED) {
    return make_error_code(errc_of_semaphore_failure(o.error));
  }
  return make_error_code(static_cast<errc>(o.result));
}

// A process is one pid at one start time (the 22nd field of /proc/self/stat, clock ticks after
// boot); the pid alone may be a later process's.
struct process_identity {
  pid_t pid = 0;
  unsigned long long start = 0;

  friend bool operator==(const process_identity& a, const process_identity& b) {
    return a.pid == b.pid && a.start == b.start;
  }
};

inline unsigned long long start_of_this_process() noexcept {
  char line[1024] = {};
  std::FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) {
    return 0;
  }
  const std::size_t length = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  line[length] = '\0';
  // The name in parentheses may hold blanks and parentheses; the fields after the last ')'
  // start with the third.
  const char* field = std::strrchr(line, ')');
  if (field == nullptr) {
    return 0;
  }
  for (int number = 2; number < 22; ++number) {
    field = std::strchr(field + 1, ' ');
    if (field == nullptr) {
      return 0;
    }
  }
  return std::strtoull(field + 1, nullptr, 10);
}

inline process_identity this_process() noexcept { return {getpid(), start_of_this_process()}; }

// The longest wait one C call is given; a longer wait is made of several calls.
inline constexpr std::uint32_t kLongestCallMs = ZRQSM_NO_TIMEOUT - 1;

// Milliseconds one C call may wait for `until` on Clock: 0 once the time point has come (then a
// call makes one try), else the time left rounded up, so that no call gives up early, and at
// most kLongestCallMs. Time points far from now are told apart in floating point first, so that
// neither time_point::max() nor min() of any duration overflows a subtraction.
template <class Clock, class Duration>
std::uint32_t call_ms_until(const std::chrono::time_point<Clock, Duration>& until) {
  using std::chrono::duration;
  using milliseconds_f = duration<double, std::milli>;
  const auto now = Clock::now();
  const milliseconds_f far =
      milliseconds_f(until.time_since_epoch()) - milliseconds_f(now.time_since_epoch());
  if (far >= milliseconds_f(kLongestCallMs)) {
    return kLongestCallMs;
  }
  if (far <= milliseconds_f(-1e9)) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  if (ms <= 0) {
    return 0;
  }
  return ms < static_cast<decltype(ms)>(kLongestCallMs) ? static_cast<std::uint32_t>(ms)
                                                        : kLongestCallMs;
}

// now + d on the steady clock, held at the clock's last time point when it does not fit.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_after(const std::chrono::duration<Rep, Period>& d) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (d <= d.zero()) {
    return now;
  }
  // A second short of the end, so that rounding d up to the clock's ticks cannot overflow.
  const duration<double> room = steady_clock::time_point::max() - now - seconds(1);
  if (duration<double>(d) >= room) {
    return steady_clock::time_point::max();
  }
  return now + ceil<steady_clock::duration>(d);
}

using timed_call = std::int32_t (*)(LIB_SHARED_MEM_IFACE_HANDLE*, const char*, std::uint32_t);
using try_call = std::int32_t (*)(LIB_SHARED_MEM_IFACE_HANDLE*, const char*);

inline std::int32_t writer_try(LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller) noexcept {
  return zrq_shared_memory_interface_writer_lock_timed(handle, caller, 0);
}

// One try: true when held; false, with no error, when refused.
inline bool try_once(try_call call, LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller,
                     outcome& failure) noexcept {
  const outcome o = outcome_of(call(handle, caller));
  if (o.result == ZRQSM_OK) {
    return true;
  }
  if (o.result != ZRQSM_TRY_REFUSED && o.result != ZRQSM_TIMED_OUT) {
    failure = o;
  }
  return false;
}

// Timed calls until the lock is held or the time point has come on its own clock; once it has,
// one try. A call that ends early by that clock (one that is not steady, a wait longer than one
// call takes) is followed by another for the time left.
template <class Clock, class Duration>
bool lock_until(timed_call call, try_call once, LIB_SHARED_MEM_IFACE_HANDLE* handle,
                const char* caller, const std::chrono::time_point<Clock, Duration>& until,
                outcome& failure) noexcept {
  for (;;) {
    const std::uint32_t ms = call_ms_until(until);
    if (ms == 0) {
      return try_once(once, handle, caller, failure);
    }
    const outcome o = outcome_of(call(handle, caller, ms));
    if (o.result == ZRQSM_OK) {
      return true;
    }
    if (o.result != ZRQSM_TIMED_OUT) {
      failure = o;
      return false;
    }
  }
}

#if ZRQSM_CXX_EXCEPTIONS
// "zrqsm: <call> of region <id> by "<caller>": <errno text>", then the code's own message.
[[noreturn]] inline void fail(const std::error_code& code, const outcome& o, const char* call,
                              const LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller,
                              std::int32_t projId) {
  std::string text = std::string("zrqsm: ") + call + " of region " +
                     std::to_string(handle != nullptr ? handle->projId : projId) + " by \"" +
                     (caller != nullptr ? caller : "") + "\"";
  // Only these come from a failed system call; other codes leave an unrelated errno behind.
  const bool fromSystemCall = code == errc::semaphore_failed || code == errc::set_removed ||
                              code == errc::no_permission || code == errc::registration_failed;
  if (fromSystemCall && o.error != 0) {
    text += ": ";
    text += std::strerror(o.error);
  }
  throw std::system_error(code, text);
}
#endif

}  // namespace detail

// The library's error log goes to its own duplicate of `fd`, which it closes at the last
// unregistration: the caller's descriptor stays the caller's. Set it before registering to log
// somewhere else than the console.
inline void set_error_stream(int fd, std::error_code& ec) noexcept {
  ec.clear();
  if (zrq_shared_memory_interface_set_error_stream(fd) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
}
#if ZRQSM_CXX_EXCEPTIONS
inline void set_error_stream(int fd) {
  std::error_code ec;
  set_error_stream(fd, ec);
  if (ec) {
    throw std::system_error(ec, "zrqsm: error stream on descriptor " + std::to_string(fd));
  }
}
#endif

// The locks of a registered region, taken under one caller name. Copyable; it does not own the
// registration, so it must not outlive the region it came from.
class lock_view {
 public:
  lock_view(LIB_SHARED_MEM_IFACE_HANDLE* handle, const char* caller) noexcept
      : handle_(handle), caller_(caller) {}

  [[nodiscard]] LIB_SHARED_MEM_IFACE_HANDLE* native_handle() const noexcept { return handle_; }
  [[nodiscard]] const char* caller() const noexcept { return caller_; }

  // The write lock: waits while anyone holds the lock.
  void lock(std::error_code& ec) const noexcept {
    ec = detail::error_of(
        detail::outcome_of(zrq_shared_memory_interface_writer_lock(handle_, caller_)));
  }
  // The write lock only if no wait is needed. Unlike the C writer try-lock, which waits for
  // readers inside to leave, this never blocks.
  [[nodiscard]] bool try_lock(std::error_code& ec) const noexcept {
    detail::outcome failure;
    const bool held = detail::try_once(detail::writer_try, handle_, caller_, failure);
    ec = detail::error_of(failure);
    return held;
  }
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_for(const std::chrono::duration<Rep, Period>& d,
                                  std::error_code& ec) const noexcept {
    return try_lock_until(detail::steady_after(d), ec);
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t,
                                    std::error_code& ec) const noexcept {
    detail::outcome failure;
    const bool held = detail::lock_until(zrq_shared_memory_interface_writer_lock_timed,
                                         detail::writer_try, handle_, caller_, t, failure);
    ec = detail::error_of(failure);
    return held;
  }
  void unlock() const noexcept { zrq_shared_memory_interface_writer_unlock(handle_, caller_); }

  // The read lock: waits while a writer holds the lock or waits for it. Signals do not end it,
  // and write no log line and count no statistic on the way.
  void lock_shared(std::error_code& ec) const noexcept {
    ec =
        detail::error_of(detail::outcome_of(zrq_shared_memory_interface_reader_lock_through_signals(
            handle_, caller_, ZRQSM_NO_TIMEOUT)));
  }
  // Refused only while a writer holds the lock or waits for it.
  [[nodiscard]] bool try_lock_shared(std::error_code& ec) const noexcept {
    detail::outcome failure;
    const bool held =
        detail::try_once(zrq_shared_memory_interface_reader_try_lock, handle_, caller_, failure);
    ec = detail::error_of(failure);
    return held;
  }
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d,
                                         std::error_code& ec) const noexcept {
    return try_lock_shared_until(detail::steady_after(d), ec);
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& t,
                                           std::error_code& ec) const noexcept {
    detail::outcome failure;
    const bool held = detail::lock_until(zrq_shared_memory_interface_reader_lock_through_signals,
                                         zrq_shared_memory_interface_reader_try_lock, handle_,
                                         caller_, t, failure);
    ec = detail::error_of(failure);
    return held;
  }
  void unlock_shared() const noexcept {
    zrq_shared_memory_interface_reader_unlock(handle_, caller_);
  }

#if ZRQSM_CXX_EXCEPTIONS
  // The same calls, throwing std::system_error where the overloads above set an error.
  void lock() const {
    std::error_code ec;
    lock(ec);
    check(ec, "writer lock");
  }
  [[nodiscard]] bool try_lock() const {
    std::error_code ec;
    const bool held = try_lock(ec);
    check(ec, "writer try-lock");
    return held;
  }
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_for(const std::chrono::duration<Rep, Period>& d) const {
    return try_lock_until(detail::steady_after(d));
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) const {
    std::error_code ec;
    const bool held = try_lock_until(t, ec);
    check(ec, "timed writer lock");
    return held;
  }
  void lock_shared() const {
    std::error_code ec;
    lock_shared(ec);
    check(ec, "reader lock");
  }
  [[nodiscard]] bool try_lock_shared() const {
    std::error_code ec;
    const bool held = try_lock_shared(ec);
    check(ec, "reader try-lock");
    return held;
  }
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d) const {
    return try_lock_shared_until(detail::steady_after(d));
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_shared_until(
      const std::chrono::time_point<Clock, Duration>& t) const {
    std::error_code ec;
    const bool held = try_lock_shared_until(t, ec);
    check(ec, "timed reader lock");
    return held;
  }
#endif

 private:
  LIB_SHARED_MEM_IFACE_HANDLE* handle_;
  const char* caller_;

#if ZRQSM_CXX_EXCEPTIONS
  // errno is read again here: every overload above sets ec right after its C call, and nothing
  // in between changes errno.
  void check(const std::error_code& ec, const char* call) const {
    if (ec) {
      detail::fail(ec, detail::outcome{0, errno}, call, handle_, caller_, 0);
    }
  }
#endif
};

// One registration of a region, for the life of the object, in the process that made it.
class region : private lock_view {
 public:
  // Registers region `id` with `size` bytes of data; `caller` names this object's lock calls.
  // When the library refuses, ec says why (errc::no_permission, errc::registration_failed; the
  // cause is in the error log) and every lock call gets errc::null_handle.
  region(region_id id, std::uint32_t size, const char* caller, std::error_code& ec) noexcept
      : lock_view(register_without_exit(id, size, ec), caller), owner_(detail::this_process()) {}
#if ZRQSM_CXX_EXCEPTIONS
  // The same, throwing std::system_error when the library refuses.
  region(region_id id, std::uint32_t size, const char* caller)
      : lock_view(register_or_throw(id, size, caller), caller), owner_(detail::this_process()) {}
#endif
  // Unregisters, giving back the read locks still held. In another process (a forked child) the
  // handle is only a copy of the registering process's: its memory is freed, and the library is
  // not told, so nothing is given back or unregistered.
  ~region() {
    if (native_handle() == nullptr) {
      return;
    }
    if (owner_ == detail::this_process()) {
      zrq_shared_memory_interface_unregister(native_handle());
    } else {
      std::free(native_handle());
    }
  }
  region(const region&) = delete;
  region& operator=(const region&) = delete;
  region(region&&) = delete;
  region& operator=(region&&) = delete;

  // True if the region is registered (only the std::error_code& constructor leaves one that is
  // not).
  [[nodiscard]] bool registered() const noexcept { return native_handle() != nullptr; }
  // True if this registration created the region's segment (its data started out zeroed).
  [[nodiscard]] bool created() const noexcept {
    return registered() && native_handle()->created == 1;
  }
  using lock_view::caller;
  using lock_view::native_handle;

  // The shared data: size() bytes, the same memory in every process that registered the region.
  // It is foreign input: other processes write it.
  [[nodiscard]] std::size_t size() const noexcept {
    return registered() ? native_handle()->size : 0;
  }
#if __cplusplus >= 202002L
  // The tag gives these overloads symbols of their own, apart from the C++17 pointer ones: a
  // program whose files are built under both standards keeps both.
  [[nodiscard, gnu::abi_tag("span")]] std::span<std::byte> data() noexcept {
    return {static_cast<std::byte*>(bytes()), size()};
  }
  [[nodiscard, gnu::abi_tag("span")]] std::span<const std::byte> data() const noexcept {
    return {static_cast<const std::byte*>(bytes()), size()};
  }
#else
  // C++17: the data's address; size() bytes are there.
  [[nodiscard]] void* data() noexcept { return bytes(); }
  [[nodiscard]] const void* data() const noexcept { return bytes(); }
#endif

  // The data as one T, or nullptr when T does not fit into size() bytes or the data is not
  // aligned for T. T is trivially copyable: other processes see its bytes, nothing more.
  template <class T>
  [[nodiscard]] T* as() noexcept {
    return fits<T>() ? static_cast<T*>(bytes()) : nullptr;
  }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return fits<T>() ? static_cast<const T*>(bytes()) : nullptr;
  }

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
  detail::process_identity owner_;

  static LIB_SHARED_MEM_IFACE_HANDLE* register_without_exit(region_id id, std::uint32_t size,
                                                            std::error_code& ec) noexcept {
    errno = 0;
    LIB_SHARED_MEM_IFACE_HANDLE* handle =
        zrq_shared_memory_interface_register_without_exit(static_cast<std::int32_t>(id), size);
    ec.clear();
    if (handle == nullptr) {
      ec = make_error_code(detail::errc_of_registration_failure(errno));
    }
    return handle;
  }
#if ZRQSM_CXX_EXCEPTIONS
  static LIB_SHARED_MEM_IFACE_HANDLE* register_or_throw(region_id id, std::uint32_t size,
                                                        const char* caller) {
    std::error_code ec;
    LIB_SHARED_MEM_IFACE_HANDLE* handle = register_without_exit(id, size, ec);
    if (handle == nullptr) {
      detail::fail(ec, detail::outcome{0, errno}, "registration", nullptr, caller,
                   static_cast<std::int32_t>(id));
    }
    return handle;
  }
#endif

  [[nodiscard]] void* bytes() const noexcept {
    return registered() ? native_handle()->pData : nullptr;
  }
  template <class T>
  [[nodiscard]] bool fits() const noexcept {
    static_assert(std::is_trivially_copyable_v<T>, "shared data is only bytes to other processes");
    const auto address = reinterpret_cast<std::uintptr_t>(bytes());
    return address != 0 && sizeof(T) <= size() && address % alignof(T) == 0;
  }
};

}  // namespace zrqsm

#endif  // ZRQSM_HPP
