// Learning that a process registers with a region or leaves it, without looking again and again:
// every registration, unregistration and recovery takes the guard of the library's record, so a
// wait for the guard to reach 0 ends at each of them. The wait changes no semaphore and attaches
// nothing; the removal of the record (the region's last unregistration) ends it too.
#pragma once

#include <atomic>
#include <memory>

namespace zrqsm_tool {

// A thread that adds 1 to the eventfd `wakeFd` each time the guard of the record set `recordSemId`
// has been taken and given back again, and once more when the set is removed or cannot be waited
// on; it then ends and sets `running` to false. The caller's signal mask is the thread's.
// Returns once the thread waits.
void wait_for_registrations(int recordSemId, int wakeFd,
                            std::shared_ptr<std::atomic<bool>> running);

}  // namespace zrqsm_tool
