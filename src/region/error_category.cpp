// The category of zrqsm.hpp's error codes. It lives here, one object for the whole program, so a
// code made in a plugin built with hidden visibility equals the same code made in the program.
// This file is built with exceptions and RTTI: the category is an ordinary C++ object that its
// users may copy messages from and look at with typeid.
#include <zrqsm.hpp>

#include <string>
#include <system_error>

namespace zrqsm {
namespace {

class error_category_impl final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "zrqsm"; }

  [[nodiscard]] std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::try_refused:
        return "try-lock refused: a writer holds or waits";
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
      case errc::set_removed:
        return "the region's semaphore set was removed";
      case errc::no_permission:
        return "no permission for the region's semaphore set or segment";
    }
    return "unknown zrqsm result " + std::to_string(code);
  }

  // What each code means in the terms of std::errc, so `code == std::errc::timed_out` holds.
  [[nodiscard]] std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<errc>(code)) {
      case errc::try_refused:
        return std::errc::device_or_resource_busy;
      case errc::no_management_area:
      case errc::null_handle:
        return std::errc::invalid_argument;
      case errc::interrupted:
        return std::errc::interrupted;
      case errc::no_read_lock:
        return std::errc::operation_not_permitted;
      case errc::timed_out:
        return std::errc::timed_out;
      case errc::set_removed:
        return std::errc::identifier_removed;
      case errc::no_permission:
        return std::errc::permission_denied;
      case errc::semaphore_failed:
      case errc::registration_failed:
        break;
    }
    return {code, *this};
  }
};

}  // namespace

const std::error_category& error_category() noexcept {
  static const error_category_impl category;
  return category;
}

}  // namespace zrqsm
