// A finding in words for people: the verdict's facts, with every caller name from the shared
// area escaped for a terminal.
#pragma once

#include "judge/finding.hpp"

#include <string>

namespace zrqsm_tool {

std::string finding_text(const Finding& finding);

// Permission bits as ls and ipcs show them, e.g. "0666".
std::string mode_text(unsigned mode);

}  // namespace zrqsm_tool
