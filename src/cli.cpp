/*
 * Turns the grammar's reading of the command line into either a result to run with or a text to
 * end with, and writes that text out. parse_command_line runs the grammar first; where that
 * reports an end, a short-lived Messages renders the help screen, version line or error from the
 * same argument list, and otherwise the arguments seen become the records of a ParseResult.
 * finish_parse then prints an end and gives the exit status, while make_arguments turns a result
 * into the run configuration. Rendering itself writes nothing, so the texts can be checked without
 * a terminal; colour is decided beforehand by stderr_wants_colour and passed in.
 */
#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "text.hpp"

namespace snapwalk {

namespace {

constexpr std::size_t kHelpWidth = 120;

// The form that help, usage and error texts share: "--null" for a switch, "--extensions <EXT>..."
// for an option with several values, "<TARGET>..." for a positional. The help columns are measured
// on it, so a change here moves them too.
std::string display_form(const OptionSpec& def) {
  std::string out;
  if (def.kind != OptionKind::kPositional) {
    out += "--";
    out += def.long_name;
    if (def.kind == OptionKind::kSwitch) return out;
    out += ' ';
  }
  out += '<';
  out += def.value_name;
  out += '>';
  if (def.multiple) out += "...";
  return out;
}

// Display width of an ASCII text; line breaks count nothing.
std::size_t text_width(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c != '\n'; }));
}

// Gives at least one piece, an empty one for an empty text, and a last empty piece after a final
// line break. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Greedy wrapping at spaces; a line that fits is kept as it is, leading spaces included.
std::vector<std::string> wrap_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  for (const std::string_view line : split_lines(text)) {
    // Kept whole, so the two spaces that indent the second line of the targets' help survive.
    if (line.size() <= width) {
      out.emplace_back(line);
      continue;
    }
    std::string current;
    std::size_t pos = 0;
    // The bound is inclusive so that the last word, which ends at line.size() and not at a space,
    // is handled before `pos` steps past the end.
    while (pos <= line.size()) {
      std::size_t space = line.find(' ', pos);
      if (space == std::string_view::npos) space = line.size();
      const std::string_view word = line.substr(pos, space - pos);
      // In a line that does get wrapped, leading spaces vanish here: each yields an empty word and
      // `current` stays empty. A word longer than `width` is not broken but gets a line to itself.
      if (current.empty()) {
        current = word;
      } else if (current.size() + 1 + word.size() <= width) {
        current += ' ';
        current += word;
      } else {
        out.push_back(std::move(current));
        current = word;
      }
      pos = space + 1;
    }
    out.push_back(std::move(current));
  }
  return out;
}

// `longest` is the widest display form in the entry's section, so that the help texts line up. It
// must be no shorter than this entry's own form, or the padding below would wrap round to a huge
// count.
std::string help_entry(const OptionSpec& def, std::size_t longest) {
  const bool positional = def.kind == OptionKind::kPositional;
  const std::string form = display_form(def);
  std::string out = "    ";
  if (!positional) {
    if (def.short_letter != '\0') {
      out += '-';
      out += def.short_letter;
      out += ", ";
    } else {
      // Fills the place of "-e, ", so that long names line up whether or not there is a short
      // letter.
      out += "    ";
    }
  }
  out += form;
  out.append(longest + 4 - form.size(), ' ');

  std::string help(def.help);
  if (!def.defaults.empty()) {
    // Two pieces: the optimiser stores short literals as immediates, and " (defaul" as
    // one 8-byte piece ends in the next instruction's byte, which lintian reads as a
    // misspelt word; "default:" is a piece of its own.
    help += " (";
    help += "default:";
    for (const std::string_view value : def.defaults) {
      help += ' ';
      help += value;
    }
    help += ')';
  }
  // The columns before an option's help: 4 of margin, 4 for the short letter, the form, and 4 of
  // gap. With "--extensions <EXT>..." as the longest form, 21 wide, that is 33; its help with the
  // defaults takes 84 more, and 117 stays below 120, so it is not wrapped.
  const std::size_t reserve = longest + 12;
  std::vector<std::string> lines;
  // The width is summed over all lines of the help, so a text of several lines may go to
  // wrap_lines although each line fits; such lines come back unchanged.
  if (reserve + text_width(help) >= kHelpWidth) {
    lines = wrap_lines(help, kHelpWidth - reserve);
  } else {
    for (const std::string_view line : split_lines(help)) lines.emplace_back(line);
  }
  // Continuation lines start under the first one. A positional has no short-letter column, hence 4
  // less than for an option.
  const std::size_t indent = positional ? longest + 8 : longest + 12;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
      out.append(indent, ' ');
    }
    out += lines[i];
  }
  return out;
}

