/* A minimal reader: registers region 1, prints the shared data as text under the read lock,
 * and unregisters. Run it while ./writer keeps the region registered. */
#define _POSIX_C_SOURCE 200809L

#include <zrq_shared_memory_interface.h>

#include <stdio.h>
#include <unistd.h>

#define DATA_SIZE 256

int main(void) {
  /* See writer.c: the library closes its log stream at the last unregistration. */
  g_LIB_SHARED_MEM_IFACE_LoggingFD = fdopen(dup(STDERR_FILENO), "w");

  /* Opening a region that exists asks for at most its size; the writer made it this big. */
  LIB_SHARED_MEM_IFACE_HANDLE* region =
      zrq_shared_memory_interface_register(LIB_SHARED_MEM_IFACE_REGION_1, DATA_SIZE);
  if (region == NULL) {
    fprintf(stderr, "reader: registration failed (see the error line above)\n");
    return 1;
  }

  static const char caller[] = "example-reader";
  int32_t rc = zrq_shared_memory_interface_reader_lock(region, caller);
  if (rc == ZRQSM_OK) {
    printf("%.*s\n", DATA_SIZE, (const char*)region->pData);
    rc = zrq_shared_memory_interface_reader_unlock(region, caller);
  } else {
    fprintf(stderr, "reader: the read lock failed with %d\n", (int)rc);
  }
  zrq_shared_memory_interface_unregister(region);
  return rc == ZRQSM_OK ? 0 : 1;
}
