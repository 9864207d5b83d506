/* The shortest use of a region: register region 1, write a message under the write lock, read
 * it back under the read lock, and unregister (the last one out removes the segment). */
#define _POSIX_C_SOURCE 200809L

#include <zrq_shared_memory_interface.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kCaller[] = "example-hello"; /* the trace keeps its address: it must stay */

int main(void) {
  /* A stream of its own: the last unregistration closes it. Left NULL, it is /dev/console. */
  g_LIB_SHARED_MEM_IFACE_LoggingFD = fdopen(dup(STDERR_FILENO), "w");
  LIB_SHARED_MEM_IFACE_HANDLE* region =
      zrq_shared_memory_interface_register(LIB_SHARED_MEM_IFACE_REGION_1, 256);
  if (region == NULL) {
    return 1; /* the reason is in the error log */
  }
  if (zrq_shared_memory_interface_writer_lock(region, kCaller) == ZRQSM_OK) {
    memcpy(region->pData, "hello", 6); /* region->size bytes at pData are shared */
    zrq_shared_memory_interface_writer_unlock(region, kCaller);
  }
  if (zrq_shared_memory_interface_reader_lock(region, kCaller) == ZRQSM_OK) {
    printf("%.255s\n", (const char*)region->pData);
    zrq_shared_memory_interface_reader_unlock(region, kCaller);
  }
  zrq_shared_memory_interface_unregister(region);
  return 0;
}
