/*
 * Puts a finding into English sentences for the user. finding_text joins the words for the finding
 * with the advice on freeing it, and plain_text picks those words by code, either directly or
 * through a helper for a family of codes. The smaller helpers return fragments that are either
 * empty or start with a space and end with a full stop, so they can be appended to a finished
 * sentence without checks. Nothing is shared between calls; each text relies on the fields that
 * the assessment filled for its code.
 */
#include "output/finding_text.hpp"

#include "output/shown_text.hpp"

#include <cstdio>
#include <string>

namespace zrqsm_tool {
namespace {

constexpr int kRoom = SEMA_NO_ACCESSING;

// Indexes the name table without a range check, so it may be called only for findings that carry a
// semaphore. Others keep the default of -1, and their texts must not come through here.
std::string name_of(int semaphore) { return kSemaphoreNames[semaphore]; }

// A phrase for the middle of a sentence, without a capital or a full stop. Whether a process was
// recorded is tested first, because the pid and state mean something only then; a process outside
// this pid namespace is described without a number.
std::string pid_text(const ProcessRef& process) {
  if (!process.recorded) {
    return "no recorded process";
  }
  if (process.state == ProcessState::not_visible) {
    return "a process that this pid namespace cannot see";
  }
  return "pid " + std::to_string(process.pid) + " (" + process_state_name(process.state) + ")";
}

// Both forms may carry their verb, so that it agrees with the number: 1 gives "1 process waits", 2
// gives "2 processes wait". A count of 0 takes the plural.
std::string count_text(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string waiters_text(const Finding& f) {
  if (f.waiters == 0) {
    return "";
  }
  return std::string(" ")
      .append(count_text(f.waiters, "process waits", "processes wait"))
      .append(" for it.");
}

// The callers whose trace shows the semaphore, as " The trace shows it at writer "a", ...".
std::string trace_text(const Finding& f) {
  // The list being still empty marks the first caller, which gets no comma before it, and at the
  // end means that no trace shows the semaphore, so the whole sentence is dropped.
  std::string names;
  for (const TracedName& caller : f.callers) {
    names += (names.empty() ? "" : ", ") + std::string(caller.writer ? "writer" : "reader") +
             " \"" + shown(caller.name) + "\"";
  }
  return names.empty() ? "" : " The trace shows it at " + names + ".";
}

std::string recovery_text(const RecoveryAdvice& advice) {
  switch (advice.way) {
    case RecoveryAdvice::Way::none:
      return "";
    case RecoveryAdvice::Way::recover:
      return " To recover: zrqsm recover " + std::to_string(advice.regionNumber) + ".";
    case RecoveryAdvice::Way::remove:
      // The longer text for removal follows the switch, which also gives the function a return on
      // every path.
      break;
  }
  std::string command = "ipcrm";
  // An id of -1 stands for an object that does not exist. 0 is a valid System V id, so the test is
  // for at least 0. With set 5 and no segment the command is "ipcrm -s 5".
  if (advice.setId >= 0) {
    command += " -s " + std::to_string(advice.setId);
  }
  if (advice.segmentId >= 0) {
    command += " -m " + std::to_string(advice.segmentId);
  }
  return " To recover, stop every program that uses the region, then: " + command + ".";
}

// What a semaphore's holder and its waiters and callers are, after the sentence about it.
std::string holder_tail(const Finding& f) { return waiters_text(f) + trace_text(f); }

// The count is the age of the set in whole seconds: the assessment sends 0 and 1 here as not set
// up yet, and 2 or more as never set up.
std::string set_up_text(const Finding& f) {
  // Left without an ending on purpose: one branch continues it with a semicolon, the other with
  // "and ended before".
  const std::string creator = "Its creator, uid " + std::to_string(f.owner.creatorUid) +
                              ", made it " + std::to_string(f.count) + " s ago";
  if (f.code == FindingCode::set_not_set_up_yet) {
    return "The semaphore set is not set up yet: all five semaphores are at 0. " + creator +
           "; a registration sets the values right after making the set.";
  }
  // Waiters are named only here, since the assessment fills them in only for a set that is past
  // its set-up time.
  return "The semaphore set was never set up: all five semaphores are at 0 and no operation has "
         "ever completed on it. " +
         creator +
         " and ended before it set the values, so every registration of the region waits "
         "for good." +
         waiters_text(f);
}

// Handles three codes; whatever is neither of the two tested ones gets the last text, the one for
// a mode open to everyone.
std::string ownership_text(const Finding& f) {
  if (f.code == FindingCode::unexpected_mode) {
    return std::string(f.object) + " has mode " + mode_text(f.mode) + ", not " +
           mode_text(f.expectedMode) + " as this build makes it: someone else may have made or " +
           "changed it (owner uid " + std::to_string(f.owner.uid) + ", creator uid " +
           std::to_string(f.owner.creatorUid) + ").";
  }
  if (f.code == FindingCode::owners_differ) {
    // owner is the set's and otherOwner the segment's; swapping them would blame the wrong object.
    return "The semaphore set belongs to uid " + std::to_string(f.owner.uid) + " (made by uid " +
           std::to_string(f.owner.creatorUid) + "), the segment to uid " +
           std::to_string(f.otherOwner.uid) + " (made by uid " +
           std::to_string(f.otherOwner.creatorUid) +
           "): programs of two users that share the region leave this, and so does "
           "someone else who made one of them.";
  }
  return "Mode " + mode_text(f.mode) +
         " lets every local user in: any of them can hold the region's locks or change its lock "
         "state and data.";
}

std::string room_text(const Finding& f) {
  switch (f.code) {
    case FindingCode::writer_ended_in_lock:
    // Both codes mean a hold that outlived every attached process, so they share the ending and
    // differ only in how the lock was held.
    case FindingCode::readers_ended_in_lock: {
      std::string text = name_of(kRoom);
      if (f.code == FindingCode::writer_ended_in_lock) {
        text +=
            " is taken for a writer marked active, but no process is attached to the segment: "
            "the writer ended holding the write lock";
      } else {
        text += " is held for " + count_text(f.count, "reader", "readers") +
                ", but no process is attached to the segment: no reader can still be inside, so "
                "a reader ended holding its read lock";
      }
      return text + ", and since the semaphores are used without undo nobody gives it back; " +
             pid_text(f.process) + " took it last." + holder_tail(f);
    }
    case FindingCode::room_held_for_nobody:
      return name_of(kRoom) + " is taken, but no reader is counted in and no writer is active; " +
             pid_text(f.process) +
             " took it last. A lock call between two steps shows this for a moment; if it "
             "stays, the room lock is lost." +
             holder_tail(f);
    case FindingCode::room_held_by_readers: {
      std::string text = name_of(kRoom) + " is held for " +
                         count_text(f.count, "reader", "readers") + "; " + pid_text(f.process) +
                         " took it for them.";
      // A dead taker alone proves nothing, because readers share one hold of the room: the first
      // takes it and the last gives it back. If A enters first, B joins and A leaves and exits,
      // the room is rightly at 0 with one reader counted in and a last taker that is gone.
      if (f.process.state == ProcessState::dead) {
        text +=
            " That is fine while other readers are inside; if readerCount never falls, a reader "
            "ended inside the lock.";
      }
      return text + holder_tail(f);
    }
    case FindingCode::writer_active_room_free:
      return "A writer is marked active, but " + name_of(kRoom) +
             " is free: readers can enter "
             "while it writes.";
    // Of the codes that plain_text sends here, only readers_in_room_free is left for this branch.
    default:
      return count_text(f.count, "reader is", "readers are") + " counted in, but " +
             name_of(kRoom) + " is free: a writer can enter while they read.";
  }
}

std::string holder_text(const Finding& f) {
  const int i = f.semaphore;
  switch (f.code) {
    // A value above 1 has no holder, and its finding carries no process, waiters or callers, so
    // neither pid_text nor holder_tail is used.
    case FindingCode::above_one:
      return name_of(i) + " is at " + std::to_string(f.count) +
             ", above 1: it was given back more often than taken and no longer keeps processes "
             "apart.";
    case FindingCode::holder_dead:
      return name_of(i) + " is taken, and " + pid_text(f.process) +
             ", the last process that operated on it, no longer runs: it ended holding it, and "
             "since the semaphores are used without undo nobody gives it back." +
             holder_tail(f);
    case FindingCode::held_while_unattached:
      return name_of(i) + " is taken, but no process is attached to the segment, so no lock call " +
             "can be under way: " + pid_text(f.process) +
             ", the last process that operated on it, ended holding it or is no peer of the " +
             "region, and nobody gives it back." + holder_tail(f);
    case FindingCode::holder_not_visible:
      // pid_text gives no number here, since the holder is outside this pid namespace; the advice
      // is therefore to look from the right one.
      return name_of(i) + " is taken by " + pid_text(f.process) +
             ": whether it still runs cannot be told from here; run zrqsm in the pid "
             "namespace of the region's programs." +
             holder_tail(f);
    default: {
      // The assessment sets heldByActiveWriter only for the room, and only after the case of no
      // active writer has been taken out, so the words hold.
      const std::string holder = f.heldByActiveWriter ? "the active writer, " : "";
      const std::string stopped =
          f.process.state == ProcessState::stopped
              ? " It is stopped, and gives nothing back until it is continued."
              : "";
      return name_of(i) + " is held by " + holder + pid_text(f.process) + "." + stopped +
             holder_tail(f);
    }
  }
}

// The words for the finding itself, without its recovery.
std::string plain_text(const Finding& f) {
  // There is no default, so that a compiler that checks switches over enums can point out a code
  // without words. A code must also go to the right helper: each of them gives its last text to
  // codes it does not test for.
  switch (f.code) {
    case FindingCode::absent:
      return "Neither the semaphore set nor the segment exists; the first registration "
             "creates them.";
    case FindingCode::unreadable:
      // The error is set inside the sentence, which adds its own full stop.
      return "Could not read the region: " + f.error + ".";
    case FindingCode::no_segment:
      return "No segment: no process has the region registered (the semaphore set is never "
             "removed).";
    case FindingCode::set_removed:
      return "The segment exists without its semaphore set: the set was removed from outside, "
             "and every lock call fails.";
    case FindingCode::nobody_attached:
      return "No process is attached; the segment and its lock state stay for the next "
             "registration.";
    case FindingCode::read_without_gate:
      return name_of(SEMA_LIB_MGR) +
             " could not be had for a moment, so the segment was read without it: an "
             "unregistration that counted the attachments just then found this tool attached "
             "and left the segment in place.";
    case FindingCode::unexpected_mode:
    case FindingCode::owners_differ:
    case FindingCode::open_to_everyone:
      return ownership_text(f);
    case FindingCode::set_not_set_up_yet:
    case FindingCode::set_never_set_up:
      return set_up_text(f);
    case FindingCode::above_one:
    case FindingCode::holder_dead:
    case FindingCode::held_while_unattached:
    case FindingCode::holder_not_visible:
    case FindingCode::held:
      return holder_text(f);
    case FindingCode::writer_ended_in_lock:
    case FindingCode::readers_ended_in_lock:
    case FindingCode::room_held_for_nobody:
    case FindingCode::room_held_by_readers:
    case FindingCode::writer_active_room_free:
    case FindingCode::readers_in_room_free:
      return room_text(f);
    case FindingCode::semaphores_kept_moving:
      return "The semaphores moved at every look while the area was copied; the values and the "
             "area shown may be from different moments.";
    case FindingCode::dead_holder_on_record:
      // Uses the finding's own pid, as the assessment fills no process for this code. The count is
      // of read locks alone, so a writer that died reads as "0 read locks and the write lock".
      return "pid " + std::to_string(f.pid) + " (gone) ended holding " + std::to_string(f.count) +
             " read lock" + (f.count == 1 ? "" : "s") +
             (f.writeLocks != 0 ? " and the write lock" : "") +
             ", as the library's record of its locks shows; nobody gives them back.";
    case FindingCode::readers_without_record:
      // The count is the surplus over the record, not all readers: with 3 counted in and 2 on
      // record it is 1.
      return std::to_string(f.count) + " reader" + (f.count == 1 ? " is" : "s are") +
             " counted in that the library's record does not account for (a process of another "
             "implementation, an older library, or one that found every slot in use): they are "
             "never counted out by a recovery; once they leave, writers go on.";
    case FindingCode::record_not_trusted:
      return "Something lies under the key of the library's record of who holds what, but it is "
             "not the record made for this region (" +
             f.error + "): it is not used, and dead readers are not counted out.";
  }
  return "?";
}

}  // namespace

std::string finding_text(const Finding& finding) {
  // The advice comes last and brings its own leading space, or is empty.
  std::string text = plain_text(finding) + recovery_text(finding.recovery);
  // confirmed() sets inPassing on a stuck or broken finding that the earlier look did not show. It
  // changes only that and the severity, so the words stay the same and just gain this
  // introduction.
  if (!finding.inPassing) {
    return text;
  }
  return "In passing (not seen at a look some milliseconds before, as lock calls between two "
         "steps show it): " +
         text;
}

std::string mode_text(unsigned mode) {
  // At least four octal digits, padded with zeros, so 0 shows as "0000". The largest 32-bit value
  // needs 11 digits and the terminator, which fits in 16.
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace zrqsm_tool
