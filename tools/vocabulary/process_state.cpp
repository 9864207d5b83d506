#include "vocabulary/process_state.hpp"

namespace zrqsm_tool {

const char* process_state_name(ProcessState state) {
  switch (state) {
    case ProcessState::running:
      return "running";
    case ProcessState::stopped:
      return "stopped";
    case ProcessState::dead:
      return "gone";
    case ProcessState::not_visible:
      return "not visible";
  }
  return "?";
}

}  // namespace zrqsm_tool
