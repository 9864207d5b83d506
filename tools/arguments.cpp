/*
 * Turns the words after the program name into either a filled Arguments or a one-line error, and
 * holds the help text. parse_arguments looks for help and version requests first, then takes the
 * first word as the command and hands the rest to parse_regions or parse_demo. Both look regions
 * up through region_named and stop at the first word they can't accept, so a result carries one
 * error at most. Nothing is printed here and no state is kept between calls.
 */
#include "arguments.hpp"

#include <algorithm>
#include <string_view>

namespace zrqsm_tool {
namespace {

// The region numbers and ids are spelled out here and again in unknown_region, while region_named
// reads them from kRegions, so a change to that table needs both texts changed too.
constexpr const char* kUsage =
    "Usage: zrqsm status [--json] [REGION...]\n"
    "       zrqsm recover [--dry-run] [--json] [REGION...]\n"
    "       zrqsm demo [REGION]\n"
    "       zrqsm --help | --version\n"
    "\n"
    "Shows which process waits for or holds which lock of a shared memory region.\n"
    "\n"
    "  status   For each REGION (default: all three): whether its semaphore set and segment\n"
    "           exist, the library's full dump, each semaphore's value, waiting processes and\n"
    "           last operating pid (and whether that process still runs), the segment's size,\n"
    "           attach count, creator and last attaching pid, and a verdict: absent, ok, busy\n"
    "           (a lock is held by a running process), stuck (a semaphore stays taken, e.g.\n"
    "           its holder died) or broken (the lock no longer keeps readers and writers\n"
    "           apart, or the region could not be read).\n"
    "           It opens only objects that exist, attaches the segment read-only and takes no\n"
    "           lock semaphore (SEMA_LIB_MGR only briefly, without waiting and with undo), so it\n"
    "           is safe on a live system, also while a region is locked.\n"
    "  --json   The same facts as one JSON object.\n"
    "  recover  For each REGION (default: all three): gives back what processes that no longer\n"
    "           run hold (a semaphore, the write lock, a count), in the lock's own order, so\n"
    "           that waiting processes go on; a region no process is attached to any more is\n"
    "           put back to rest. Data and statistics stay. It refuses, and changes nothing,\n"
    "           where a holder may still be alive or the state cannot be told apart.\n"
    "  --dry-run  Print the steps recover would make, and change nothing.\n"
    "  demo     Registers REGION (default 1), creating it if need be; a writer and three\n"
    "           readers share it for about two seconds; then prints the full dump. Do not\n"
    "           run it on a region that programs use.\n"
    "\n"
    "REGION is 1, 2 or 3, or the region's id: 20130810, 20160122 or 20191008.\n"
    "\n"
    "Exit status: 0 every region asked for is absent, ok or busy; 1 a region is stuck,\n"
    "broken or could not be read (demo: the demo failed); 2 bad arguments.\n"
    "recover: 0 every region is at rest, in use by running processes or recovered; 1\n"
    "something was refused or not done; 2 bad arguments.\n";

// Compares text with the decimal form of each number and id, so the match is exact: "2" finds a
// region, "02" or "+2" does not.
std::optional<Region> region_named(std::string_view text) {
  for (const Region& region : kRegions) {
    if (text == std::to_string(region.number) || text == std::to_string(region.id)) {
      return region;
    }
  }
  return std::nullopt;
}

// Leaves arguments empty, which is how a caller tells a refusal from a result.
ParsedArguments refuse(std::string error) { return {std::nullopt, std::move(error)}; }

ParsedArguments unknown_option(std::string_view option) {
  return refuse("unknown option '" + std::string(option) + "' (see zrqsm --help)");
}

ParsedArguments unknown_region(std::string_view text) {
  return refuse("unknown region '" + std::string(text) +
                "': use 1, 2, 3, 20130810, 20160122 or 20191008");
}

// Options and regions may come in any order after the command: "recover 2 --json 2" gives one
// region with json set.
ParsedArguments parse_regions(Command command, const std::vector<std::string_view>& words) {
  Arguments arguments;
  arguments.command = command;
  for (std::string_view word : words) {
    if (word == "--json") {
      arguments.json = true;
    } else if (word == "--dry-run" && command == Command::Recover) {
      arguments.dryRun = true;
    } else if (word.starts_with("-")) {
      // Also reached by --dry-run after status, since the branch above takes it for recover only.
      return unknown_option(word);
    } else if (const auto region = region_named(word)) {
      // Compares ids because one region can be named by its number and again by its id; the first
      // mention fixes its place in the list.
      const bool named = std::any_of(arguments.regions.begin(), arguments.regions.end(),
                                     [&](const Region& r) { return r.id == region->id; });
      if (!named) {
        arguments.regions.push_back(*region);
      }
    } else {
      return unknown_region(word);
    }
  }
  // Options alone don't count as a choice, so "status --json" still covers every region.
  if (arguments.regions.empty()) {
    arguments.regions.assign(kRegions.begin(), kRegions.end());
  }
  return {arguments, {}};
}

ParsedArguments parse_demo(const std::vector<std::string_view>& words) {
  Arguments arguments;
  arguments.command = Command::Demo;
  for (std::string_view word : words) {
    if (word.starts_with("-")) {
      return unknown_option(word);
    }
    // Tested before the lookup, so even a repeat such as "demo 1 1" is refused, not merged as in
    // parse_regions.
    if (!arguments.regions.empty()) {
      return refuse("demo takes one region, not '" + std::string(word) + "' as well");
    }
    const auto region = region_named(word);
    if (!region) {
      return unknown_region(word);
    }
    arguments.regions.push_back(*region);
  }
  if (arguments.regions.empty()) {
    arguments.regions.push_back(kRegions[0]);
  }
  return {arguments, {}};
}

}  // namespace

// Needs argc of at least 1, because the range starts after the program name.
ParsedArguments parse_arguments(int argc, const char* const* argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  // --help and --version answer wherever they stand.
  for (std::string_view word : words) {
    if (word == "--help" || word == "-h") {
      // The braces fill Arguments by position (command, regions, json, dryRun), so reordering its
      // fields would change the meaning here.
      return {Arguments{Command::Help, {}, false, false}, {}};
    }
    if (word == "--version") {
      return {Arguments{Command::Version, {}, false, false}, {}};
    }
  }
  if (words.empty()) {
    return refuse("no command given (see zrqsm --help)");
  }
  // The view points at the characters in argv, not into the vector, so it stays valid after the
  // erase below.
  const std::string_view command = words.front();
  words.erase(words.begin());
  if (command == "status") {
    return parse_regions(Command::Status, words);
  }
  if (command == "recover") {
    return parse_regions(Command::Recover, words);
  }
  if (command == "demo") {
    return parse_demo(words);
  }
  // Options must follow the command: "--json status" ends here as an unknown option.
  if (command.starts_with("-")) {
    return unknown_option(command);
  }
  return refuse("unknown command '" + std::string(command) + "' (see zrqsm --help)");
}

const char* usage_text() { return kUsage; }

}  // namespace zrqsm_tool
