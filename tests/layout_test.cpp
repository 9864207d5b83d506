// The shared layout as this build sees it; the same numbers must hold on 32- and 64-bit builds.
#include <zrq_shared_memory_interface.h>

#include <gtest/gtest.h>

#include <cstddef>

// C linkage keeps these names unmangled, so the linker can match them to functions compiled as C.
extern "C" std::size_t layout_c99_reader_infos_offset(void);
extern "C" std::size_t layout_c99_management_size(void);

TEST(SharedLayout, ManagementAreaHasTheSameSizeAndOffsetsOnEveryAbi) {
  EXPECT_EQ(sizeof(LIB_SHARED_MEM_IFACE_MANAGMENT), 1344U);
  EXPECT_EQ(offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, stats), 16U);
  EXPECT_EQ(offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, writerInfos), 64U);
  // With 64-byte records, offsets 64 to 320 have room for 4 writer records, and 320 to 1344 for 16
  // reader records.
  EXPECT_EQ(offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, readerInfos), 320U);
  EXPECT_EQ(sizeof(LIB_SHARED_MEM_IFACE_DEBUG_INFO), 64U);
  // A native pointer would take 8 bytes on a 64-bit build, so processes of different widths would
  // disagree on the record.
  EXPECT_EQ(sizeof(LIB_SHARED_MEM_IFACE_DEBUG_INFO::pCallerId), 4U);
}

TEST(SharedLayout, CompiledAsC99TheHeaderGivesTheSameLayout) {
  EXPECT_EQ(layout_c99_management_size(), sizeof(LIB_SHARED_MEM_IFACE_MANAGMENT));
  EXPECT_EQ(layout_c99_reader_infos_offset(),
            offsetof(LIB_SHARED_MEM_IFACE_MANAGMENT, readerInfos));
}