// Orders by the table's internal name, not by what is shown: "--all" is sorted as "dohidden".
bool name_less(const GrammarArg* a, const GrammarArg* b) {
  return a->def.name < b->def.name;
}

std::string paint(std::string_view text, std::string_view sgr, bool colour) {
  if (!colour) return std::string(text);
  std::string out = "\x1b[";
  out += sgr;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

constexpr std::string_view kRedBold = "1;31";
constexpr std::string_view kYellow = "33";
constexpr std::string_view kGreen = "32";

double jaro(std::u32string_view a, std::u32string_view b) {
  if (a == b) return 1.0;
  // Two different single characters are settled here because their window would be 1 / 2 - 1 = -1.
  // From here on the longer string has at least 2 characters, so the window is 0 or more.
  if (a.empty() || b.empty() || (a.size() == 1 && b.size() == 1)) return 0.0;
  const auto la = static_cast<long>(a.size());
  const auto lb = static_cast<long>(b.size());
  const long window = std::max(la, lb) / 2 - 1;
  std::vector<bool> matched(b.size(), false);
  double m = 0;
  double t = 0;
  long previous = 0;
  for (long i = 0; i < la; ++i) {
    const long lo = std::max(0L, i - window);
    const long hi = std::min(i + window, lb - 1);
    for (long j = lo; j <= hi; ++j) {
      const auto uj = static_cast<std::size_t>(j);
      // Each character of `b` can be matched once, so a repeated letter in `a` needs its own
      // partner in `b`.
      if (!matched[uj] && a[static_cast<std::size_t>(i)] == b[uj]) {
        matched[uj] = true;
        m += 1;
        // A match lying before the previous one in `b` counts as one whole transposition. For
        // "qoute" against "quote" the window is 1, all 5 letters match and the "u" steps back
        // once, which gives (4/5 + 1 + 1) / 3, about 0.933.
        if (j < previous) t += 1;
        previous = j;
        break;
      }
    }
  }
  if (m == 0) return 0.0;
  return ((m - t) / m + m / static_cast<double>(lb) + m / static_cast<double>(la)) / 3.0;
}

// Renders what the grammar found: the help screen, the version line, and the errors with
// their usage lines and suggestions.
// The long option whose name is likeliest meant where `name` was typed, if any is like
// enough: switches first, then options.
std::optional<std::size_t> suggest(const std::vector<GrammarArg>& arguments,
                                   std::string_view name) {
  // Holds indices into `arguments`, which is also what is returned. Positionals have no name to
  // type and are left out.
  std::vector<std::size_t> candidates;
  for (const OptionKind kind : {OptionKind::kSwitch, OptionKind::kValues}) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i].def.kind == kind && !arguments[i].def.long_name.empty()) {
        candidates.push_back(i);
      }
    }
  }
  const std::u32string typed = decode_utf8(name);
  std::optional<std::size_t> best;
  double best_score = 0.8;
  for (const std::size_t i : candidates) {
    const std::u32string candidate = decode_utf8(arguments[i].def.long_name);
    const double score = jaro_winkler(typed, candidate);
    // Strictly greater: a score of exactly 0.8 suggests nothing, and of two equal scores the
    // earlier candidate wins, so a switch goes before an option.
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  return best;
}

