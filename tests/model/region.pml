/* One region as the lock paths see it: the five semaphores, the kernel's last pid of each, the
 * shared counters, and the steps of src/lock and src/region, one statement per semaphore
 * operation or shared store. Each step's comment names the function and step of the code; the
 * run script prints counterexamples by these comments.
 *
 * A model that includes this file defines NPEERS (peers have pids 1..NPEERS) and, where the
 * companion record is kept, COMPANION. Each peer runs with its own locals: me, grouped (the
 * default build, which tries the grouped semaphore calls; 0: the literal build) and the
 * scratch flags below. Seeded faults are switched on with -DFAULT_<name>.
 */

#define T 0 /* SEMA_NO_WAITING, the turnstile */
#define R 1 /* SEMA_NO_ACCESSING, the room */
#define M 2 /* SEMA_COUNTER_MUTEX */
#define D 3 /* SEMA_TRY_WR_LOCK */
#define L 4 /* SEMA_LIB_MGR */

#define PIDS (NPEERS + 2) /* 0: none, peers, the recovery */

byte sem[5];
byte lastPid[5]; /* GETPID: the last process whose semop on it succeeded */
byte readerCount;
bit writerActive;
bit segment;   /* the region segment exists */
byte roomSleepers; /* GETNCNT of the room: processes asleep in a take of it (kept where a
                   * recovery reads it) */
byte attached; /* its attach count */

/* What the properties are stated on; no step of the code reads these. */
byte readersIn;        /* readers between a successful lock and their unlock */
byte writersIn;
byte counted[PIDS];    /* readers each process has counted into readerCount and not out */
bit late[PIDS];        /* a reader that arrived while a writer waited holding the turnstile */
byte waitingWriter;    /* the writer that holds the turnstile and waits for the room */
byte roomWriter;       /* the writer that holds the room, where a recovery looks */
bit alive[PIDS];

#ifdef COMPANION
/* The companion record's slot of each peer (one handle per process). */
bit slotUsed[PIDS];
byte readLocks[PIDS];
bit writeLocks[PIDS];
byte pendingStep[PIDS]; /* 1 reader in, 2 reader out, 3 writer in, 4 writer out */
byte counterBefore[PIDS];
byte locksBefore[PIDS];
byte roomStep[PIDS];    /* 1 awaiting room, 2 owes room, 3 writer entering, 4 writer has room */
bit guard = 1;          /* companion semaphore 0, taken with undo */
#define ACCOUNT(x) x
/* The before-values mean something only while a step is pending. */
#define nothing_pending() atomic { pendingStep[me] = 0; counterBefore[me] = 0; locksBefore[me] = 0 }
#else
#define ACCOUNT(x)
#endif

#ifdef COMPANION
inline remove_companion() {
  i = 0;
  do
  :: i < PIDS -> slotUsed[i] = 0; i++
  :: else -> break
  od;
  i = 0
}
#endif

#define AWAITING_ROOM 1
#define OWES_ROOM 2
#define WRITER_ENTERING 3
#define WRITER_HAS_ROOM 4

/* The steps between taking the counter mutex and giving it back change only what nobody reads
 * without the mutex (the counters, the process's slot), so no other process can tell apart
 * the orders in which they interleave with its steps: they run as one atomic sequence. A kill
 * can still fall between any two of them: kill_point() is that choice, where a model kills. */
#ifndef kill_point
#define kill_point() skip
#endif

/* One semop of one step. Macros, not inlines, so that a trail names the line of the step. */
#define take(s) atomic { sem[s] > 0 -> sem[s]--; lastPid[s] = me }
#define give(s) atomic { sem[s]++; lastPid[s] = me; assert(sem[s] <= 1) }
#define took(s) sem[s]--; lastPid[s] = me
#define gave(s) sem[s]++; lastPid[s] = me; assert(sem[s] <= 1)

/* A take of the room that has to wait: asleep in the kernel's queue (counted by GETNCNT) until
 * the room is given, or until the wait gives up. */
#define sleep_for_room() atomic { sem[R] == 0 -> ACCOUNT(roomSleepers++; asleep = 1) }
#define wake_with_room() atomic { sem[R] > 0 -> took(R); ACCOUNT(roomSleepers--; asleep = 0) }
#define give_up_room() atomic { ACCOUNT(roomSleepers--; asleep = 0;) gaveUp = 1 }

