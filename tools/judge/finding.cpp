/*
 * Turns a finding's code into fixed text through one switch that reads no other state, so the same
 * code gives the same name whatever the rest of the finding holds.
 */
#include "judge/finding.hpp"

namespace zrqsm_tool {

// The result points to a string literal: it is never null, stays valid for the whole run and must
// not be freed.
const char* finding_code_name(FindingCode code) {
  // There is no default label, so a compiler that checks enum switches can report a new code
  // without a name. Each name is its enumerator with hyphens for underscores: no_segment gives
  // "no-segment".
  switch (code) {
    case FindingCode::absent:
      return "absent";
    case FindingCode::unreadable:
      return "unreadable";
    case FindingCode::no_segment:
      return "no-segment";
    case FindingCode::set_removed:
      return "set-removed";
    case FindingCode::nobody_attached:
      return "nobody-attached";
    case FindingCode::read_without_gate:
      return "read-without-gate";
    case FindingCode::unexpected_mode:
      return "unexpected-mode";
    case FindingCode::owners_differ:
      return "owners-differ";
    case FindingCode::open_to_everyone:
      return "open-to-everyone";
    case FindingCode::set_not_set_up_yet:
      return "set-not-set-up-yet";
    case FindingCode::set_never_set_up:
      return "set-never-set-up";
    case FindingCode::above_one:
      return "above-one";
    case FindingCode::holder_dead:
      return "holder-dead";
    case FindingCode::held_while_unattached:
      return "held-while-unattached";
    case FindingCode::holder_not_visible:
      return "holder-not-visible";
    case FindingCode::held:
      return "held";
    case FindingCode::writer_ended_in_lock:
      return "writer-ended-in-lock";
    case FindingCode::readers_ended_in_lock:
      return "readers-ended-in-lock";
    case FindingCode::room_held_for_nobody:
      return "room-held-for-nobody";
    case FindingCode::room_held_by_readers:
      return "room-held-by-readers";
    case FindingCode::writer_active_room_free:
      return "writer-active-room-free";
    case FindingCode::readers_in_room_free:
      return "readers-in-room-free";
    case FindingCode::semaphores_kept_moving:
      return "semaphores-kept-moving";
    case FindingCode::dead_holder_on_record:
      return "dead-holder-on-record";
    case FindingCode::readers_without_record:
      return "readers-without-record";
    case FindingCode::record_not_trusted:
      return "record-not-trusted";
  }
  // Reached only by a value that matches no case, such as an integer cast to FindingCode; without
  // this return, such a call would be undefined behaviour.
  return "?";
}

}  // namespace zrqsm_tool
