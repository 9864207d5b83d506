// Single facts read again from the live objects, for a recovery that re-checks what its plan
// rests on right before it acts.
#pragma once

#include <sys/types.h>

#include <string>

namespace zrqsm_tool {

// A semaphore's value and the last process that operated on it, each -1 if it cannot be read.
struct SemaphoreNow {
  int value;
  int lastPid;
};

SemaphoreNow semaphore_now(int semId, int semaphore);

// The segment's attach count, or the reason it cannot be read.
struct AttachmentsNow {
  bool read = false;
  unsigned long count = 0;
  std::string error;
};

AttachmentsNow attachments_now(int shmId);

}  // namespace zrqsm_tool
