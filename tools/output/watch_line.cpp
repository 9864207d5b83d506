/*
 * Turns one region's recovery result into a JSON object stamped with the time, and prints such
 * objects one to a line.
 */
#include "output/watch_line.hpp"

#include <cstdio>
#include <ctime>

namespace zrqsm_tool {

std::string utc_time(std::chrono::system_clock::time_point at) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const auto seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Written over strftime's closing NUL: 1500 ms splits into second 1 and ".500Z", and a remainder
  // of 75 is padded to ".075Z".
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(milliseconds % 1000));
  return text;
}

Json watch_json(const RegionRecovery& r, std::chrono::system_clock::time_point at) {
  Json object = Json::object();
  object["time"] = utc_time(at);
  object.update(recovery_json(r));
  return object;
}

void print_line(const Json& object) {
  // Indent -1 keeps the object on one line; bytes that are not UTF-8 are replaced, where the
  // default handler would throw.
  std::printf("%s\n", object.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

}  // namespace zrqsm_tool
