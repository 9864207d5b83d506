/* The public header compiled as C99: the records have the shared layout from C too. The checks
   hold at compile time, so building this file is the test. */
#include <zrq_shared_memory_interface.h>

#include <stddef.h>

#define LAYOUT_CHECK(name, cond) typedef char layout_check_##name[(cond) ? 1 : -1]

LAYOUT_CHECK(stats_size, sizeof(LIB_SHARED_MEM_IFACE_STATS) == 48);
LAYOUT_CHECK(stats_reader_unexpected, offsetof(LIB_SHARED_MEM_IFACE_STATS, readerUnexpected) == 40);
LAYOUT_CHECK(stats_writer_try_busy, offsetof(LIB_SHARED_MEM_IFACE_STATS, writerTryBusy) == 24);
LAYOUT_CHECK(record_size, sizeof(LIB_SHARED_MEM_IFACE_DEBUG_INFO) == 64);
LAYOUT_CHECK(record_semas, offsetof(LIB_SHARED_MEM_IFACE_DEBUG_INFO, semas) == 20);
LAYOUT_CHECK(record_name, offsetof(LIB_SHARED_MEM_IFACE_DEBUG_INFO, callerName) == 24);
LAYOUT_CHECK(area_size, sizeof(LIB_SHARED_MEM_IFACE_MANAGMENT) == 1344);
LAYOUT_CHECK(area_user_count, offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, userCount) == 8);
LAYOUT_CHECK(area_stats, offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, stats) == 16);
LAYOUT_CHECK(area_writer_infos, offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, writerInfos) == 64);
LAYOUT_CHECK(area_reader_infos, offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, readerInfos) == 320);
