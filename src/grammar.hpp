// The argument grammar: which declared argument each command-line word belongs to, or why
// the command line ends the run before it starts. It makes no message text; the parse step
// in cli.cpp renders what it finds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snapwalk {

enum class OptionKind { kSwitch, kValues, kPositional };

/// One declared argument. `name` is the key the parse result is asked about.
struct OptionSpec {
  std::string_view name;
  char short_letter;  // '\0' for none
  std::string_view long_name;
  OptionKind kind;
  bool multiple;
  std::string_view value_name;
  std::string_view help;
  std::span<const std::string_view> defaults = {};  // shown in the help as "(default: ...)"
};

/// A declared argument, or one of the two switches every command line has.
struct GrammarArg {
  enum class Builtin { kNone, kHelp, kVersion };
  OptionSpec def;
  Builtin builtin = Builtin::kNone;
};

/// The declared arguments, then help (-h, unless a declared argument has that letter) and
/// version (-V, likewise).
std::vector<GrammarArg> grammar_arguments(std::span<const OptionSpec> options);

/// Why the command line ends the run before it starts.
struct GrammarEnd {
  enum class Kind {
    kHelp,
    kVersion,
    kUnexpected,    // `token` names no argument
    kMissingValue,  // `argument` takes values and was given none
    kRepeated,      // `argument` is a switch and was given more than once
  };
  Kind kind;
  std::size_t argument = 0;  // in `grammar_arguments` order
  std::string token;         // kUnexpected: the word as text ("--bogus", "-x")
  std::string typed_long;    // kUnexpected in the long form: the name typed, as text
};

/// What the words gave one argument.
struct Occurrence {
  unsigned count = 0;
  std::vector<std::string> values;  // raw bytes, in command-line order
};

/// The arguments, what the words gave each (as far as they were read), and the ending, if
/// the command line has one.
struct GrammarOutcome {
  std::vector<GrammarArg> arguments;
  std::vector<Occurrence> occurrences;  // one per argument
  std::optional<GrammarEnd> end;
};

/// Reads `args` (the first is the invocation path) by the grammar of `options`.
GrammarOutcome read_command_line(std::span<const OptionSpec> options,
                                 std::span<const std::string_view> args);

}  // namespace snapwalk
