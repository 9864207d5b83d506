// Text from the shared area, made safe for a terminal: any local user can write caller names.
#pragma once

#include <string>
#include <string_view>

namespace zrqsm_tool {

// `text` with every byte that is not printable ASCII, and the backslash, written as an escape
// (\n, \t, \r, \\, else \xHH), so that a name can neither start a line of its own nor send
// terminal controls.
std::string shown(std::string_view text);

}  // namespace zrqsm_tool
