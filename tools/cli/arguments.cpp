/*
 * Turns the command line into Arguments or a one-line error. The words are first split from the
 * `--` marker, then searched for help and version requests, which win over errors elsewhere on the
 * line. Otherwise the first word must name a command, and the kind of operands in its spec picks
 * the function that parses the rest.
 */
#include "cli/arguments.hpp"

#include "cli/commands.hpp"

#include <algorithm>
#include <string_view>

namespace zrqsm_tool {
namespace {

constexpr std::string_view kEndOfOptions = "--";

// A word as the command line gave it, and whether `--` came before it.
struct Word {
  // A view into argv's strings, which must outlive the word.
  std::string_view text;
  bool operand;
  // A lone "-" counts as an option too; after `--` nothing does.
  [[nodiscard]] bool option() const { return !operand && text.starts_with("-"); }
};

ParsedArguments refuse(std::string error) { return {std::nullopt, std::move(error)}; }

ParsedArguments unknown_option(std::string_view option) {
  return refuse("unknown option '" + std::string(option) + "' (see zrqsm --help)");
}

ParsedArguments unknown_region(std::string_view text) {
  return refuse("unknown region '" + std::string(text) +
                "': use 1, 2, 3, 20130810, 20160122 or 20191008");
}

ParsedArguments unknown_command(std::string_view text) {
  return refuse("unknown command '" + std::string(text) + "' (see zrqsm --help)");
}

// Needs arguments.command to be set. Commands that take regions share this function, so --dry-run
// and --reset are tied to their command by name and are unknown options elsewhere.
ParsedArguments parse_regions(Arguments arguments, const std::vector<Word>& words) {
  const bool recover = std::string_view(arguments.command->name) == "recover";
  const bool profile = std::string_view(arguments.command->name) == "profile";
  for (const Word& word : words) {
    if (word.option() && word.text == "--json") {
      arguments.json = true;
    } else if (word.option() && word.text == "--dry-run" && recover) {
      arguments.dryRun = true;
    } else if (word.option() && word.text == "--reset" && profile) {
      arguments.reset = true;
    } else if (word.option()) {
      return unknown_option(word.text);
    } else if (const auto region = region_named(word.text)) {
      // Compares ids rather than text, so a region named twice is listed once, at its first place:
      // `2 1 2` gives 2, then 1.
      const bool named = std::any_of(arguments.regions.begin(), arguments.regions.end(),
                                     [&](const Region& r) { return r.id == region->id; });
      if (!named) {
        arguments.regions.push_back(*region);
      }
    } else {
      return unknown_region(word.text);
    }
  }
  if (arguments.regions.empty()) {
    arguments.regions.assign(kRegions.begin(), kRegions.end());
  }
  return {arguments, {}};
}

ParsedArguments parse_one_region(Arguments arguments, const std::vector<Word>& words) {
  for (const Word& word : words) {
    if (word.option()) {
      return unknown_option(word.text);
    }
    // Comes before the lookup, so a second word is refused as one too many even if it repeats the
    // first or names no region.
    if (!arguments.regions.empty()) {
      return refuse(std::string(arguments.command->name) + " takes one region, not '" +
                    std::string(word.text) + "' as well");
    }
    const auto region = region_named(word.text);
    if (!region) {
      return unknown_region(word.text);
    }
    arguments.regions.push_back(*region);
  }
  if (arguments.regions.empty()) {
    arguments.regions.push_back(kRegions[0]);
  }
  return {arguments, {}};
}

// `help [COMMAND]`: the help asked for is that command's, or the general usage.
ParsedArguments parse_help_topic(const std::vector<Word>& words) {
  Arguments arguments;
  arguments.help = true;
  for (const Word& word : words) {
    if (word.option()) {
      return unknown_option(word.text);
    }
    if (arguments.command != nullptr) {
      return refuse("help takes one command, not '" + std::string(word.text) + "' as well");
    }
    arguments.command = command_named(word.text);
    // Checked at once, because a null command means "none named yet" to the next turn of the loop.
    if (arguments.command == nullptr) {
      return unknown_command(word.text);
    }
  }
  return {arguments, {}};
}

}  // namespace

ParsedArguments parse_arguments(int argc, const char* const* argv) {
  std::vector<Word> words;
  bool operands = false;
  // Skips the program name, so argc must be at least 1.
  for (std::string_view text : std::vector<std::string_view>(argv + 1, argv + argc)) {
    // Only the first `--` is dropped; a later one is an operand. In `status -- --json` the last
    // word is therefore looked up as a region and refused.
    if (!operands && text == kEndOfOptions) {
      operands = true;
    } else {
      words.push_back({text, operands});
    }
  }
  // Only the first word can be the command, and not if `--` came before it. Null is not refused
  // yet, so that an unknown command followed by --help still gets the general usage.
  const CommandSpec* command =
      words.empty() || words.front().operand ? nullptr : command_named(words.front().text);
  // --help and --version answer wherever they stand among the options; --help after a command
  // is that command's own.
  for (const Word& word : words) {
    // The first match in word order decides: `--version --help` answers with the version.
    if (word.option() && (word.text == "--help" || word.text == "-h")) {
      Arguments help;
      help.command = command;
      help.help = true;
      return {help, {}};
    }
    if (word.option() && word.text == "--version") {
      Arguments version;
      version.version = true;
      return {version, {}};
    }
  }
  if (words.empty()) {
    return refuse("no command given (see zrqsm --help)");
  }
  if (command == nullptr) {
    return words.front().option() ? unknown_option(words.front().text)
                                  : unknown_command(words.front().text);
  }
  // The parsers expect only the words after the command.
  words.erase(words.begin());
  Arguments arguments;
  arguments.command = command;
  switch (command->operands) {
    case Operands::regions:
      return parse_regions(arguments, words);
    case Operands::one_region:
      return parse_one_region(arguments, words);
    case Operands::one_command:
      return parse_help_topic(words);
  }
  return unknown_command(command->name);
}

}  // namespace zrqsm_tool