/* Readers counted in must match who counted them: property 2. */
#define count_in() readerCount++; counted[me]++
#define count_out() assert(counted[me] > 0); readerCount--; counted[me]--

inline clear_late() {
  i = 0;
  do
  :: i < PIDS -> late[i] = 0; i++
  :: else -> break
  od;
  i = 0
}

/* The lock call returned kDone: the caller is inside. Properties 1 and 6. */
#define reader_inside() atomic { assert(writersIn == 0); assert(!late[me]); readersIn++; readsIn++ }
#define writer_inside() atomic { assert(writersIn == 0 && readersIn == 0); writersIn++; holdsWrite = 1 }

/* The end of a reader lock: the turnstile given back where the grouped call has not, and the
 * caller inside unless it gave up. */
#define reader_lock_returns() \
  atomic { \
    if :: !left -> gave(T) :: else fi; \
    if :: !gaveUp -> reader_inside() :: else fi; \
    first = 0; left = 0; gaveUp = 0; late[me] = 0 \
  }

/* reader_lock (lock_reader), untimed, or given up at the room when timed. */
inline reader_lock() {
  atomic {
    late[me] = (waitingWriter != 0); /* lock_reader: the call starts */
    if
    :: grouped && sem[T] > 0 && sem[M] > 0 -> took(T); took(M); entered = 1 /* pass_turnstile_to_mutex: done_in_one_call(take turnstile, take mutex) */
    :: else -> take(T) /* pass_turnstile_to_mutex: wait_until(SEMA_NO_WAITING) */
    fi
  };
  atomic {
    if :: !entered -> take(M) :: else fi; entered = 0; kill_point(); /* pass_turnstile_to_mutex: wait_until(SEMA_COUNTER_MUTEX) */
    ACCOUNT(counterBefore[me] = readerCount; locksBefore[me] = readLocks[me]; pendingStep[me] = 1; kill_point();) /* count_reader_in: pending reader in */
    first = (readerCount == 0); /* count_reader_in: before = area.readerCount */
    ACCOUNT(if :: first -> roomStep[me] = AWAITING_ROOM :: else fi; kill_point();) /* count_reader_in: a first reader awaits the room */
    count_in(); readerLocks++; kill_point(); /* count_reader_in: area.readerCount = now, ++handle.readerLocks */
    ACCOUNT(readLocks[me]++; kill_point();) /* count_reader_in: the slot's readLocks + 1 */
    ACCOUNT(nothing_pending(); kill_point();) /* count_reader_in: nothing pending */
    if
    :: grouped && first ->
#ifdef FAULT_ROOM_SKIPPED
       gave(M); gave(T); left = 1 /* lock_reader: done_in_one_call(give mutex, give turnstile), the room forgotten */
#else
       if :: sem[R] > 0 -> gave(M); took(R); gave(T); left = 1 :: else fi /* lock_reader: done_in_one_call(give mutex, take room, give turnstile) */
#endif
    :: grouped && !first -> gave(M); gave(T); left = 1 /* lock_reader: done_in_one_call(give mutex, give turnstile) */
    :: else
    fi;
    if
    :: !left -> gave(M) /* lock_reader: signal_semaphore(SEMA_COUNTER_MUTEX) */
    :: else
    fi
  };
  if
  :: !left && first ->
     if
     :: take(R) /* lock_reader: wait_until(SEMA_NO_ACCESSING) */
     :: sleep_for_room(); /* lock_reader: wait_until(SEMA_NO_ACCESSING) asleep */
        if
        :: wake_with_room() /* lock_reader: wait_until(SEMA_NO_ACCESSING) woken with the room */
#ifdef TIMED
        :: give_up_room() /* lock_reader: wait_until(SEMA_NO_ACCESSING) timed out */
#endif
        fi
     fi;
#ifdef TIMED
     if
     :: gaveUp ->
        take(M); /* count_first_reader_back_out: wait_uninterrupted(SEMA_COUNTER_MUTEX) */
        ACCOUNT(atomic { counterBefore[me] = readerCount; locksBefore[me] = readLocks[me]; pendingStep[me] = 2 }); /* count_first_reader_back_out: pending reader out */
        ACCOUNT(roomStep[me] = 0); /* count_first_reader_back_out: no room awaited */
        atomic { count_out(); readerLocks-- }; /* count_first_reader_back_out: --area.readerCount, --handle.readerLocks */
        ACCOUNT(readLocks[me]--); /* count_first_reader_back_out: the slot's readLocks - 1 */
        ACCOUNT(nothing_pending()); /* count_first_reader_back_out: nothing pending */
        give(M) /* count_first_reader_back_out: signal_semaphore(SEMA_COUNTER_MUTEX) */
     :: else
     fi;
#endif
     ACCOUNT(if :: !gaveUp -> roomStep[me] = 0 :: else fi;) /* lock_reader: the room is taken */
     reader_lock_returns() /* lock_reader: signal_semaphore(SEMA_NO_WAITING), returns kDone */
  :: atomic { left && first ACCOUNT(-> roomStep[me] = 0) }; /* lock_reader: the room is taken */
     reader_lock_returns() /* lock_reader: returns kDone */
  :: atomic { !first -> reader_lock_returns() } /* lock_reader: signal_semaphore(SEMA_NO_WAITING), returns kDone */
  fi
}