// Keeps references to the program identity and the grammar's outcome, so it must not outlive
// either. For errors, control runs from `render` through `unexpected` or `about_argument` to
// `error`, which adds the usage line.
class Messages {
 public:
  Messages(const ProgramIdentity& program, std::span<const std::string_view> args,
           const GrammarOutcome& grammar, bool colour)
      : program_(program),
        grammar_(grammar),
        colour_(colour),
        command_(command_name(program, args)) {}

  ParseEnd render(const GrammarEnd& end) const {
    switch (end.kind) {
      case GrammarEnd::Kind::kHelp:
        return ParseEnd{ParseEnd::Kind::kHelp, help_screen()};
      case GrammarEnd::Kind::kVersion:
        return ParseEnd{ParseEnd::Kind::kVersion,
                        display_name() + " " + std::string(program_.version)};
      case GrammarEnd::Kind::kUnexpected:
        // Only an end that carries a typed long name gets a suggestion; any other unexpected token
        // is reported without one.
        return unexpected(end.token, end.typed_long.empty() ? std::nullopt
                                                            : suggest(arguments(), end.typed_long));
      case GrammarEnd::Kind::kMissingValue:
        return about_argument(end.argument, "' requires a value but none was supplied");
      case GrammarEnd::Kind::kRepeated:
        return about_argument(end.argument,
                              "' was provided more than once, but cannot be used multiple times");
    }
    return ParseEnd{ParseEnd::Kind::kError, {}};
  }

 private:
  const std::vector<GrammarArg>& arguments() const { return grammar_.arguments; }

  std::string help_screen() const;
  std::string help_usage() const;
  std::string error_usage(std::optional<std::size_t> extra) const;
  std::string display_name() const;
  ParseEnd error(std::string body, std::optional<std::size_t> extra) const;
  ParseEnd unexpected(std::string_view token_text, std::optional<std::size_t> suggestion) const;
  ParseEnd about_argument(std::size_t index, std::string_view what) const;

  const ProgramIdentity& program_;
  const GrammarOutcome& grammar_;
  bool colour_;
  std::string command_;
};

// A command name without a space gives way to the program's own name, so a renamed binary still
// shows that name in its help title and version line, while usage lines show the name it was
// called by. With spaces, "my walk" becomes "my-walk".
std::string Messages::display_name() const {
  if (command_.find(' ') == std::string::npos) return std::string(program_.name);
  std::string name = command_;
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// For the program's table this gives "[FLAGS] [OPTIONS] [--] [TARGET]..." after the command name.
// The "--" appears only where an option with several values and a positional are both there.
std::string Messages::help_usage() const {
  std::string out = command_;
  bool has_switch = false;  // of the table's own: help and version do not count
  bool has_option = false;
  bool has_multi_option = false;
  bool has_positional = false;
  for (const GrammarArg& a : arguments()) {
    switch (a.def.kind) {
      case OptionKind::kSwitch:
        has_switch = has_switch || a.builtin == GrammarArg::Builtin::kNone;
        break;
      case OptionKind::kValues:
        has_option = true;
        has_multi_option = has_multi_option || a.def.multiple;
        break;
      case OptionKind::kPositional:
        has_positional = true;
        break;
    }
  }
  if (has_switch) out += " [FLAGS]";
  if (has_option) out += " [OPTIONS]";
  if (has_multi_option && has_positional) out += " [--]";
  for (const GrammarArg& a : arguments()) {
    if (a.def.kind != OptionKind::kPositional) continue;
    out += " [";
    out += a.def.value_name;
    out += ']';
    if (a.def.multiple) out += "...";
  }
  return out;
}

std::string Messages::help_screen() const {
  std::vector<const GrammarArg*> flags;
  std::vector<const GrammarArg*> options;
  std::vector<const GrammarArg*> positionals;
  for (const GrammarArg& a : arguments()) {
    switch (a.def.kind) {
      case OptionKind::kSwitch:
        flags.push_back(&a);
        break;
      case OptionKind::kValues:
        options.push_back(&a);
        break;
      case OptionKind::kPositional:
        positionals.push_back(&a);
        break;
    }
  }
  // Positionals are not sorted: their declared order is their order on the command line.
  std::sort(flags.begin(), flags.end(), name_less);
  std::sort(options.begin(), options.end(), name_less);

  const auto section = [](std::string_view title, const std::vector<const GrammarArg*>& entries) {
    std::size_t longest = 2;
    for (const GrammarArg* a : entries) longest = std::max(longest, display_form(a->def).size());
    std::string out(title);
    out += ":\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += '\n';
      out += help_entry(entries[i]->def, longest);
    }
    return out;
  };

  std::string out = display_name();
  out += ' ';
  out += program_.version;
  out += '\n';
  out += program_.about;
  out += "\n\nUSAGE:\n    ";
  out += help_usage();
  out += "\n\n";
  bool first = true;
  for (const auto& [title, entries] :
       {std::pair<std::string_view, const std::vector<const GrammarArg*>&>{"FLAGS", flags},
        {"OPTIONS", options},
        {"ARGS", positionals}}) {
    if (entries.empty()) continue;
    if (!first) out += "\n\n";
    out += section(title, entries);
    first = false;
  }
  // Ends without a line break; finish_parse adds it.
  return out;
}

