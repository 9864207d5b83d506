// The names under which the C library exports the System V calls a test interposes, for
// dlsym(RTLD_NEXT, ...). With 64-bit time_t on a 32-bit target (_TIME_BITS=64) glibc's headers
// send semctl and semtimedop to their time64 entry points: an interposer defined as `semctl` is
// then itself named __semctl64, and the call it passes on must reach that one too, since the
// 32-bit-time semctl lays out struct semid_ds differently.
#pragma once

#include <sys/sem.h>

namespace zrqsm_test {

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
inline constexpr const char* kSemctlEntryPoint = "__semctl64";
inline constexpr const char* kSemtimedopEntryPoint = "__semtimedop64";
#else
inline constexpr const char* kSemctlEntryPoint = "semctl";
inline constexpr const char* kSemtimedopEntryPoint = "semtimedop";
#endif

}  // namespace zrqsm_test
