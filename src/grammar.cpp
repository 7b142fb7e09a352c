/*
 * Sorts command-line words into the declared arguments in one left-to-right pass, stopping at the
 * first word that names no argument or asks for help or the version. One index picks both an
 * argument and its occurrence record, so look-ups, stored values and endings all use it. A
 * pending-value state carries over from word to word: an option that takes values sets it, plain
 * words feed it, and a switch or an "=" form clears it. Missing values and repeated switches are
 * judged only after the last word, so help or an unknown option wins over them.
 */
#include "grammar.hpp"

#include <algorithm>

#include "text.hpp"

namespace snapwalk {

// Declared options keep their own indexes because the two built-in switches are appended after
// them; a letter already taken leaves the built-in with its long form alone.
std::vector<GrammarArg> grammar_arguments(std::span<const OptionSpec> options) {
  std::vector<GrammarArg> args;
  for (const OptionSpec& def : options) args.push_back(GrammarArg{def});
  const auto letter_free = [&](char c) {
    return std::none_of(options.begin(), options.end(),
                        [c](const OptionSpec& s) { return s.short_letter == c; });
  };
  // The help screen lists switches by internal name, and these spellings are what place
  // help between "dohidden" and "no-sort" and version after "quote": keep them.
  args.push_back(GrammarArg{{"hvesk_help", letter_free('h') ? 'h' : '\0', "help",
                             OptionKind::kSwitch, false, "", "Prints help information"},
                            GrammarArg::Builtin::kHelp});
  args.push_back(GrammarArg{{"vvesk_version", letter_free('V') ? 'V' : '\0', "version",
                             OptionKind::kSwitch, false, "", "Prints version information"},
                            GrammarArg::Builtin::kVersion});
  return args;
}

namespace {

GrammarEnd ending(GrammarEnd::Kind kind, std::size_t argument = 0, std::string token = {},
                  std::string typed_long = {}) {
  return GrammarEnd{kind, argument, std::move(token), std::move(typed_long)};
}

// One pass over the words, left to right.
class Reader {
 public:
  Reader(std::span<const OptionSpec> options, std::span<const std::string_view> args)
      : args_(args) {
    outcome_.arguments = grammar_arguments(options);
    outcome_.occurrences.resize(outcome_.arguments.size());
  }

  // Moves the outcome out, so a Reader is good for one run. The loop starts at 1 because word 0 is
  // the invocation path.
  GrammarOutcome run() {
    bool only_targets = false;
    const std::size_t positional = positional_index();
    for (std::size_t k = 1; k < args_.size(); ++k) {
      const std::string_view token = args_[k];
      // Only the first "--" is swallowed; a second one falls through and is kept as a positional
      // word.
      if (!only_targets && token == "--") {
        only_targets = true;
        continue;
      }
      // A lone "-" is too short to be an option, so it is treated as a plain word.
      if (!only_targets && token.size() >= 2 && token[0] == '-') {
        outcome_.end = token[1] == '-' ? long_form(token) : short_cluster(token);
        if (outcome_.end) return std::move(outcome_);
        continue;
      }
      // The state stays set after a word is taken, so "-e jpg png" gives both words to the option;
      // after "--" plain words go to the positional argument instead.
      if (!only_targets && expecting_values_) {
        occurrences()[expecting_index_].values.emplace_back(token);
        continue;
      }
      if (positional < occurrences().size()) {
        occurrences()[positional].count++;
        occurrences()[positional].values.emplace_back(token);
      }
    }
    outcome_.end = end_checks();
    return std::move(outcome_);
  }

 private:
  std::vector<Occurrence>& occurrences() { return outcome_.occurrences; }
  const OptionSpec& def(std::size_t index) const { return outcome_.arguments[index].def; }

  // Two passes, so that an option taking values wins over a switch of the same long name, whatever
  // their order in the table. An empty name matches nothing.
  std::optional<std::size_t> find_long(std::string_view name) const {
    for (const OptionKind kind : {OptionKind::kValues, OptionKind::kSwitch}) {
      for (std::size_t i = 0; i < outcome_.arguments.size(); ++i) {
        const OptionSpec& s = def(i);
        if (s.kind == kind && !s.long_name.empty() && s.long_name == name) return i;
      }
    }
    return std::nullopt;
  }

  std::optional<std::size_t> find_short(char32_t letter) const {
    for (std::size_t i = 0; i < outcome_.arguments.size(); ++i) {
      const OptionSpec& s = def(i);
      if (s.kind != OptionKind::kPositional && s.short_letter != '\0' &&
          static_cast<char32_t>(static_cast<unsigned char>(s.short_letter)) == letter) {
        return i;
      }
    }
    return std::nullopt;
  }

  // With no positional declared this is the argument count, one past the last index, which `run`
  // tests before storing.
  std::size_t positional_index() const {
    for (std::size_t i = 0; i < outcome_.arguments.size(); ++i) {
      if (def(i).kind == OptionKind::kPositional) return i;
    }
    return outcome_.arguments.size();
  }

  void take_values(std::size_t index, std::optional<std::string_view> attached,
                   bool from_equals_form) {
    // Counted even when no value is attached, which is how `end_checks` can tell an option given
    // without values from one not given.
    occurrences()[index].count++;
    if (attached) {
      add_value(index, *attached, from_equals_form);
    } else {
      // The values follow as separate words.
      expecting_values_ = true;
      expecting_index_ = index;
    }
  }

