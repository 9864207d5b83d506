/*
 * Keeps one constant row per command and builds the help texts by walking those rows, so a new row
 * shows up in the usage, the exit status list and the name lookup without further code.
 * command_named hands out a pointer into the table, of the type that Arguments::command holds;
 * print_help reads that member and picks between usage_text and help_text. Both put their text
 * together from usage_line and exit_lines and differ in how they indent. Nothing here changes
 * while the program runs, so the functions may be called in any order.
 */
#include "cli/commands.hpp"

#include "cli/profile_command.hpp"
#include "cli/recover_command.hpp"
#include "cli/status_command.hpp"
#include "cli/top_command.hpp"
#include "cli/watch_command.hpp"
#include "demo/demo.hpp"

#include <cstdio>

namespace zrqsm_tool {
namespace {

// Adapts run_demo, which takes a single region, to the signature of CommandSpec::run. front()
// needs a non-empty list, so a region, even the default one, must have been filled in before this
// runs.
int run_demo_command(const Arguments& arguments) { return run_demo(arguments.regions.front()); }

// Shared by all the rows, so that the wording for this status cannot drift apart between commands.
constexpr ExitMeaning kBadArguments{kExitUsage, "bad arguments"};

// The order of the rows is the order of the usage text. The 7 must match the rows: one row more
// fails to compile, while one fewer leaves a zeroed row whose null name usage_line and
// command_named cannot take. A command with two exit statuses fills its third place with {-1,
// nullptr}. Descriptions are printed as they stand, so each line brings its own newline, and
// wrapped text its own indent of 11 spaces.
constexpr std::array<CommandSpec, 7> kCommands = {{
    {"status",
     "[--json] [REGION...]",
     "Shows who waits for or holds which lock of each region, and a verdict.",
     "  status   For each REGION (default: all three): whether its semaphore set and segment\n"
     "           exist, the library's full dump, each semaphore's value, waiting processes and\n"
     "           last operating pid (and whether that process still runs), the segment's size,\n"
     "           attach count, creator and last attaching pid, the three callers that held the\n"
     "           lock longest in all by the lock profile, and a verdict: absent, ok, busy\n"
     "           (a lock is held by a running process), stuck (a semaphore stays taken, e.g.\n"
     "           its holder died) or broken (the lock no longer keeps readers and writers\n"
     "           apart, or the region could not be read).\n"
     "           It opens only objects that exist, attaches the segment read-only and takes no\n"
     "           lock semaphore (SEMA_LIB_MGR only briefly, without waiting and with undo), so it\n"
     "           is safe on a live system, also while a region is locked.\n"
     "  --json   The same facts as one JSON object.\n",
     Operands::regions,
     {{{kExitFine, "every region asked for is absent, ok or busy"},
       {kExitAttention, "a region is stuck, broken or could not be read"},
       kBadArguments}},
     run_status},
    {"recover",
     "[--dry-run] [--json] [REGION...]",
     "Gives back what processes that no longer run hold, so that waiting processes go on.",
     "  recover  For each REGION (default: all three): gives back what processes that no longer\n"
     "           run hold (a semaphore, the write lock, a count), in the lock's own order, so\n"
     "           that waiting processes go on; a region no process is attached to any more is\n"
     "           put back to rest. Data and statistics stay. It refuses, and changes nothing,\n"
     "           where a holder may still be alive or the state cannot be told apart.\n"
     "  --dry-run  Print the steps recover would make, and change nothing.\n"
     "  --json   The same as one JSON object.\n",
     Operands::regions,
     {{{kExitFine, "every region is at rest, in use by running processes or recovered"},
       {kExitAttention, "something was refused or not done"},
       kBadArguments}},
     run_recover},
    {"watch",
     "[--json] [REGION...]",
     "Stays running and gives back what a process held the moment it dies.",
     "  watch    For each REGION (default: all three): learns from the kernel of the end of\n"
     "           every process registered with it, and gives back what that process held as\n"
     "           recover would, so that waiting processes go on with nobody running a\n"
     "           command; at start, what dead processes already hold. Recoveries are printed\n"
     "           as recover prints them; where recover would refuse, it changes nothing and\n"
     "           says so once. Between looks it holds no lock and no attachment. SIGTERM or\n"
     "           SIGINT ends it, SIGHUP looks at the regions again (docs/watch.md).\n"
     "  --json   One JSON object per line: recover's for the region, with its \"time\".\n",
     Operands::regions,
     {{{kExitFine, "ended by SIGTERM or SIGINT"},
       {kExitAttention, "no region asked for can be watched (it cannot be read or recovered)"},
       kBadArguments}},
     run_watch},
    {"profile",
     "[--json] [--reset] [REGION...]",
     "Shows who waited for each region's lock and who held it, how long.",
     "  profile  For each REGION (default: all three): per caller name and role, the locks\n"
     "           taken, the time from each call to holding (wait) and from holding to the\n"
     "           unlock (hold) as total, p50, p99 and max, and the refused try-locks and\n"
     "           timed-out locks, by total hold time, since the region was made or the\n"
     "           profile reset. p50 and p99 are within a factor of two (log2 histograms).\n"
     "           Numbers that do not agree are shown as read and marked (torn).\n"
     "  --reset  Once shown, set the numbers back to 0.\n"
     "  --json   The same as one JSON object.\n",
     Operands::regions,
     {{{kExitFine, "every profile asked for was shown (or there was none)"},
       {kExitAttention, "a profile could not be read or reset, or is not the library's"},
       kBadArguments}},
     run_profile},
    {"top",
     "[REGION]",
     "Shows a region's lock in the terminal, redrawn each second, until q.",
     "  top      For REGION (default 1), redrawn each second: how many readers and whether a\n"
     "           writer hold the lock, how many processes wait on each semaphore, and per\n"
     "           caller and role the locks per second since the last screen and the lock\n"
     "           profile's hold and wait. q (or Ctrl-C) quits.\n",
     Operands::one_region,
     {{{kExitFine, "the view was quit"}, kBadArguments, {-1, nullptr}}},
     run_top},
    {"demo",
     "[REGION]",
     "Shares a region between a writer and three readers, then dumps it.",
     "  demo     Registers REGION (default 1), creating it if need be; a writer and three\n"
     "           readers share it for about two seconds; then prints the full dump. Do not\n"
     "           run it on a region that programs use.\n",
     Operands::one_region,
     {{{kExitFine, "every process of the demo did its part"},
       {kExitAttention, "the demo failed"},
       kBadArguments}},
     run_demo_command},
    {"help",
     "[COMMAND]",
     "Prints the usage, or one command's own help.",
     "  help     Prints this text, or COMMAND's own help with its exit statuses, as\n"
     "           zrqsm COMMAND --help does.\n",
     Operands::one_command,
     {{{kExitFine, "the help was printed"}, kBadArguments, {-1, nullptr}}},
     print_help},
}};

// Ends in a newline of its own, so the "\n" that follows it in both help texts makes a blank line.
constexpr const char* kRegionsLine =
    "REGION is 1, 2 or 3, or the region's id: 20130810, 20160122 or 20191008.\n";

// lead is the label or blanks of the same width, seven characters, so that the commands line up
// under each other. With "Usage: " the status row gives "Usage: zrqsm status [--json]
// [REGION...]".
std::string usage_line(const CommandSpec& command, const char* lead) {
  // Starting from a std::string makes each + join text; two plain char pointers cannot be added.
  return std::string(lead) + "zrqsm " + command.name + " " + command.synopsis + "\n";
}

// One line per status, in the column after the command's name where one is given.
std::string exit_lines(const CommandSpec& command, const std::string& lead) {
  std::string text;
  for (const ExitMeaning& exit : command.exits) {
    // The null meaning, not the -1, marks an unused place.
    if (exit.meaning == nullptr) {
      continue;
    }
    // Only the first line printed carries lead; later ones get as many spaces, so the numbers stay
    // in one column. Testing text instead of a loop index keeps this right even if the first entry
    // is skipped.
    text += (text.empty() ? lead : std::string(lead.size(), ' ')) + std::to_string(exit.status) +
            "  " + exit.meaning + "\n";
  }
  return text;
}

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const CommandSpec> commands() { return kCommands; }

// Matches the whole name, case included: "stat" or "Status" finds nothing. The result points into
// kCommands and must not be freed; nullptr means that no command has this name.
const CommandSpec* command_named(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

// Walks the table three times, because the usage lines, the descriptions and the exit statuses
// each form a section over all commands.
std::string usage_text() {
  std::string text;
  for (const CommandSpec& command : kCommands) {
    // text is empty only at the first row, which therefore gets the label.
    text += usage_line(command, text.empty() ? "Usage: " : "       ");
  }
  text +=
      "       zrqsm --help | --version\n"
      "\n"
      "Shows which process waits for or holds which lock of a shared memory region.\n"
      "\n";
  for (const CommandSpec& command : kCommands) {
    text += command.description;
  }
  text += std::string("\n") + kRegionsLine + "\nExit status:\n";
  for (const CommandSpec& command : kCommands) {
    std::string lead = std::string("  ") + command.name;
    // Pads to the column where the descriptions start: "  status" has 8 characters and gets 3
    // blanks. resize also cuts, so a name of 9 characters would touch the number and a longer one
    // would lose its end.
    lead.resize(11, ' ');
    text += exit_lines(command, lead);
  }
  return text;
}

// Also the run function of the help row, so it has that signature and returns an exit status.
int print_help(const Arguments& arguments) {
  const std::string text =
      arguments.command == nullptr ? usage_text() : help_text(*arguments.command);
  // fputs takes the text as it is; as a printf format, a % in a description would be read as a
  // conversion.
  std::fputs(text.c_str(), stdout);
  return kExitFine;
}

// The exit statuses are indented by two spaces and carry no command name, since all of them belong
// to the one command.
std::string help_text(const CommandSpec& command) {
  std::string text =
      usage_line(command, "Usage: ") + "\n" + command.summary + "\n\n" + command.description + "\n";
  // A command that takes a command name has no REGION on its usage line, so there is nothing to
  // explain.
  if (command.operands != Operands::one_command) {
    text += std::string(kRegionsLine) + "\n";
  }
  return text + "Exit status:\n" + exit_lines(command, "  ");
}

}  // namespace zrqsm_tool