// Narrows the usage line to the options already given plus `extra`, the suggested one. With
// extensions given and "--qoute" typed, it reads "--extensions <EXT>... --quote" after the command
// name. With nothing to show it falls back to the general usage.
std::string Messages::error_usage(std::optional<std::size_t> extra) const {
  std::vector<const GrammarArg*> shown;
  for (std::size_t i = 0; i < arguments().size(); ++i) {
    if (arguments()[i].def.kind == OptionKind::kPositional) continue;
    // `occurrences` runs parallel to `arguments`: the same index means the same argument.
    if (grammar_.occurrences[i].count > 0 || (extra && *extra == i))
      shown.push_back(&arguments()[i]);
  }
  if (shown.empty()) return help_usage();
  std::sort(shown.begin(), shown.end(), name_less);
  std::string out = command_;
  for (const GrammarArg* a : shown) {
    out += ' ';
    out += display_form(a->def);
  }
  return out;
}

// `body` must bring its own leading space, since "error:" is painted without one.
ParseEnd Messages::error(std::string body, std::optional<std::size_t> extra) const {
  std::string out = paint("error:", kRedBold, colour_);
  out += body;
  out += "\n\nUSAGE:\n    ";
  out += error_usage(extra);
  out += "\n\nFor more information try ";
  out += paint("--help", kGreen, colour_);
  out += '\n';
  return ParseEnd{ParseEnd::Kind::kError, std::move(out)};
}

ParseEnd Messages::unexpected(std::string_view token_text,
                              std::optional<std::size_t> suggestion) const {
  std::string body = " Found argument '";
  body += paint(token_text, kYellow, colour_);
  body += "' which wasn't expected, or isn't valid in this context";
  if (suggestion) {
    body += "\n\tDid you mean ";
    body += paint("--", kGreen, colour_);
    body += paint(arguments()[*suggestion].def.long_name, kGreen, colour_);
    body += '?';
  }
  return error(std::move(body), suggestion);
}

// `what` has to begin with the quote mark that closes the argument's name, as both texts in
// `render` do.
ParseEnd Messages::about_argument(std::size_t index, std::string_view what) const {
  std::string body = " The argument '";
  body += paint(display_form(arguments()[index].def), kYellow, colour_);
  body += what;
  return error(std::move(body), std::nullopt);
}

}  // namespace

bool ParseResult::present(std::string_view name) const {
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.name == name && r.occurrences > 0; });
}

// Returns a copy, and does not look at the occurrence count: a record kept for its values alone
// yields them here although `present` says false.
std::vector<std::string> ParseResult::values(std::string_view name) const {
  for (const Record& r : records_) {
    if (r.name == name) return r.values;
  }
  return {};
}