/* reader_unlock */
inline reader_unlock() {
  atomic {
    if :: readsIn > 0 -> readersIn--; readsIn-- :: else fi; /* reader_unlock: the caller leaves */
    take(M); /* reader_unlock: wait_uninterrupted(SEMA_COUNTER_MUTEX) */
#ifdef FAULT_STRAY_UNLOCK_COUNTS
    if
    :: readerCount > 0 -> ok = 1 /* reader_unlock: readerCount > 0, the handle's readerLocks not asked */
#else
    if
    :: readerCount > 0 && readerLocks > 0 -> ok = 1 /* reader_unlock: area.readerCount > 0 && handle->readerLocks > 0 */
#endif
    :: else
    fi;
    kill_point();
    ACCOUNT(if :: ok -> counterBefore[me] = readerCount; locksBefore[me] = readLocks[me]; pendingStep[me] = 2; kill_point() :: else fi;) /* reader_unlock: pending reader out */
    if :: ok -> last = (readerCount == 1) :: else fi; /* reader_unlock: the last reader out? */
    ACCOUNT(if :: last -> roomStep[me] = OWES_ROOM :: ok && !last -> roomStep[me] = 0 :: else fi; kill_point();) /* reader_unlock: the last reader owes the room */
    if :: ok -> count_out(); readerLocks--; kill_point() :: else fi; /* reader_unlock: readersLeft = --area.readerCount, --handle->readerLocks */
    ACCOUNT(if :: ok -> readLocks[me]--; kill_point() :: else fi;) /* reader_unlock: the slot's readLocks - 1 */
    ACCOUNT(nothing_pending(); kill_point();) /* reader_unlock: nothing pending */
    if
    :: grouped && last ->
       if :: sem[R] == 0 -> gave(M); lastPid[R] = me; gave(R); left = 1 :: else -> wouldWait = 1 fi /* reader_unlock: in_one_call(give mutex, zero test room, give room) */
    :: else
    fi;
    if
    :: !left -> gave(M) /* reader_unlock: signal_semaphore(SEMA_COUNTER_MUTEX) */
    :: else
    fi
  };
  if
  :: last && !left && !wouldWait && sem[R] == 0 -> give(R) /* reader_unlock: semaphore_value(SEMA_NO_ACCESSING) == 0, signal_semaphore */
  :: last && !left && !wouldWait && sem[R] != 0 /* reader_unlock: semaphore_value(SEMA_NO_ACCESSING) != 0 */
  :: else
  fi;
  atomic {
    ACCOUNT(if :: last -> roomStep[me] = 0 :: else fi;) /* reader_unlock: the room is given back */
    last = 0; left = 0; wouldWait = 0 /* ok: kDone, for the caller to read and clear */
  }
}

