/* zrqsm recover with the companion record: under the guard and the counter mutex (taken, or
 * adopted from its dead holder), each slot whose process has ended is resolved and counted out,
 * what it held is given back as GETPID shows it, and the room is given back for the readers
 * only when none is left. With no process attached, the region is put to rest. Every give-back
 * tests for 0 and adds 1 in one semop. The recovery is `me` = RECOVERY; it is not killed here
 * (its own takes are made with undo). */

#define RECOVER_LOCALS \
  bit gate, haveM, refused, roomOwed, giveRoom, deadHolds; \
  byte p, h, s, survivors

/* An entering writer takes the turnstile before the room and keeps it until it is active. Only
 * the turnstile's holder can wait for the room, so an entering writer x holds the room it took
 * last only while it holds the turnstile and nobody is asleep on the room (GETNCNT 0). */
#define entering_holds_room(x) (lastPid[R] == x && sem[T] == 0 && lastPid[T] == x && roomSleepers == 0)

/* A first reader counted in that waits for the room: it holds the turnstile, and is the only
 * one counted in, since nobody can count in behind it. */
#define awaiting_asleep(x) (alive[x] && slotUsed[x] && roomStep[x] == AWAITING_ROOM && readLocks[x] == 1 && \
                            sem[T] == 0 && lastPid[T] == x && roomSleepers > 0)
#if NPEERS > 2
#define first_reader_asleep() (awaiting_asleep(1) || awaiting_asleep(2) || awaiting_asleep(3))
#else
#define first_reader_asleep() (awaiting_asleep(1) || awaiting_asleep(2))
#endif

inline give_back(x) {
  atomic { if :: sem[x] == 0 -> gave(x); if :: x == R -> roomWriter = 0 :: else fi :: else fi }
}

/* 1. A pending step: the slot's process died inside the critical section, so it holds the
 * counter mutex and the counter is as it left it. */
inline resolve_pending() {
  if
  :: pendingStep[p] == 1 || pendingStep[p] == 2 ->
     if
     :: readerCount == counterBefore[p] -> readLocks[p] = locksBefore[p]; roomStep[p] = 0 /* recover: the reader step was not made, its room step means nothing */
     :: pendingStep[p] == 1 && readerCount == counterBefore[p] + 1 -> readLocks[p] = locksBefore[p] + 1 /* recover: the reader was counted in */
     :: pendingStep[p] == 2 && readerCount + 1 == counterBefore[p] -> readLocks[p] = locksBefore[p] - 1 /* recover: the reader was counted out */
     :: else -> refused = 1 /* recover: readerCount is no state the step passes through */
     fi
  :: pendingStep[p] == 3 || pendingStep[p] == 4 ->
     if
     :: writerActive == counterBefore[p] -> writeLocks[p] = locksBefore[p]; roomStep[p] = 0 /* recover: the writer step was not made */
     :: pendingStep[p] == 3 && writerActive == 1 -> writeLocks[p] = 1 /* recover: the writer became active */
     :: pendingStep[p] == 4 && writerActive == 0 -> writeLocks[p] = 0 /* recover: the writer left */
     :: else -> refused = 1
     fi
  :: else
  fi;
  pendingStep[p] = 0; counterBefore[p] = 0; locksBefore[p] = 0
}

/* Steps 1 to 4 and 6 for the ended process p. */
inline recover_slot() {
  atomic {
#ifndef FAULT_PENDING_IGNORED
  resolve_pending();
#endif
  if
  :: !refused && readLocks[p] > 0 -> /* recover: count its read locks out of readerCount */
     if
     :: readerCount >= readLocks[p] ->
        atomic { assert(!alive[p] && counted[p] == readLocks[p]); readerCount = readerCount - readLocks[p]; counted[p] = 0; readLocks[p] = 0 }
     :: else -> refused = 1
     fi
  :: else
  fi;
  if
  :: !refused && writeLocks[p] && writerActive -> /* recover: its write lock: writerActive = 0 */
     writerActive = 0;
     give_back(R); /* recover: the room its write lock holds */
     writeLocks[p] = 0
  :: else
  fi;
  if
  :: roomStep[p] == OWES_ROOM -> roomOwed = 1 /* recover: the room it still owes */
  :: else
  fi;
#ifndef FAULT_TURNSTILE_KEPT
#ifdef FAULT_GIVE_UNTESTED
  atomic { if :: lastPid[T] == p -> gave(T) :: else fi }; /* recover: its turnstile, as GETPID shows it, not tested for 0 */
#else
  atomic { if :: sem[T] == 0 && lastPid[T] == p -> gave(T) :: else fi }; /* recover: its turnstile, as GETPID shows it */
#endif
#endif
  atomic { if :: sem[D] == 0 && lastPid[D] == p -> gave(D) :: else fi }; /* recover: its try gate, as GETPID shows it */
  if
  :: !refused -> atomic { slotUsed[p] = 0; roomStep[p] = 0; readLocks[p] = 0; writeLocks[p] = 0 } /* recover: the slot cleared */
  :: else
  fi
  }
}

/* 4 and 5. The room. Owed by a process that ended between its counter step and giving the room
 * back: given back while nobody shows a current hold of it (a reader counted in whose room step
 * is clear, a first reader not asleep on the room that took it last, an active writer, an entering
 * writer that took it last) and no live process still owes it. Held for readers that are gone (a dead first reader's take, or readers counted out):
 * given back only when readerCount is then 0, no writer is active and its last taker is dead
 * or has left. */
