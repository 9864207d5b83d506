/*
 * Compiles in the path that registration makes region keys from.
 */
#include "region/registration.hpp"

#ifndef ZRQSM_KEY_PATH
#error "ZRQSM_KEY_PATH must name the file the region keys are made from"
#endif

namespace zrqsm {

// Also printed in the log when make_key fails.
const char* key_path() { return ZRQSM_KEY_PATH; }

}  // namespace zrqsm
