// The command line: the option table, the parse step with its help, usage, version and
// error texts, and the run configuration it yields.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grammar.hpp"
#include "output.hpp"

namespace snapwalk {

struct ProgramIdentity {
  std::string_view name;
  std::string_view version;
  std::string_view about;
};

inline constexpr ProgramIdentity kProgram{"snapwalk", SNAPWALK_VERSION, "Recursively get images"};

/// The extensions used when the user names none.
inline constexpr std::array<std::string_view, 10> kDefaultExtensions = {
    "jpg", "jpeg", "png", "webp", "gif", "heic", "tiff", "dpx", "exr", "svg"};

/// The options, in declaration order. The grammar, the help screen, the usage lines and the
/// suggestions are all derived from this table.
inline constexpr std::array<OptionSpec, 6> kOptionTable = {{
    {"dohidden", 'a', "all", OptionKind::kSwitch, false, "",
     "Enable processing of hidden subfiles/directories of targets"},
    {"no-sort", 'n', "no-sort", OptionKind::kSwitch, false, "",
     "Disable sorting by last modified time"},
    {"null", '0', "null", OptionKind::kSwitch, false, "", "Use null as separator, not newline"},
    {"quote", '\0', "quote", OptionKind::kSwitch, false, "", "Escape paths"},
    {"extensions", 'e', "extensions", OptionKind::kValues, true, "EXT",
     "File extensions to filter for", kDefaultExtensions},
    {"targets", '\0', "", OptionKind::kPositional, true, "TARGET",
     "Target files and directories (recursive)\n  If none specified, current working "
     "directory is implied"},
}};

/// The name of the table's option `name`; a name the table lacks does not compile.
consteval std::string_view option_name(std::string_view name) {
  std::size_t i = 0;
  while (kOptionTable[i].name != name) ++i;  // past the end is not a constant expression
  return kOptionTable[i].name;
}

/// What a successful parse yields: for each argument name, whether it occurred and its
/// values (raw bytes) in command-line order.
class ParseResult {
 public:
  struct Record {
    std::string_view name;
    unsigned occurrences = 0;
    std::vector<std::string> values;
  };

  explicit ParseResult(std::vector<Record> records) : records_(std::move(records)) {}

  /// True when the argument occurred at least once.
  bool present(std::string_view name) const;
  /// All values of the argument in command-line order; empty when it never occurred.
  std::vector<std::string> values(std::string_view name) const;

 private:
  std::vector<Record> records_;
};

/// How the process ends when the parse does not hand a result to the driver.
struct ParseEnd {
  enum class Kind {
    kHelp,     // `text` goes to standard output, then "\n"; status 0 whatever happens
    kVersion,  // `text` goes to standard output, then "\n"; status 1 if `text` fails
    kError,    // `text` (with its final "\n") goes to standard error; status 1
  };
  Kind kind;
  std::string text;
};

using ParseOutcome = std::variant<ParseResult, ParseEnd>;

/// The parse step as a pure function: `args` are the process arguments (the first is the
/// invocation path), `colour` says whether error messages are coloured.
ParseOutcome parse_command_line(const ProgramIdentity& program, std::span<const OptionSpec> options,
                                std::span<const std::string_view> args, bool colour);

/// The command name shown in usage lines: the last component of the invocation path when
/// it is valid UTF-8, else the program name.
std::string command_name(const ProgramIdentity& program, std::span<const std::string_view> args);

/// Jaro-Winkler similarity of two strings of Unicode scalar values, as used for
/// suggestions (unlimited common prefix).
double jaro_winkler(std::u32string_view a, std::u32string_view b);

/// The message when the version line cannot be written: "error: broken pipe" and so on.
std::string version_failure_message(const OutputError& error, bool colour);

/// Whether command-line errors are coloured: standard error is a terminal and TERM is
/// not "dumb".
bool stderr_wants_colour();

/// Writes what `end` says to the standard streams and returns the exit status.
int finish_parse(const ParseEnd& end, bool colour);

/// The run configuration.
struct CLIArguments {
  bool dohidden = false;
  bool no_sort = false;
  bool null = false;
  bool quote = false;
  std::vector<std::string> extensions;  // empty: the defaults
  std::vector<std::string> targets;     // never empty: "." when the command line names none
};

/// Fills the run configuration from a parse result.
CLIArguments make_arguments(const ParseResult& result);

}  // namespace snapwalk