inline room_shown_held() {
  s = 1;
  do
  :: s <= NPEERS ->
     if
     :: slotUsed[s] && readLocks[s] > 0 && roomStep[s] == 0 -> giveRoom = 0
     :: alive[s] && slotUsed[s] && roomStep[s] == AWAITING_ROOM && lastPid[R] == s && !awaiting_asleep(s) -> giveRoom = 0 /* a first reader, not asleep on the room, that took it last */
     :: alive[s] && slotUsed[s] && roomStep[s] == WRITER_ENTERING && entering_holds_room(s) -> giveRoom = 0
     :: alive[s] && slotUsed[s] && roomStep[s] == WRITER_HAS_ROOM -> giveRoom = 0
#ifndef FAULT_OWED_ROOM_TAKEN
     /* The recovery looks again until a running process that owes the room has cleared its
      * room step, and leaves the room when it has not within its wait: both are this step,
      * taken at a later moment or at this one. */
     :: alive[s] && slotUsed[s] && roomStep[s] == OWES_ROOM -> giveRoom = 0
#endif
     :: else
     fi;
     s++
  :: else -> s = 0; break
  od;
  if :: writerActive -> giveRoom = 0 :: else fi
}

inline room_for_readers() {
  atomic {
    giveRoom = 0;
    if
    :: !refused && roomOwed && sem[R] == 0 -> giveRoom = 1; room_shown_held()
    :: !refused && !roomOwed && sem[R] == 0 && (readerCount == 0 || readerCount == 1 && first_reader_asleep()) ->
       giveRoom = 1;
       h = lastPid[R];
       if
       :: h >= 1 && h <= NPEERS && alive[h] ->
          /* A live process without a slot has left the region (every peer here has one). */
          /* A first reader asleep on the room does not hold it, whatever it took before. */
          giveRoom = !slotUsed[h] || awaiting_asleep(h) || readLocks[h] == 0 && !writeLocks[h] &&
                     (roomStep[h] == 0 || roomStep[h] == WRITER_ENTERING && !entering_holds_room(h))
       :: else
       fi;
       room_shown_held()
    :: else
    fi;
    h = 0
  }; /* recover: whether the room is owed, or held for readers that are gone */
  if
  :: giveRoom -> give_back(R) /* recover: the room given back */
  :: else
  fi;
  giveRoom = 0; roomOwed = 0
}

/* Nobody attached: no process is inside a lock call, so every hold and count is left over. */
inline put_to_rest() {
  atomic {
  atomic {
    assert(readersIn == 0 && writersIn == 0); /* nobody attached is inside */
    readerCount = 0; writerActive = 0;
    p = 1;
    do
    :: p <= NPEERS -> assert(!alive[p] || counted[p] == 0); counted[p] = 0; slotUsed[p] = 0; p++
    :: else -> break
    od;
    p = 0
  }; /* recover: readerCount and writerActive to 0, the slots cleared */
  s = 0;
  do
  :: s < L -> give_back(s); s++ /* recover: every hold given back */
  :: else -> s = 0; break
  od
  }
}

inline recover() {
  atomic { guard == 1 -> guard = 0 }; /* recover: the guard, with undo */
  atomic { if :: sem[L] > 0 -> took(L); gate = 1 :: sem[L] == 0 && dead(lastPid[L]) -> gate = 1 :: else fi }; /* recover: SEMA_LIB_MGR without waiting, or adopted from its dead holder */
  if
  :: gate && attached == 0 -> put_to_rest()
  :: else ->
     atomic { if :: sem[M] == 0 && dead(lastPid[M]) -> haveM = 1 :: else fi }; /* recover: SEMA_COUNTER_MUTEX adopted from its dead holder */
     if
     :: !haveM ->
        if
        :: take(M); haveM = 1 /* recover: SEMA_COUNTER_MUTEX taken, with undo */
        :: sem[M] == 0 /* recover: SEMA_COUNTER_MUTEX stayed held: nothing done */
        fi
     :: else
     fi;
     if
     :: haveM ->
        p = 1;
        do
#ifdef FAULT_LIVE_READER_COUNTED_OUT
        :: p <= NPEERS -> if :: slotUsed[p] && (!alive[p] || readLocks[p] > 0) -> recover_slot() :: else fi; p++
#else
        :: p <= NPEERS -> if :: slotUsed[p] && !alive[p] -> recover_slot() :: else fi; p++
#endif
        :: else -> p = 0; break
        od;
        room_for_readers();
        give(M); haveM = 0 /* recover: SEMA_COUNTER_MUTEX given back */
     :: else
     fi
  fi;
  if :: gate -> give(L); gate = 0 :: else fi; /* recover: SEMA_LIB_MGR given back */
  refused = 0;
  guard = 1 /* recover: the guard given back */
}

inline survivors_and_dead_holds() {
  d_step {
  survivors = 0; deadHolds = 0; p = 1;
  do
  :: p <= NPEERS ->
     if :: alive[p] && !done[p] -> survivors++ :: else fi;
     if :: !alive[p] && slotUsed[p] -> deadHolds = 1 :: else fi;
     p++
  :: else -> p = 0; break
  od;
  s = 0;
  do
  :: s <= L ->
     if :: s != R && sem[s] == 0 && dead(lastPid[s]) -> deadHolds = 1 :: else fi;
     s++
  :: else -> s = 0; break
  od
  }
}

#define at_rest() (sem[T] == 1 && sem[R] == 1 && sem[M] == 1 && sem[D] == 1 && sem[L] == 1 && \
                   (!segment || (readerCount == 0 && writerActive == 0)))