/* lock_for_writing, with what a try-lock still holds (holdsMutex, holdsTry). */
inline lock_for_writing() {
  ACCOUNT(roomStep[me] = WRITER_ENTERING;) /* lock_for_writing: a writer entering */
  atomic {
    if
    :: grouped && holdsMutex -> if :: sem[T] > 0 && sem[R] > 0 -> gave(M); took(T); took(R); took(M); entered = 1; ACCOUNT(roomWriter = me) :: else fi /* lock_for_writing: done_in_one_call(give mutex, take turnstile, room, mutex) */
    :: grouped && !holdsMutex -> if :: sem[T] > 0 && sem[R] > 0 && sem[M] > 0 -> took(T); took(R); took(M); entered = 1; ACCOUNT(roomWriter = me) :: else fi /* lock_for_writing: done_in_one_call(take turnstile, room, mutex) */
    :: else
    fi;
#ifndef FAULT_TRY_MUTEX_KEPT
    if
    :: !entered && holdsMutex -> gave(M) /* lock_for_writing: signal_semaphore(SEMA_COUNTER_MUTEX) before the waits */
    :: else
    fi;
#endif
    holdsMutex = 0
  };
  if
  :: !entered ->
     atomic { take(T); waitingWriter = me }; /* enter_step_by_step: wait_until(SEMA_NO_WAITING) */
#ifdef FAULT_TURNSTILE_OPEN
     give(T); /* enter_step_by_step: the turnstile handed on while it waits for the room */
#endif
     if
     :: atomic { take(R); ACCOUNT(roomWriter = me;) waitingWriter = 0; clear_late() }; /* enter_step_by_step: wait_until(SEMA_NO_ACCESSING) */
        ACCOUNT(roomStep[me] = WRITER_HAS_ROOM) /* enter_step_by_step: the writer has the room */
     :: sleep_for_room(); /* enter_step_by_step: wait_until(SEMA_NO_ACCESSING) asleep */
        if
        :: atomic { wake_with_room(); ACCOUNT(roomWriter = me;) waitingWriter = 0; clear_late() }; /* enter_step_by_step: wait_until(SEMA_NO_ACCESSING) woken with the room */
           ACCOUNT(roomStep[me] = WRITER_HAS_ROOM) /* enter_step_by_step: the writer has the room */
#ifdef TIMED
        :: timedWriter -> give_up_room() /* enter_step_by_step: wait_until(SEMA_NO_ACCESSING) timed out */
#endif
        fi
     fi;
#ifdef FAULT_TURNSTILE_OPEN
     if :: !gaveUp -> take(T) :: else fi; /* enter_step_by_step: the turnstile taken again */
#endif
     if
     :: atomic { !gaveUp -> take(M) } /* enter_step_by_step: wait_until(SEMA_COUNTER_MUTEX) */
#ifdef TIMED
     :: gaveUp -> atomic { waitingWriter = 0; clear_late() };
#ifndef FAULT_TURNSTILE_OPEN
        give(T); /* enter_step_by_step: signal_semaphore(SEMA_NO_WAITING) */
#endif
        ACCOUNT(roomStep[me] = 0) /* lock_for_writing: gave up, nothing entering */
#endif
     fi
  :: else
  fi;
  if
  :: atomic {
       !gaveUp -> ACCOUNT(counterBefore[me] = writerActive; locksBefore[me] = writeLocks[me]; pendingStep[me] = 3; kill_point();) /* lock_for_writing: pending writer in */
       ACCOUNT(roomStep[me] = 0; kill_point();) /* lock_for_writing: entered */
       writerActive = 1; kill_point(); /* lock_for_writing: area.writerActive = 1 */
       ACCOUNT(writeLocks[me] = 1; kill_point();) /* lock_for_writing: the slot's writeLocks = 1 */
       ACCOUNT(nothing_pending(); kill_point();) /* lock_for_writing: nothing pending */
       if
       :: grouped && holdsTry -> gave(M); gave(T); gave(D); holdsTry = 0; left = 1 /* lock_for_writing: done_in_one_call(give mutex, turnstile, try gate) */
       :: grouped && !holdsTry -> gave(M); gave(T); left = 1 /* lock_for_writing: done_in_one_call(give mutex, turnstile) */
       :: else -> gave(M) /* lock_for_writing: signal_semaphore(SEMA_COUNTER_MUTEX) */
       fi
     };
     atomic { if :: !left -> gave(T) :: else fi; entered = 0; left = 0 } /* lock_for_writing: signal_semaphore(SEMA_NO_WAITING) */
  :: else -> entered = 0
  fi
}

