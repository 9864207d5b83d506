// The tool's exit statuses, the same for every command.
#pragma once

namespace zrqsm_tool {

inline constexpr int kExitFine = 0;
inline constexpr int kExitAttention = 1;
inline constexpr int kExitUsage = 2;

}  // namespace zrqsm_tool
