/*
 * Keeps the table of handles this process registered and notes each lock call's progress in the
 * process's slot of the companion record. A HolderAccount looks its handle up once, at
 * construction; without a slot the shared counters still change, but the call has no step of its
 * own to note. With a slot, begin and end bracket the counter change, so a step left pending shows
 * the values from before it. The four counter methods expect the caller to hold the counter mutex.
 */
#include "lock/holder_account.hpp"

namespace zrqsm {

using companion::got;
using companion::put;

bool Accounts::add(const Handle* handle, companion::Record* record, companion::Slot* slot) {
  // Registrations are serialised by the program; lock calls of other threads only read.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    AccountEntry& entry = entries_[i];
    if (entry.handle.load(std::memory_order_relaxed) != nullptr) {
      continue;
    }
    entry.record = record;
    entry.slot = slot;
    // Stored last, with release order: a thread that finds this handle and passes the acquire
    // fence in find also sees the record and slot written above.
    entry.handle.store(handle, std::memory_order_release);
    // A reused entry leaves the bound alone: with entries 0 to 2 in use and 1 removed, the next
    // add fills 1 and used_ stays 3.
    if (i >= used_.load(std::memory_order_relaxed)) {
      used_.store(i + 1, std::memory_order_release);
    }
    return true;
  }
  return false;
}

void Accounts::remove(const Handle* handle) {
  for (AccountEntry& entry : entries_) {
    if (entry.handle.load(std::memory_order_relaxed) == handle) {
      // The entry stops matching before its pointers are cleared. used_ is not lowered, since
      // entries above this one may be live.
      entry.handle.store(nullptr, std::memory_order_release);
      entry.record = nullptr;
      entry.slot = nullptr;
      entry.profile = nullptr;
      return;
    }
  }
}

void Accounts::set_profile(const Handle* handle, profile::Table* table) {
  for (AccountEntry& entry : entries_) {
    if (entry.handle.load(std::memory_order_relaxed) == handle) {
      entry.profile = table;
      return;
    }
  }
}

const AccountEntry* Accounts::find(const Handle* handle) const {
  const std::size_t used = used_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used && i < entries_.size(); ++i) {
    if (entries_[i].handle.load(std::memory_order_relaxed) == handle) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return &entries_[i];
    }
  }
  return nullptr;
}

void Accounts::forget_all() {
  for (AccountEntry& entry : entries_) {
    entry.handle.store(nullptr, std::memory_order_relaxed);
    entry.record = nullptr;
    entry.slot = nullptr;
    entry.profile = nullptr;
  }
  used_.store(0, std::memory_order_release);
}

Accounts& accounts() {
  static Accounts all;
  return all;
}

HolderAccount::HolderAccount(const Handle* handle) {
  if (const AccountEntry* entry = accounts().find(handle)) {
    record_ = entry->record;
    slot_ = entry->slot;
  }
}

void HolderAccount::begin(std::uint32_t step, std::uint32_t counter, std::uint32_t locks) const {
  put(slot_->pendingCounterBefore, counter);
  put(slot_->pendingLocksBefore, locks);
  put(slot_->pendingStep, step);
}

void HolderAccount::end() const { put(slot_->pendingStep, companion::kNoStep); }

std::uint32_t HolderAccount::reader_in(Management& area) const {
  const std::uint32_t before = area.readerCount;
  if (slot_ == nullptr) {
    area.readerCount = before + 1;
    return before + 1;
  }
  const std::uint32_t locks = got(slot_->readLocks);
  begin(companion::kReaderIn, before, locks);
  // The room step goes first, so that the counter never shows a reader without it.
  if (before == 0) {
    put(slot_->roomStep, companion::kAwaitingRoom);
  }
  // With the counter at 2 and this slot at 0, a process killed between these two stores leaves 3
  // and 0 beside the pending values 2 and 0, so it shows that only the counter moved.
  put(area.readerCount, before + 1);
  put(slot_->readLocks, locks + 1);
  end();
  return before + 1;
}

std::uint32_t HolderAccount::reader_out(Management& area, bool heldRoom) const {
  // Must be at least 1, or the subtraction wraps: reader_unlock tests it first, and a first reader
  // backing out has just counted itself in.
  const std::uint32_t before = area.readerCount;
  if (slot_ == nullptr) {
    area.readerCount = before - 1;
    return before - 1;
  }
  const std::uint32_t locks = got(slot_->readLocks);
  begin(companion::kReaderOut, before, locks);
  put(slot_->roomStep, before == 1 && heldRoom ? companion::kOwesRoom : companion::kNoRoomStep);
  put(area.readerCount, before - 1);
  put(slot_->readLocks, locks - 1);
  end();
  return before - 1;
}

void HolderAccount::writer_in(Management& area) const {
  if (slot_ == nullptr) {
    area.writerActive = 1;
    return;
  }
  begin(companion::kWriterIn, area.writerActive, got(slot_->writeLocks));
  put(area.writerActive, 1);
  put(slot_->writeLocks, 1);
  put(slot_->roomStep, companion::kNoRoomStep);
  end();
}

// Any caller's unlock ends the active writer's hold, so the slot that holds it is cleared,
// whichever process's it is.
void HolderAccount::writer_out(Management& area) const {
  if (slot_ != nullptr) {
    begin(companion::kWriterOut, area.writerActive, got(slot_->writeLocks));
    put(slot_->roomStep, companion::kOwesRoom);
  }
  put(area.writerActive, 0);
  // One writer at most is active, so a hold found in the own slot makes the scan of the others
  // needless.
  if (slot_ != nullptr && got(slot_->writeLocks) != 0) {
    put(slot_->writeLocks, 0);
  } else if (record_ != nullptr) {
    for (companion::Slot& holder : record_->slots) {
      if (got(holder.writeLocks) != 0) {
        put(holder.writeLocks, 0);
      }
    }
  }
  if (slot_ != nullptr) {
    end();
  }
}

}  // namespace zrqsm