std::string command_name(const ProgramIdentity& program, std::span<const std::string_view> args) {
  if (args.empty()) return std::string(program.name);
  // The last component, ignoring empty and "." components; a path ending in ".." has none.
  std::string_view last;
  std::string_view path = args[0];
  std::size_t start = 0;
  // Inclusive, so that an empty path still gets one pass and then falls back to the program name.
  // "/usr/bin/snapwalk/." gives "snapwalk", while "bin/.." gives the program name.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") last = component;
    start = slash + 1;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return std::string(program.name);
  return std::string(last);
}

double jaro_winkler(std::u32string_view a, std::u32string_view b) {
  const double j = jaro(a, b);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  // Each leading character in common closes a tenth of the gap to 1. "qoute" against "quote"
  // shares one, so 0.933 rises to 0.94, enough for a suggestion.
  const double score = j + static_cast<double>(prefix) * 0.1 * (1.0 - j);
  // The prefix has no upper limit, so beyond ten characters the bonus overshoots: a similarity of
  // 0.95 with 12 in common would come to 1.01.
  return score >= 1.0 ? 1.0 : score;
}

ParseOutcome parse_command_line(const ProgramIdentity& program, std::span<const OptionSpec> options,
                                std::span<const std::string_view> args, bool colour) {
  GrammarOutcome grammar = read_command_line(options, args);
  // An end wins over whatever was read before it. The messages still need the occurrence counts,
  // so they are rendered before anything is moved out of `grammar`.
  if (grammar.end) return Messages(program, args, grammar, colour).render(*grammar.end);
  std::vector<ParseResult::Record> result;
  for (std::size_t i = 0; i < grammar.arguments.size(); ++i) {
    Occurrence& seen = grammar.occurrences[i];
    // An argument with values but no occurrence is kept, so that its values can still be asked
    // for.
    if (seen.count == 0 && seen.values.empty()) continue;
    result.push_back(
        ParseResult::Record{grammar.arguments[i].def.name, seen.count, std::move(seen.values)});
  }
  return ParseResult(std::move(result));
}

std::string version_failure_message(const OutputError& error, bool colour) {
  std::string out = paint("error:", kRedBold, colour);
  out += ' ';
  out += error_kind_description(error);
  out += '\n';
  return out;
}

bool stderr_wants_colour() {
  // Asks about descriptor 2 because errors go there; help and version texts are never painted.
  if (isatty(2) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as able to show colour; only "dumb" rules it out.
  return term == nullptr || std::string_view(term) != "dumb";
}

int finish_parse(const ParseEnd& end, bool colour) {
  switch (end.kind) {
    case ParseEnd::Kind::kHelp:
      write_all_fd(1, end.text + "\n");
      return 0;
    case ParseEnd::Kind::kVersion:
      // The text and its line break are separate writes, and only the first decides the status: a
      // failure on the line break alone still returns 0.
      if (const std::optional<OutputError> error = write_all_fd(1, end.text)) {
        write_all_fd(2, version_failure_message(*error, colour));
        return 1;
      }
      write_all_fd(1, "\n");
      return 0;
    case ParseEnd::Kind::kError:
      write_all_fd(2, end.text);
      return 1;
  }
  return 1;
}

// Looks arguments up by their internal names, so "--all" sets `dohidden`. Since option_name runs
// at compile time, renaming a table entry without changing this function breaks the build and does
// not silently leave a field unset.
CLIArguments make_arguments(const ParseResult& result) {
  CLIArguments args;
  args.dohidden = result.present(option_name("dohidden"));
  args.no_sort = result.present(option_name("no-sort"));
  args.null = result.present(option_name("null"));
  args.quote = result.present(option_name("quote"));
  args.extensions = result.values(option_name("extensions"));
  args.targets = result.values(option_name("targets"));
  if (args.targets.empty()) args.targets.emplace_back(".");
  return args;
}

}  // namespace snapwalk
