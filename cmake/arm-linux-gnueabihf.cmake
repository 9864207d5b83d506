# Cross build for 32-bit ARM, hard float (Debian armhf). Test programs run under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZRQSM_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZRQSM_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
