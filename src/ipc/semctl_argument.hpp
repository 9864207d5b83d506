// The fourth argument of semctl, which the caller defines (glibc passes it by value), and the
// commands that take it. The library's calls and the tests' semctl stand-ins share this one list:
// a stand-in that reads an argument a command has none for reads whatever is on the stack.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>

namespace zrqsm {

union SemctlArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
  seminfo* info;
};

constexpr bool semctl_takes_argument(int command) {
  switch (command) {
    case SETVAL:
    case GETALL:
    case SETALL:
    case IPC_STAT:
    case IPC_SET:
    case IPC_INFO:
    case SEM_INFO:
    case SEM_STAT:
    case SEM_STAT_ANY:
      return true;
    default:  // GETVAL, GETPID, GETNCNT, GETZCNT, IPC_RMID
      return false;
  }
}

}  // namespace zrqsm