/* writer_lock and writer_lock_timed */
inline writer_lock() {
  lock_for_writing();
  atomic {
    if
    :: !gaveUp -> writer_inside() /* writer_lock: returns kDone */
    :: else
    fi;
    gaveUp = 0
  }
}

/* writer_try_lock */
inline writer_try_lock() {
  atomic { if :: sem[D] > 0 -> took(D); holdsTry = 1 :: else fi }; /* writer_try_lock: take_without_waiting(SEMA_TRY_WR_LOCK) */
  if
  :: atomic { holdsTry -> take(M) }; /* writer_try_lock: wait_uninterrupted(SEMA_COUNTER_MUTEX) */
     if
     :: atomic { writerActive != 0 && grouped -> /* writer_try_lock: area.writerActive != 0 */
          gave(M); gave(D); holdsTry = 0 } /* writer_try_lock: done_in_one_call(give mutex, give try gate), kTryRefused */
     :: atomic { writerActive != 0 && !grouped -> /* writer_try_lock: area.writerActive != 0 */
          gave(M) }; /* writer_try_lock: signal_semaphore(SEMA_COUNTER_MUTEX) */
        atomic { gave(D); holdsTry = 0 } /* writer_try_lock: signal_semaphore(SEMA_TRY_WR_LOCK), kTryRefused */
     :: atomic { writerActive == 0 -> holdsMutex = 1 }; /* writer_try_lock: area.writerActive == 0, on to the writer lock */
        lock_for_writing();
        atomic {
          if
          :: holdsTry -> gave(D); holdsTry = 0 /* writer_try_lock: signal_semaphore(SEMA_TRY_WR_LOCK) */
          :: else
          fi;
          writer_inside() /* writer_try_lock: returns kDone */
        }
     fi
  :: else /* writer_try_lock: returns kTryRefused */
  fi
}

/* writer_unlock, by the writer that holds the lock */
inline writer_unlock() {
  atomic {
    writersIn--; holdsWrite = 0; /* writer_unlock: the caller leaves */
    take(M); /* writer_unlock: wait_uninterrupted(SEMA_COUNTER_MUTEX) */
    if
    :: writerActive != 0 -> giveBack = 1 /* writer_unlock: giveRoomBack = area.writerActive != 0 */
    :: else
    fi;
    kill_point();
    ACCOUNT(if :: giveBack -> counterBefore[me] = writerActive; locksBefore[me] = writeLocks[me]; pendingStep[me] = 4; kill_point() :: else fi;) /* writer_unlock: pending writer out */
    ACCOUNT(if :: giveBack -> roomStep[me] = OWES_ROOM; kill_point() :: else fi;) /* writer_unlock: the writer owes the room */
    if :: giveBack -> writerActive = 0; kill_point() :: else fi; /* writer_unlock: area.writerActive = 0 */
    ACCOUNT(if :: giveBack -> writeLocks[me] = 0; kill_point() :: else fi;) /* writer_unlock: the slot's writeLocks = 0 */
    ACCOUNT(nothing_pending(); kill_point();) /* writer_unlock: nothing pending */
    if
    :: grouped && giveBack -> gave(M); gave(R); ACCOUNT(roomWriter = 0;) left = 1 /* writer_unlock: done_in_one_call(give mutex, give room) */
    :: else -> gave(M) /* writer_unlock: signal_semaphore(SEMA_COUNTER_MUTEX) */
    fi
  };
  if
  :: atomic { giveBack && !left -> gave(R) ACCOUNT(; roomWriter = 0) } /* writer_unlock: signal_semaphore(SEMA_NO_ACCESSING) */
  :: else
  fi;
  atomic {
    ACCOUNT(if :: giveBack -> roomStep[me] = 0 :: else fi;) /* writer_unlock: the room is given back */
    giveBack = 0; left = 0
  }
}

