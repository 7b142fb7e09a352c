// The parse step as a pure function: command line in, parse result or ending out.
#include <gtest/gtest.h>

#include <cerrno>

#include "cli.hpp"
#include "entry_rules.hpp"

namespace snapwalk {
namespace {

// Checks command-line handling at two levels, comparing each outcome with text written out in the
// tests. One level renders the raw grammar outcome as a compact string, so a table row can show
// how the words were assigned or why reading ended. The other runs the whole parse and compares
// the finished help, version and error texts, with and without colour. Further tests cover the
// suggestion score, the name taken from the first argument, and the configuration made from a
// successful parse. Inputs are passed as string views, so the helpers have to keep the strings
// behind them alive.
ParseOutcome parse(std::vector<std::string> words, bool colour = false,
                   std::string argv0 = "snapwalk") {
  std::vector<std::string_view> args = {argv0};
  // Static because a returned result may still be used after this function ends. When keep grows
  // it moves the inner vectors, and their strings stay at the same addresses, so views handed out
  // by earlier calls remain valid. argv0 has no such protection: its view ends with the call.
  static std::vector<std::vector<std::string>> keep;  // views must outlive the call
  keep.push_back(std::move(words));
  for (const std::string& w : keep.back()) args.push_back(w);
  return parse_command_line(kProgram, kOptionTable, args, colour);
}

// The values between brackets, separated by ","; a "," or "\\" inside a value is escaped
// with "\\", so two lists print alike only when they are equal.
std::string join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    for (const char c : v[i]) {
      // The backslash is escaped as well as the comma, otherwise an escaped comma and a real
      // backslash before a separator would look the same. The value a\,b comes out as a\\\,b: two
      // backslashes for the one, then an escaped comma.
      if (c == ',' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "]";
}

// What the grammar makes of the words, compactly: the switches, extensions and targets it
// found, or the ending with the word or argument it concerns.
std::string read(std::vector<std::string> words) {
  // The views point into the by-value parameter, which is enough here because the result is turned
  // into a string before returning.
  std::vector<std::string_view> args = {"snapwalk"};
  for (const std::string& w : words) args.push_back(w);
  const GrammarOutcome g = read_command_line(kOptionTable, args);
  if (g.end) {
    // Computed before the switch, so g.end->argument has to be a usable index for every kind of
    // ending, including those that never print it.
    const std::string argument = "--" + std::string(g.arguments[g.end->argument].def.long_name);
    switch (g.end->kind) {
      case GrammarEnd::Kind::kHelp:
        return "help";
      case GrammarEnd::Kind::kVersion:
        return "version";
      case GrammarEnd::Kind::kUnexpected:
        return "unexpected " + g.end->token;
      case GrammarEnd::Kind::kMissingValue:
        return "missing " + argument;
      case GrammarEnd::Kind::kRepeated:
        return "repeated " + argument;
    }
  }
  std::string out;
  // Extensions and targets are gathered apart from the switches, so the output order is switches,
  // extensions, targets wherever they stand in the option table.
  std::string extensions;
  std::string targets = "t=[]";
  for (std::size_t i = 0; i < g.arguments.size(); ++i) {
    const std::string_view name = g.arguments[i].def.name;
    // occurrences runs parallel to arguments: the same index gives an argument and what was seen
    // of it.
    const Occurrence& seen = g.occurrences[i];
    if (name == "extensions") {
      // The count decides, not the values, so an option given with an empty value still shows up.
      if (seen.count > 0) extensions = "e=" + join(seen.values) + " ";
    } else if (name == "targets") {
      targets = "t=" + join(seen.values);
    } else if (seen.count > 0) {
      // Switches print their name, not their long form, in table order and not as typed: -a shows
      // as dohidden.
      out += std::string(name) + " ";
    }
  }
  return out + extensions + targets;
}

// The grammar's endings, as `read` describes them.
std::string unexpected_word(const std::string& token) {
  return "unexpected " + token;
}
const std::string kMissingExtensions = "missing --extensions";
// form carries its leading dashes, as in "--all", whichever spelling was typed.
std::string repeated_switch(const std::string& form) {
  return "repeated " + form;
}

// The first lines of the error messages.
const std::string kUnexpected = "' which wasn't expected, or isn't valid in this context";
// kUnexpected begins with the closing quote, which lets the colour test put the reset code between
// the token and that quote.
std::string unexpected(const std::string& token) {
  return "error: Found argument '" + token + kUnexpected;
}
const std::string kMissing =
    "error: The argument '--extensions <EXT>...' requires a value but none was supplied";
std::string repeated(const std::string& form) {
  return "error: The argument '" + form +
         "' was provided more than once, but cannot be used multiple times";
}

// A repeated switch is reported only once all words have been read, so a later unknown word or -V
// wins over it. Unknown words, help and version end the reading where they stand.
TEST(Grammar, TokensAreAssignedByTheRules) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Values following -e run on until a word that starts with a dash, though a lone "-" is itself a
  // value. A value attached with "=" closes the list: in "-e=jpg png" the png is a target, while
  // in "-ejpg png" it is a second value. Within a short group, "=" after a switch is read as one
  // more letter, hence "-=" for "-a=x". Invalid bytes appear in an error as the replacement
  // character EF BF BD, but values and targets keep their bytes.
  const Case cases[] = {
      {{}, "t=[]"},
      {{"-an0", "--quote"}, "dohidden no-sort null quote t=[]"},
      {{"-e", "jpg", "png", "dir"}, "e=[jpg,png,dir] t=[]"},
      {{"-e", "jpg", "--", "dir"}, "e=[jpg] t=[dir]"},
      {{"dir", "-e", "jpg"}, "e=[jpg] t=[dir]"},
      {{"--extensions=jpg", "dir"}, "e=[jpg] t=[dir]"},
      {{"-ejpg", "png"}, "e=[jpg,png] t=[]"},
      {{"-e=jpg", "png"}, "e=[jpg] t=[png]"},
      {{"-e==jpg"}, "e=[jpg] t=[]"},
      {{"--extensions==jpg", "x"}, "e=[jpg] t=[x]"},
      {{"-e", "jpg", "-e", "png"}, "e=[jpg,png] t=[]"},
      {{"-e", "jpg,png"}, "e=[jpg\\,png] t=[]"},  // a comma does not split a value
      {{"-e", "a\\,b", "c"}, "e=[a\\\\\\,b,c] t=[]"},
      {{"-e", ""}, "e=[] t=[]"},
      {{"--extensions="}, "e=[] t=[]"},
      {{"-e=", "x"}, "e=[] t=[x]"},
      {{"-e", "jpg", "-e"}, "e=[jpg] t=[]"},
      {{"-e", "-"}, "e=[-] t=[]"},
      {{"-", "", "x"}, "t=[-,,x]"},
      {{"-ea"}, "e=[a] t=[]"},
      {{"-eh"}, "e=[h] t=[]"},
      {{"-ae", "jpg"}, "dohidden e=[jpg] t=[]"},
      {{"-e", "jpg", "-a", "dir"}, "dohidden e=[jpg] t=[dir]"},
      {{"--", "-a"}, "t=[-a]"},
      {{"--", "--"}, "t=[--]"},
      {{"--", "-e", "x"}, "t=[-e,x]"},
      {{"help"}, "t=[help]"},
      {{"--all=yes", "---all2"}, unexpected_word("--all2")},
      {{"--all=yes"}, "dohidden t=[]"},
      {{"---all"}, "dohidden t=[]"},
      {{"--null=", "x"}, "null t=[x]"},
      {{"-e", "\xFF\xFE", "dir\xC0"}, "e=[\xFF\xFE,dir\xC0] t=[]"},
      {{"-e\xFF"}, "e=[\xFF] t=[]"},
      // Errors, in command-line order.
      {{"-e"}, kMissingExtensions},
      {{"-e", "-a"}, kMissingExtensions},
      {{"-e", "--", "dir"}, kMissingExtensions},
      {{"--extensions"}, kMissingExtensions},
      {{"-e", "-x"}, unexpected_word("-x")},
      {{"-a", "-a"}, repeated_switch("--all")},
      {{"-aa"}, repeated_switch("--all")},
      {{"-a", "--all"}, repeated_switch("--all")},
      {{"-n", "--no-sort"}, repeated_switch("--no-sort")},
      {{"--quote", "--quote"}, repeated_switch("--quote")},
      {{"-a", "-a", "--bogus"}, unexpected_word("--bogus")},
      {{"-a=x"}, unexpected_word("-=")},
      {{"-q"}, unexpected_word("-q")},
      {{"-\xFF"}, unexpected_word("-\xEF\xBF\xBD")},
      {{"-a\xC3\xA9"}, unexpected_word("-\xC3\xA9")},
      {{"--b\xFFgus=1"}, unexpected_word("--b\xEF\xBF\xBDgus")},
      {{"---"}, unexpected_word("--")},
      {{"--=x"}, unexpected_word("--")},
      {{"--Help"}, unexpected_word("--Help")},
      {{"--no"}, unexpected_word("--no")},
      // Help and version end the parse at once: the first one wins.
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"-ah"}, "help"},
      {{"-e", "--help"}, "help"},
      {{"dir", "--help"}, "help"},
      {{"-h", "-V"}, "help"},
      {{"--help", "--bogus"}, "help"},
      {{"--bogus", "--help"}, unexpected_word("--bogus")},
      {{"-V"}, "version"},
      {{"--version=x"}, "version"},
      {{"-a", "-a", "-V"}, "version"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing row with invalid UTF-8 can still be
    // read.
    EXPECT_EQ(read(c.args), c.expected) << testing::PrintToString(c.args);
  }
}

// There is no newline at the end, and the default extensions are spelled out, so a change to
// either must be made here too.
const char kHelpScreen[] =
    "snapwalk 0.1.0\n"
    "Recursively get images\n"
    "\n"
    "USAGE:\n"
    "    snapwalk [FLAGS] [OPTIONS] [--] [TARGET]...\n"
    "\n"
    "FLAGS:\n"
    "    -a, --all        Enable processing of hidden subfiles/directories of targets\n"
    "    -h, --help       Prints help information\n"
    "    -n, --no-sort    Disable sorting by last modified time\n"
    "    -0, --null       Use null as separator, not newline\n"
    "        --quote      Escape paths\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "OPTIONS:\n"
    "    -e, --extensions <EXT>...    File extensions to filter for (default: jpg jpeg png "
    "webp gif heic tiff dpx exr svg)\n"
    "\n"
    "ARGS:\n"
    "    <TARGET>...    Target files and directories (recursive)\n"
    "                     If none specified, current working directory is implied";

TEST(Texts, HelpScreen) {
  const ParseOutcome outcome = parse({"--help"}, true);
  // std::get throws if the parse succeeded instead of ending, which fails the test at this point.
  const ParseEnd end = std::get<ParseEnd>(outcome);
  EXPECT_EQ(end.kind, ParseEnd::Kind::kHelp);
  EXPECT_EQ(end.text, kHelpScreen);  // never coloured
  // Invoked under another name: the usage line shows it, the first line does not.
  const ParseEnd other = std::get<ParseEnd>(parse({"-h"}, false, "/usr/local/bin/pics"));
  // The cut falls on the second of the two newlines before FLAGS, so the expected text ends with
  // just one.
  EXPECT_EQ(other.text.substr(0, other.text.find("\nFLAGS")),
            "snapwalk 0.1.0\nRecursively get images\n\nUSAGE:\n    pics [FLAGS] [OPTIONS] [--] "
            "[TARGET]...\n");
  // A space in the name does alter the first line, where it becomes a hyphen. The usage line keeps
  // the name as invoked.
  const ParseEnd spaced = std::get<ParseEnd>(parse({"-h"}, false, "./my snap"));
  EXPECT_EQ(spaced.text.substr(0, spaced.text.find("\nFLAGS")),
            "my-snap 0.1.0\nRecursively get images\n\nUSAGE:\n    my snap [FLAGS] [OPTIONS] [--] "
            "[TARGET]...\n");
}

// The run filters by exactly the extensions its help screen names as the defaults.
TEST(Texts, HelpNamesTheDefaultsTheRunUses) {
  const std::string help = std::get<ParseEnd>(parse({"-h"})).text;
  const std::size_t from = help.find("(default: ");
  ASSERT_NE(from, std::string::npos);
  // 10 is the length of "(default: ", so words holds just the list up to the closing bracket.
  std::string words = help.substr(from + 10, help.find(')', from) - from - 10);
  const ExtensionSet defaults(kDefaultExtensions);
  std::size_t named = 0;
  for (std::size_t at = 0; at < words.size();) {
    // After the last word find gives npos, which min turns into the size. at then becomes size + 1
    // and the loop ends.
    const std::size_t space = std::min(words.find(' ', at), words.size());
    EXPECT_TRUE(defaults.contains(words.substr(at, space - at))) << words.substr(at, space - at);
    ++named;
    at = space + 1;
  }
  // Membership alone would not notice a default that the help screen leaves out, so the counts are
  // compared too.
  EXPECT_EQ(named, defaults.size()) << words;
}

TEST(Texts, VersionLine) {
  EXPECT_EQ(std::get<ParseEnd>(parse({"-V"})).text, "snapwalk 0.1.0");
  EXPECT_EQ(std::get<ParseEnd>(parse({"-V"}, false, "x/pics")).text, "snapwalk 0.1.0");
  EXPECT_EQ(std::get<ParseEnd>(parse({"-V"}, false, "my snap")).text, "my-snap 0.1.0");
  EXPECT_EQ(version_failure_message(OsError{EPIPE}, false), "error: broken pipe\n");
  // Colour covers only "error:"; the reason after it stays plain.
  EXPECT_EQ(version_failure_message(OsError{EPIPE}, true), "\x1b[1;31merror:\x1b[0m broken pipe\n");
}

TEST(Texts, ErrorMessagesWithUsageFromTheRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string tail = "\n\nFor more information try --help\n";
  const std::string help_usage = "snapwalk [FLAGS] [OPTIONS] [--] [TARGET]...";
  // The usage line lists the options seen, each once and in a fixed order, so "-n -a" gives "--all
  // --no-sort". A suggested option is added to them. With neither, the general usage appears, and
  // a target alone does not change that. An option that lacks its value counts as seen, and so
  // does a switch typed after it.
  const Case cases[] = {
      {{"--nul"},
       unexpected("--nul") + "\n\tDid you mean --null?\n\nUSAGE:\n    snapwalk --null" + tail},
      {{"--bogus"}, unexpected("--bogus") + "\n\nUSAGE:\n    " + help_usage + tail},
      {{"dir", "--bogus"}, unexpected("--bogus") + "\n\nUSAGE:\n    " + help_usage + tail},
      {{"-n", "-a", "--bogus"},
       unexpected("--bogus") + "\n\nUSAGE:\n    snapwalk --all --no-sort" + tail},
      {{"-n", "-e", "x", "-a", "--bogus"},
       unexpected("--bogus") + "\n\nUSAGE:\n    snapwalk --all --extensions <EXT>... --no-sort" +
           tail},
      {{"-na=x"}, unexpected("-=") + "\n\nUSAGE:\n    snapwalk --all --no-sort" + tail},
      {{"-a", "-x"}, unexpected("-x") + "\n\nUSAGE:\n    snapwalk --all" + tail},
      {{"-a", "--ext"},
       unexpected("--ext") +
           "\n\tDid you mean --extensions?\n\nUSAGE:\n    snapwalk --all --extensions <EXT>..." +
           tail},
      {{"--hel"},
       unexpected("--hel") + "\n\tDid you mean --help?\n\nUSAGE:\n    snapwalk --help" + tail},
      {{"-a", "-a"}, repeated("--all") + "\n\nUSAGE:\n    snapwalk --all" + tail},
      {{"-e"}, kMissing + "\n\nUSAGE:\n    snapwalk --extensions <EXT>..." + tail},
      {{"-0", "-e", "-a"},
       kMissing + "\n\nUSAGE:\n    snapwalk --all --extensions <EXT>... --null" + tail},
  };
  for (const Case& c : cases) {
    const ParseEnd end = std::get<ParseEnd>(parse(c.args));
    EXPECT_EQ(end.kind, ParseEnd::Kind::kError);
    EXPECT_EQ(end.text, c.expected) << testing::PrintToString(c.args);
  }
}

TEST(Texts, ColourMarksEachPiece) {
  const ParseEnd end = std::get<ParseEnd>(parse({"--nul"}, true));
  // The dashes and the name of the suggestion are coloured separately, each with its own reset,
  // while the usage line has no colour at all.
  EXPECT_EQ(end.text,
            "\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--nul\x1b[0m" + kUnexpected +
                "\n\tDid you mean \x1b[32m--\x1b[0m\x1b[32mnull\x1b[0m?\n\nUSAGE:\n    snapwalk "
                "--null\n\nFor more information try \x1b[32m--help\x1b[0m\n");
  const ParseEnd missing = std::get<ParseEnd>(parse({"-e"}, true));
  const std::string start =
      "\x1b[1;31merror:\x1b[0m The argument '\x1b[33m--extensions <EXT>...\x1b[0m' requires";
  // Only the start is compared, as the plain wording is covered by the error table.
  EXPECT_EQ(missing.text.substr(0, start.size()), start);
}

TEST(Suggestions, JaroWinklerPicksTheFirstBestAboveThreshold) {
  struct Case {
    std::string typed;
    std::string suggestion;  // empty: none
  };
  const Case cases[] = {
      {"nul", "null"},
      {"hel", "help"},
      {"ext", "extensions"},
      {"extension", "extensions"},
      {"no", "no-sort"},
      {"sort", ""},
      {"a", ""},
      {"versio", "version"},
      {"qoute", "quote"},
      {"xyz", ""},
  };
  for (const Case& c : cases) {
    const ParseEnd end = std::get<ParseEnd>(parse({"--" + c.typed}));
    const std::size_t at = end.text.find("Did you mean --");
    // 15 is the length of "Did you mean --", and the suggested name runs from there to the
    // question mark.
    const std::string got =
        at == std::string::npos ? "" : end.text.substr(at + 15, end.text.find('?', at) - at - 15);
    EXPECT_EQ(got, c.suggestion) << c.typed;
  }
  EXPECT_DOUBLE_EQ(jaro_winkler(U"same", U"same"), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler(U"a", U"b"), 0.0);
  // An empty word has to score zero; a division by its length giving NaN would fail this check.
  EXPECT_DOUBLE_EQ(jaro_winkler(U"", U"all"), 0.0);
  // By the standard formula this pair scores 7/9, plus a tenth of the remaining 2/9 for the one
  // shared leading letter: exactly 0.8. Rounding must not lift it above that, since "--a" is
  // expected to get no suggestion.
  EXPECT_LE(jaro_winkler(U"a", U"all"), 0.8);
}

TEST(CommandName, LastValidComponent) {
  // Trailing slashes and "." components are skipped, but a final ".." gives the fallback and not
  // the component before it. A last component that is invalid UTF-8 also falls back, while valid
  // non-ASCII text is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"snapwalk", "snapwalk"},   {"/usr/bin/pics", "pics"},
      {"./tool/", "tool"},        {"a/./b/.", "b"},
      {"..", "snapwalk"},         {"x/..", "snapwalk"},
      {"/", "snapwalk"},          {"", "snapwalk"},
      {"bin/p\xFFx", "snapwalk"}, {"bin/caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [argv0, name] : cases) {
    const std::string_view args[] = {argv0};
    EXPECT_EQ(command_name(kProgram, args), name) << argv0;
  }
  // The argument list can be empty, without even a program name.
  EXPECT_EQ(command_name(kProgram, {}), "snapwalk");
}

TEST(Configuration, FilledFromTheParse) {
  const CLIArguments none = make_arguments(std::get<ParseResult>(parse({})));
  EXPECT_FALSE(none.dohidden || none.no_sort || none.null || none.quote);
  // Unlike the targets, which become ".", absent extensions stay empty here and are not filled
  // with the defaults.
  EXPECT_TRUE(none.extensions.empty());
  EXPECT_EQ(none.targets, std::vector<std::string>{"."});
  // "-0" takes no value, so the first b is a target; "-e" then collects both x until "--".
  // Duplicates are kept in both lists, and targets from before and after "--" join in the order
  // typed.
  const CLIArguments some = make_arguments(
      std::get<ParseResult>(parse({"-0", "b", "-e", "x", "x", "--", "b", "--quote"})));
  EXPECT_TRUE(some.null);
  EXPECT_FALSE(some.quote);  // after "--" it is a target
  EXPECT_EQ(some.extensions, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(some.targets, (std::vector<std::string>{"b", "b", "--quote"}));
}

}  // namespace
}  // namespace snapwalk
