// Registering and unregistering a region: the handle's life.
#pragma once

#include "ipc/layout.hpp"

#include <cstdint>

namespace zrqsm {

// Registrations this process has made (failed ones included) less its unregistrations; the error
// log is closed when it falls to 0.
extern std::int32_t g_registerCount;

// The file the region keys are made from: a build setting.
const char* key_path();

Handle* register_region(std::int32_t projId, std::uint32_t size);
void unregister_region(Handle* handle);

}  // namespace zrqsm
