// The companion record: the library's own account of who holds what in a region, in a segment
// and a semaphore set of its own beside the region's objects (docs/companion-record.md). Peers
// never read it; the library writes it and `zrqsm` reads it. Every field is a 32-bit word, so
// 32- and 64-bit processes of one machine share it as they share the region.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zrqsm::companion {

inline constexpr std::uint32_t kMagic = 0x5A525143;  // "ZRQC"
inline constexpr std::uint32_t kVersion = 1;
inline constexpr int kSlotCount = 64;

// Semaphores of the companion's set: the guard, then one liveness semaphore per slot.
inline constexpr std::uint16_t kGuard = 0;
inline constexpr int kSemaphoreCount = 1 + kSlotCount;
constexpr std::uint16_t liveness_semaphore(int slot) {
  return static_cast<std::uint16_t>(1 + slot);
}
// The value every semaphore of a new set starts with: the guard free, every slot unclaimed.
inline constexpr unsigned short kNewSetValue = 1;

// The companion's keys come from the key file with the region id + 1: 251, 123 and 33 in the low
// byte that ftok keeps, never 250, 122 or 32, the regions' own.
constexpr std::int32_t key_project(std::int32_t regionId) { return regionId + 1; }

// The counter change a process is making inside the counter mutex (Slot::pendingStep).
inline constexpr std::uint32_t kNoStep = 0;
inline constexpr std::uint32_t kReaderIn = 1;
inline constexpr std::uint32_t kReaderOut = 2;
inline constexpr std::uint32_t kWriterIn = 3;
inline constexpr std::uint32_t kWriterOut = 4;

// The room step a process is making around the counter mutex (Slot::roomStep).
inline constexpr std::uint32_t kNoRoomStep = 0;
inline constexpr std::uint32_t kAwaitingRoom = 1;    // first reader counted in, room not yet taken
inline constexpr std::uint32_t kOwesRoom = 2;        // last reader out or writer unlock: room owed
inline constexpr std::uint32_t kWriterEntering = 3;  // writer on its way to the room, not active
inline constexpr std::uint32_t kWriterHasRoom = 4;   // writer holding the room, not yet active

struct Header {
  std::uint32_t magic;  // written last
  std::uint32_t version;
  std::uint32_t headerSize;
  std::uint32_t slotSize;
  std::uint32_t slotCount;
  std::int32_t regionShmId;
  std::int32_t regionSemId;
  std::int32_t regionCreatorPid;  // shm_cpid of the region's segment
  std::uint32_t regionCreatorStartLow;
  std::uint32_t regionCreatorStartHigh;
  std::uint32_t regionSegmentSize;
  std::uint32_t reserved[5];
};

struct Slot {
  std::uint32_t pid;  // thread group id; 0: free
  std::uint32_t startLow;
  std::uint32_t startHigh;
  std::uint32_t registrations;
  std::uint32_t readLocks;
  std::uint32_t writeLocks;
  std::uint32_t pendingStep;
  std::uint32_t pendingCounterBefore;
  std::uint32_t pendingLocksBefore;
  std::uint32_t roomStep;
  std::uint32_t reserved[6];
};

struct Record {
  Header header;
  std::array<Slot, kSlotCount> slots;
};

static_assert(sizeof(Header) == 64);
static_assert(offsetof(Header, regionShmId) == 20);
static_assert(offsetof(Header, regionSegmentSize) == 40);
static_assert(sizeof(Slot) == 64);
static_assert(offsetof(Slot, readLocks) == 16);
static_assert(offsetof(Slot, pendingStep) == 24);
static_assert(offsetof(Slot, roomStep) == 36);
static_assert(sizeof(Record) == 64 + 64 * 64);
static_assert(alignof(Record) == 4);

inline constexpr std::size_t kRecordSize = sizeof(Record);

// One store to the record, after every store before it. A process killed between two of them
// leaves the earlier ones and none of the later ones, so the steps of docs/companion-record.md
// are seen in the order they are written; a reader of the record under the same semaphores sees
// them too, since every semop is a full barrier.
inline void put(std::uint32_t& field, std::uint32_t value) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline std::uint32_t got(const std::uint32_t& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// A slot whose process still has a lock, or was caught in a step, in the record.
inline bool holds_anything(const Slot& slot) {
  return got(slot.readLocks) != 0 || got(slot.writeLocks) != 0 ||
         got(slot.pendingStep) != kNoStep || got(slot.roomStep) != kNoRoomStep;
}

}  // namespace zrqsm::companion