/* A registration that creates the segment: nobody else is attached, so nobody is inside a lock
 * call and whatever the set's lock semaphores hold was left by processes that ended. The
 * companion record that knew them went with the old segment, so the lock is put to rest here,
 * under the guard, which a recovery holds while it holds any of them. */
#ifdef FAULT_NEW_SEGMENT_KEEPS_HOLDS
#define lock_semaphores_to_rest() skip
#else
#define lock_semaphores_to_rest() sem[T] = 1; sem[R] = 1; sem[M] = 1; sem[D] = 1; roomWriter = 0
#endif

/* register_region (attach_region), the semaphore set already made */
inline register_region() {
  take(L); /* take_manager_of_opened_set: wait_uninterrupted(SEMA_LIB_MGR) */
  /* What attaching changes is read only under SEMA_LIB_MGR, and the slot only under the guard:
   * nobody else can tell these steps apart until the guard is given back. */
  atomic {
    if :: !segment -> segment = 1; readerCount = 0; writerActive = 0; created = 1 :: else fi; attached++; isAttached = 1; /* attach_region: find_or_create_segment, attach_segment, initialise_management_area */
#ifdef COMPANION
    kill_point();
    guard == 1 -> guard = 0; holdsGuard = 1; /* claim a slot: the guard, with undo */
    if :: created -> lock_semaphores_to_rest(); created = 0 :: else fi; kill_point(); /* a new segment: the lock's semaphores put to rest */
    slotUsed[me] = 1; readLocks[me] = 0; writeLocks[me] = 0; pendingStep[me] = 0; roomStep[me] = 0 /* claim a slot: pid, start time, zero counts */
#endif
  };
#ifdef COMPANION
  atomic { guard = 1; holdsGuard = 0 }; /* claim a slot: liveness taken with undo, the guard given back */
#endif
  give(L) /* attach_region: signal_semaphore(SEMA_LIB_MGR) */
}

/* unregister_region: its read locks given back through the reader unlock */
inline unregister_region() {
  take(L); /* unregister_region: wait_uninterrupted(SEMA_LIB_MGR) */
  do
  :: atomic {
       take(M); /* read_locks_held: wait_uninterrupted(SEMA_COUNTER_MUTEX) */
       held = readerLocks; kill_point(); /* read_locks_held: held = handle.readerLocks */
       gave(M) /* read_locks_held: signal_semaphore(SEMA_COUNTER_MUTEX) */
     };
     if
     :: held > 0 -> held = 0; reader_unlock(); /* release_read_locks: reader_unlock */
        if
        :: ok -> ok = 0
        :: else -> break /* release_read_locks: an unlock that counted nobody out ends it */
        fi
     :: else -> break
     fi
  od;
  held = 0;
#ifdef COMPANION
  atomic {
    guard == 1 -> guard = 0; holdsGuard = 1; kill_point(); /* free the slot: the guard, with undo */
    slotUsed[me] = 0; kill_point(); /* free the slot: pid = 0, liveness given back */
    guard = 1; holdsGuard = 0 /* free the slot: the guard given back */
  };
#endif
  atomic { attached--; isAttached = 0; if :: attached == 0 -> segment = 0; ACCOUNT(remove_companion()) :: else fi }; /* detach_and_remove_if_last, the companion removed with the segment */
  give(L) /* unregister_region: signal_semaphore(SEMA_LIB_MGR) */
}

/* The scratch locals every peer needs for the inlines above. */
#define PEER_LOCALS \
  bit entered, left, first, gaveUp, ok, last, wouldWait, giveBack; \
  bit holdsMutex, holdsTry, holdsWrite, holdsGuard, timedWriter, isAttached, asleep, created; \
  byte readerLocks, readsIn, held, i

/* A process that has ended keeps nothing: its locals are cleared, so that deaths that leave the
 * shared state alike are one state. */
#define forget_peer_locals() \
  entered = 0; left = 0; first = 0; gaveUp = 0; ok = 0; last = 0; wouldWait = 0; giveBack = 0; \
  holdsMutex = 0; holdsTry = 0; holdsWrite = 0; holdsGuard = 0; timedWriter = 0; isAttached = 0; \
  asleep = 0; created = 0; readerLocks = 0; readsIn = 0; held = 0; i = 0
