# Cross build for 64-bit ARM (Debian arm64). Test programs run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZRQSM_CROSS_TRIPLET aarch64-linux-gnu)
set(ZRQSM_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
