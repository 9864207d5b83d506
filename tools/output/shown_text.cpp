/*
 * Builds an escaped copy byte by byte; escaping the backslash too keeps a name's own "\n"
 * characters distinct from a real line break.
 */
#include "output/shown_text.hpp"

#include <cstdio>

namespace zrqsm_tool {

std::string shown(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so byte 0xe9 becomes \xe9, not a sign-extended number cut short.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      result += "\\n";
    } else if (byte == '\t') {
      result += "\\t";
    } else if (byte == '\r') {
      result += "\\r";
    } else if (byte == '\\') {
      result += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      result += escape;
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace zrqsm_tool
