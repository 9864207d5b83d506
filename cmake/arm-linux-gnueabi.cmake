# Cross build for 32-bit ARM, soft float (Debian armel: ARMv5-class userlands). Test programs run
# under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZRQSM_CROSS_TRIPLET arm-linux-gnueabi)
set(ZRQSM_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
