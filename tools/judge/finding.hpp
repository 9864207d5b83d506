// What the verdict on a region found, as data: a stable code and the facts it rests on. The
// words for people are made from it by output (finding_text), so that escaping of text from
// the shared area, and the wording, live in one place.
#pragma once

#include "sample/region_sample.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace zrqsm_tool {

enum class Severity {
  Note,    // worth knowing, nothing wrong
  Busy,    // a semaphore is taken by a process that runs: the lock is in use
  Stuck,   // a semaphore stays taken: lock calls wait for good
  Broken,  // the lock no longer keeps readers and writers apart, or the region is unreadable
};

enum class FindingCode {
  absent,                   // neither object exists
  unreadable,               // `error` says what could not be read
  no_segment,               // the set alone: nobody has the region registered
  set_removed,              // the segment without its set
  nobody_attached,          // the segment has no attachment
  read_without_gate,        // SEMA_LIB_MGR could not be had while the segment was read
  unexpected_mode,          // `object` has `mode`, not `expectedMode`
  owners_differ,            // set (`owner`) and segment (`otherOwner`) belong to others
  open_to_everyone,         // `mode` lets every local user in
  set_not_set_up_yet,       // all five at 0, made `count` seconds ago by `owner.creatorUid`
  set_never_set_up,         // the same, long enough ago that its creator ended
  above_one,                // the semaphore is at `count`
  holder_dead,              // taken, and `process`, its last, no longer runs
  held_while_unattached,    // taken while nobody is attached
  holder_not_visible,       // taken by a process this pid namespace cannot see
  held,                     // held by running (or stopped) `process`
  writer_ended_in_lock,     // the room taken for an active writer while nobody is attached
  readers_ended_in_lock,    // the room held for `count` readers while nobody is attached
  room_held_for_nobody,     // the room taken with nobody counted in and no writer active
  room_held_by_readers,     // the room held for `count` readers, taken by `process`
  writer_active_room_free,  // a writer marked active while the room is free
  readers_in_room_free,     // `count` readers counted in while the room is free
  semaphores_kept_moving,   // no look found the semaphores still around the copy
  dead_holder_on_record,    // the library's record: `pid` ended holding `count` read locks
                            // and `writeLocks` write locks
  readers_without_record,   // `count` readers counted in that no slot of the record accounts for
  record_not_trusted,       // what lies under the record's key is not the region's: `error`
};

// "absent", "holder-dead", ...: the code's name, which stays as long as the code does.
const char* finding_code_name(FindingCode code);

// A caller whose trace record shows the finding's semaphore, with its name as the area holds it.
struct TracedName {
  bool writer = false;
  std::string name;
};

// How what is stuck can be freed: by zrqsm recover, or only by removing both objects.
struct RecoveryAdvice {
  enum class Way { none, recover, remove } way = Way::none;
  int regionNumber = 0;
  int setId = -1;  // remove: the objects that exist
  int segmentId = -1;
};

struct Finding {
  Severity severity = Severity::Note;
  FindingCode code = FindingCode::absent;
  int semaphore = -1;  // its number, or -1 if the finding is about no single semaphore
  pid_t pid = 0;       // the process it blames, or 0
  ProcessRef process;  // the process it names: the semaphore's last
  int waiters = 0;     // processes waiting for the semaphore
  long count = 0;      // a value, a number of readers or an age in seconds, as the code says
  std::vector<TracedName> callers;
  std::string error;
  const char* object = "";  // unexpected_mode: which object
  unsigned mode = 0;
  unsigned expectedMode = 0;
  Ownership owner;
  Ownership otherOwner;
  bool heldByActiveWriter = false;  // held: the room, for the active writer
  long writeLocks = 0;              // dead_holder_on_record
  RecoveryAdvice recovery;
  // Stuck or broken at this look only, not at the one before: lock calls pass through it.
  bool inPassing = false;
};

}  // namespace zrqsm_tool
