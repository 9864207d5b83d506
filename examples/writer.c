/* A minimal writer: registers region 1, puts a message into the shared data under the write
 * lock, and stays registered until its standard input ends, so that readers find the message
 * (the last unregistration removes the segment and the data with it).
 *
 *   ./writer "some text" < /dev/tty
 */
#define _POSIX_C_SOURCE 200809L

#include <zrq_shared_memory_interface.h>

#include <stdio.h>
#include <unistd.h>

#define DATA_SIZE 256

int main(int argc, char** argv) {
  const char* message = argc > 1 ? argv[1] : "hello from the writer";

  /* The library closes its error log at the last unregistration, so it gets a stream of its own
   * on stderr rather than stderr itself. Left NULL, it would log to /dev/console. */
  g_LIB_SHARED_MEM_IFACE_LoggingFD = fdopen(dup(STDERR_FILENO), "w");

  LIB_SHARED_MEM_IFACE_HANDLE* region =
      zrq_shared_memory_interface_register(LIB_SHARED_MEM_IFACE_REGION_1, DATA_SIZE);
  if (region == NULL) {
    fprintf(stderr, "writer: registration failed (see the error line above)\n");
    return 1;
  }

  /* The caller name must live as long as the process: the trace keeps its address. */
  static const char caller[] = "example-writer";
  if (zrq_shared_memory_interface_writer_lock(region, caller) != ZRQSM_OK) {
    fprintf(stderr, "writer: the write lock failed\n");
    zrq_shared_memory_interface_unregister(region);
    return 1;
  }
  snprintf((char*)region->pData, DATA_SIZE, "%s", message);
  zrq_shared_memory_interface_writer_unlock(region, caller);

  printf("written\n");
  fflush(stdout);
  while (getchar() != EOF) {
  }
  zrq_shared_memory_interface_unregister(region);
  return 0;
}
