#include "judge/room_call.hpp"

#include "ipc/companion_layout.hpp"

#include <algorithm>

namespace zrqsm_tool {
namespace {

namespace companion = zrqsm::companion;

bool owes_room(const RoomSlot& slot) {
  return slot.running && slot.roomStep == companion::kOwesRoom;
}

}  // namespace

// A running last reader or writer that owes the room may already have found it at 0: a
// give-back beside its own would raise it to 2. Its own give-back ends its room step, and no
// new one can begin while the counter mutex is held, so the room is looked at again until it
// has.
RoomCall call_on_room(const RoomSight& sight) {
  if (sight.value != 0 || sight.writerActive != 0) {
    return RoomCall::not_left_over;
  }
  if (std::ranges::any_of(sight.slotsBefore, owes_room) ||
      std::ranges::any_of(sight.slotsAfter, owes_room)) {
    return RoomCall::look_again;
  }
  // Only a first reader still waiting for the room may be counted in: it holds the turnstile,
  // so there is at most one, and the room given back is its to take.
  const auto awaiting = std::ranges::count_if(sight.slotsAfter, [](const RoomSlot& slot) {
    return slot.roomStep == companion::kAwaitingRoom;
  });
  if (sight.readerCount > static_cast<std::uint32_t>(awaiting)) {
    return RoomCall::stays_with_holder;
  }
  if (sight.lastTakerDead) {
    return RoomCall::give_back;
  }
  const auto taker = std::ranges::find(sight.slotsAfter, sight.lastPid, &RoomSlot::pid);
  if (sight.lastPid <= 0 || taker == sight.slotsAfter.end()) {
    return RoomCall::stays_with_holder;  // a running taker the record does not know
  }
  // A writer on its way in takes the turnstile before the room. Without the turnstile, its take
  // is one of an earlier call; with it, it is asleep on the room (only the turnstile's holder
  // ever waits for it, so that take is an old one too) or has just taken it and is about to
  // show so. A writer waiting for the turnstile may wait behind a reader that waits for this
  // recovery's counter mutex: looking again would wait for it in vain.
  if (taker->roomStep == companion::kWriterEntering) {
    const bool hasTurnstile = sight.turnstileValue == 0 && sight.turnstileLastPid == sight.lastPid;
    return !hasTurnstile || sight.sleepers >= 1 ? RoomCall::give_back : RoomCall::look_again;
  }
  const bool holds =
      taker->roomStep != companion::kNoRoomStep || taker->readLocks != 0 || taker->writeLocks != 0;
  return holds ? RoomCall::stays_with_holder : RoomCall::give_back;
}

}  // namespace zrqsm_tool
