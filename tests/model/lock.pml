/* The lock alone: peers of both builds (grouped and literal semaphore calls) on one region, each
 * taking and giving read and write locks in any order, registering and unregistering; nobody
 * dies. Checked: exclusion, readerCount, no semaphore above 1, no deadlock, the turnstile's
 * promise to a waiting writer. */

#ifndef NPEERS
#define NPEERS 3
#endif

#include "region.pml"

proctype Peer(byte me; bit grouped) {
  PEER_LOCALS;
  register_region();
end_idle:
  do
  :: readsIn == 0 && !holdsWrite -> reader_lock() /* a program calls the reader lock */
  :: readsIn > 0 -> reader_unlock(); ok = 0 /* a program calls the reader unlock */
  :: readsIn == 0 && !holdsWrite -> reader_unlock(); ok = 0 /* a stray reader unlock */
  :: readsIn == 0 && !holdsWrite ->
#ifdef TIMED
     if :: timedWriter = 1 :: skip fi; /* the writer lock, timed or not */
#endif
     writer_lock(); timedWriter = 0 /* a program calls the writer lock */
  :: readsIn == 0 && !holdsWrite -> writer_try_lock() /* a program calls the writer try-lock */
  :: holdsWrite -> writer_unlock() /* a program calls the writer unlock */
  :: !holdsWrite -> unregister_region(); register_region() /* a program leaves and comes back */
  od
}

init {
  byte p = 1;
  atomic {
    sem[T] = 1; sem[R] = 1; sem[M] = 1; sem[D] = 1; sem[L] = 1;
    do
    :: p <= NPEERS ->
       if
       :: run Peer(p, 1) /* the default build */
       :: run Peer(p, 0) /* the literal build */
       fi;
       p++
    :: else -> break
    od
  }
}
