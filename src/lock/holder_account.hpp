// What a lock call writes into its process's slot of the companion record, so that at every
// point where the process may be killed the record and the shared counters differ by at most
// the one step it was making, and which step that was can be told (docs/companion-record.md).
// Only plain stores: the lock paths make no system call for it.
//
// Each handle this process registered has an entry here with its slot (or none: no record, all
// slots taken). A handle without an entry is not this process's registration (a copy, or one a
// forked child inherited) and writes nothing.
#pragma once

#include "ipc/companion_layout.hpp"
#include "ipc/layout.hpp"
#include "ipc/profile_layout.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zrqsm {

struct AccountEntry {
  std::atomic<const Handle*> handle{nullptr};
  companion::Record* record = nullptr;  // set before `handle`, cleared after it
  companion::Slot* slot = nullptr;
  profile::Table* profile = nullptr;  // the region's lock profile, if this handle has it
};

// Live handles a process may have; lock calls look through the used ones only.
inline constexpr std::size_t kAccountEntries = 256;

class Accounts {
 public:
  // false when every entry is in use.
  bool add(const Handle* handle, companion::Record* record, companion::Slot* slot);
  void remove(const Handle* handle);
  // The handle's own mapping of the region's lock profile, or nullptr.
  void set_profile(const Handle* handle, profile::Table* table);
  [[nodiscard]] bool has(const Handle* handle) const { return find(handle) != nullptr; }
  [[nodiscard]] const AccountEntry* find(const Handle* handle) const;
  // In a forked child: no handle it inherited is its own.
  void forget_all();

 private:
  std::array<AccountEntry, kAccountEntries> entries_{};
  std::atomic<std::size_t> used_{0};  // entries at and above this are free
};

// This process's registrations.
Accounts& accounts();

// One lock call's view of its process's slot; does nothing without one.
class HolderAccount {
 public:
  explicit HolderAccount(const Handle* handle);

  // Under the counter mutex. Each makes the counter change itself, with the slot's pending step
  // around it, and returns the counter's new value.
  std::uint32_t reader_in(Management& area) const;
  // `heldRoom`: the readers hold the room, so the last one out owes it back; false for a first
  // reader that counts itself back out because it could not take the room.
  std::uint32_t reader_out(Management& area, bool heldRoom) const;
  void writer_in(Management& area) const;
  void writer_out(Management& area) const;

  // Outside the mutex: the room step under way, or none.
  void room_step(std::uint32_t step) const {
    if (slot_ != nullptr) {
      companion::put(slot_->roomStep, step);
    }
  }

 private:
  companion::Record* record_ = nullptr;
  companion::Slot* slot_ = nullptr;

  void begin(std::uint32_t step, std::uint32_t counter, std::uint32_t locks) const;
  void end() const;
};

}  // namespace zrqsm
