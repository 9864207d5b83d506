/* Processes that die beside live ones, and `zrqsm recover` beside them. Peers of both builds
 * register, make a few lock calls and unregister; any peer may be killed (SIGKILL) before any
 * step, KILLS times in all. A recovery runs at any moment, RUNS times, and again whenever every
 * process that is left waits (an operator who finds the region stuck). Checked besides what
 * lock.pml checks: a recovery counts out exactly the dead processes' read locks, never a live
 * reader's; while nobody dead holds anything, live processes never all wait; after the survivors
 * have left, a recovery leaves the region at rest. */

#ifndef NPEERS
#define NPEERS 2
#endif
#ifndef KILLS
#define KILLS 1
#endif
#ifndef RUNS
#define RUNS 1
#endif
#ifndef CALLS
#define CALLS 2
#endif
/* The peer that makes one lock call more than the others, if any. */
#ifndef LONGER_PEER
#define LONGER_PEER 0
#endif
#define COMPANION
/* SIGKILL between two steps that run without other processes in between; the kill takes effect
 * before the next step. */
#define kill_point() if :: kills < KILLS -> kills++; killed[me] = 1 :: skip fi

#include "region.pml"

#define RECOVERY (NPEERS + 1)

bit killed[PIDS]; /* SIGKILL sent */
bit done[PIDS];   /* the peer has unregistered and ended */
byte kills;

/* The kernel's part of a death: the attachment goes, the guard's undo is applied. Semaphores of
 * the region, taken without undo, stay as the process left them. */
inline die() {
  atomic {
    alive[me] = 0;
    readersIn = readersIn - readsIn; readsIn = 0;
    writersIn = writersIn - holdsWrite; holdsWrite = 0;
    if :: isAttached -> attached--; isAttached = 0 :: else fi;
    if :: holdsGuard -> guard = 1; holdsGuard = 0 :: else fi;
    roomSleepers = roomSleepers - asleep; asleep = 0;
    if :: waitingWriter == me -> waitingWriter = 0; clear_late() :: else fi;
    late[me] = 0;
    forget_peer_locals(); calls = 0
  }
}

proctype Peer(byte me; bit grouped) {
  PEER_LOCALS;
  byte calls;
  {
    register_region();
    do
    :: calls < CALLS + (me == LONGER_PEER) -> calls++;
       if
       :: reader_lock(); reader_unlock(); ok = 0 /* a program reads */
       :: reader_lock(); break /* a program unregisters holding its read lock */
       :: writer_lock(); /* a program writes */
          if :: holdsWrite -> writer_unlock() :: else fi
       :: writer_try_lock(); /* a program tries to write */
          if :: holdsWrite -> writer_unlock() :: else fi
       fi
    :: else -> break
    od;
    unregister_region();
    done[me] = 1
  } unless { killed[me] -> die() }
}

/* Sends SIGKILL to any peer at any moment: before any step of it. */
proctype Killer() {
end_idle:
  do
  :: atomic { kills < KILLS && alive[1] && !done[1] -> killed[1] = 1; kills++ }
  :: atomic { kills < KILLS && alive[2] && !done[2] -> killed[2] = 1; kills++ }
#if NPEERS > 2
  :: atomic { kills < KILLS && alive[3] && !done[3] -> killed[3] = 1; kills++ }
#endif
  od
}

#define dead(p) (p != 0 && p <= NPEERS && !alive[p])

#include "recover.pml"

/* What changes whenever a waiting process gets what it waits for. */
#define snapshot() (sem[T] + 2 * sem[R] + 4 * sem[M] + 8 * sem[D] + 16 * sem[L] + 32 * readerCount + \
                    256 * writerActive + 512 * roomSleepers + 4096 * survivors)

/* zrqsm recover, at any moment and whenever every process that is left waits. */
proctype Operator() {
  byte me = RECOVERY;
  RECOVER_LOCALS;
  byte runs;
  int stuckAfterRecovery = -1;
  do
  :: runs < RUNS -> runs++; recover() /* zrqsm recover, beside running processes */
  :: timeout ->
     survivors_and_dead_holds();
     if
     :: survivors > 0 ->
        assert(snapshot() != stuckAfterRecovery); /* a recovery on a stuck region lets the survivors go on */
        atomic { recover(); survivors_and_dead_holds(); assert(!deadHolds); stuckAfterRecovery = snapshot() } /* zrqsm recover on a stuck region gives back everything dead */
     :: else ->
        atomic { recover(); assert(at_rest()) }; /* zrqsm recover once the survivors have left */
        break
     fi
  od
}

init {
  byte p = 1;
  atomic {
    sem[T] = 1; sem[R] = 1; sem[M] = 1; sem[D] = 1; sem[L] = 1;
    do
    :: p <= NPEERS ->
       alive[p] = 1;
       run Peer(p, p % 2) /* odd pids: the default build; even: the literal build */
       p++
    :: else -> break
    od;
    run Killer();
    run Operator()
  }
}
