// Whether a room found at 0 is held for nobody, decided by a recovery under the counter mutex
// from what it reads there. With the mutex held, no reader counts itself in or out and no writer
// becomes active or leaves; only a process that already owes the room gives it back, and only a
// first reader counted in or a writer on its way in takes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zrqsm_tool {

// A used slot of the library's record, as the room decision reads it.
struct RoomSlot {
  pid_t pid = 0;
  bool running = false;  // its liveness semaphore is taken
  std::uint32_t roomStep = 0;
  std::uint32_t readLocks = 0;
  std::uint32_t writeLocks = 0;
};

// Read in this order: the slots, the room, the slots again. A running process that owes the room
// is seen in the first read before its give-back could show in the room; the room's last taker
// shows its room step in the second read, since it writes it before it takes the room.
struct RoomSight {
  std::vector<RoomSlot> slotsBefore;
  int value = 0;
  pid_t lastPid = 0;
  bool lastTakerDead = false;
  int sleepers = 0;  // GETNCNT of the room
  // The turnstile, read after the room: a writer that took the room in the lock call it is
  // making holds it from before that take until it is active.
  int turnstileValue = 1;
  pid_t turnstileLastPid = 0;
  std::uint32_t readerCount = 0;
  std::uint32_t writerActive = 0;
  std::vector<RoomSlot> slotsAfter;
};

enum class RoomCall {
  not_left_over,      // not at 0, or held by the active writer
  give_back,          // held for nobody
  stays_with_holder,  // a reader inside, or its last taker holds it
  // Not yet known: a running process owes it and gives it back itself, or a writer on its way in
  // that took it last has not shown yet whether it still holds it. Read again shortly; whoever
  // it is needs no counter mutex to get there.
  look_again,
};

RoomCall call_on_room(const RoomSight& sight);

}  // namespace zrqsm_tool