  void add_value(std::size_t index, std::string_view raw, bool from_equals_form) {
    const bool equals_form = from_equals_form || (!raw.empty() && raw[0] == '=');
    if (equals_form) {
      // Strips every leading "=", so "-e==jpg" stores "jpg". "-e=" stores an empty value, which
      // still counts as a value at the end checks.
      const std::size_t first = raw.find_first_not_of('=');
      raw = first == std::string_view::npos ? std::string_view() : raw.substr(first);
    }
    occurrences()[index].values.emplace_back(raw);
    // After "=" the option is complete; a value run straight after the letter ("-ejpg")
    // lets further plain words join it.
    expecting_values_ = !equals_form;
    expecting_index_ = index;
  }

  std::optional<GrammarEnd> builtin(GrammarArg::Builtin which) const {
    return ending(which == GrammarArg::Builtin::kHelp ? GrammarEnd::Kind::kHelp
                                                      : GrammarEnd::Kind::kVersion);
  }

  std::optional<GrammarEnd> long_form(std::string_view token) {
    // Skips all leading hyphens, so "---name" is read like "--name"; an unknown name is reported
    // with exactly two.
    const std::size_t hyphens = token.find_first_not_of('-');
    const std::string_view rest =
        hyphens == std::string_view::npos ? std::string_view() : token.substr(hyphens);
    std::string_view name = rest;
    std::optional<std::string_view> value;
    if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    const std::optional<std::size_t> index = find_long(name);
    if (!index) {
      std::string typed = lossy_string(name);
      std::string word = "--";
      word += typed;
      return ending(GrammarEnd::Kind::kUnexpected, 0, std::move(word), std::move(typed));
    }
    const GrammarArg& arg = outcome_.arguments[*index];
    if (arg.def.kind == OptionKind::kValues) {
      take_values(*index, value, true);
      return std::nullopt;
    }
    if (arg.builtin != GrammarArg::Builtin::kNone) return builtin(arg.builtin);
    occurrences()[*index].count++;
    // A switch ends the value run: in "-e jpg" followed by a switch and "png", "png" is
    // positional.
    expecting_values_ = false;
    return std::nullopt;
  }

  // Walks the converted text to find letters but cuts an attached value from the raw bytes, so a
  // value that is not UTF-8 is stored unchanged.
  std::optional<GrammarEnd> short_cluster(std::string_view token) {
    const std::string_view raw = token.substr(1);
    const std::string text = lossy_string(raw);
    // Every letter in the table is ASCII, so up to the letter that takes a value the raw
    // bytes and the converted text line up one to one.
    bool set_expecting = false;
    for (std::size_t i = 0; i < text.size();) {
      // The text is valid UTF-8, so every character has a size.
      const std::size_t size = utf8_sequence_size(std::string_view(text).substr(i));
      const std::string_view ch = std::string_view(text).substr(i, size);
      const std::optional<std::size_t> index =
          size == 1 ? find_short(static_cast<unsigned char>(ch[0])) : std::nullopt;
      if (!index) {
        std::string word = "-";  // built by appending: "-" + string trips a false -Wrestrict
        word += ch;
        return ending(GrammarEnd::Kind::kUnexpected, 0, std::move(word));
      }
      const GrammarArg& arg = outcome_.arguments[*index];
      if (arg.def.kind == OptionKind::kValues) {
        const std::string_view attached = raw.substr(i + 1);
        // Nothing after the letter means the values come as separate words; an empty string passed
        // on here would be stored as a value.
        take_values(*index, attached.empty() ? std::nullopt : std::optional(attached), false);
        set_expecting = expecting_values_;
        break;
      }
      if (arg.builtin != GrammarArg::Builtin::kNone) return builtin(arg.builtin);
      occurrences()[*index].count++;
      i += size;
    }
    // Assigned after the loop, so a cluster of switches alone also ends an earlier option's value
    // run.
    expecting_values_ = set_expecting;
    return std::nullopt;
  }

  std::optional<GrammarEnd> end_checks() const {
    const std::vector<Occurrence>& seen = outcome_.occurrences;
    // Tested before the loop, so an option left waiting at the end is reported ahead of a repeated
    // switch with a lower index. "-e jpg -e" passes, since the first use already gave a value.
    if (expecting_values_ && seen[expecting_index_].values.empty()) {
      return ending(GrammarEnd::Kind::kMissingValue, expecting_index_);
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const OptionKind kind = def(i).kind;
      // Catches an option whose wait was cut short by a later switch; the loop reports the first
      // fault in argument order, not command-line order.
      if (kind == OptionKind::kValues && seen[i].count > 0 && seen[i].values.empty()) {
        return ending(GrammarEnd::Kind::kMissingValue, i);
      }
      if (kind == OptionKind::kSwitch && seen[i].count > 1) {
        return ending(GrammarEnd::Kind::kRepeated, i);
      }
    }
    return std::nullopt;
  }

  std::span<const std::string_view> args_;
  GrammarOutcome outcome_;
  bool expecting_values_ = false;
  // Meaningful only while `expecting_values_` is true.
  std::size_t expecting_index_ = 0;
};

}  // namespace

GrammarOutcome read_command_line(std::span<const OptionSpec> options,
                                 std::span<const std::string_view> args) {
  return Reader(options, args).run();
}

}  // namespace snapwalk
