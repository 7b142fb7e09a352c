// shell_quote: a POSIX double-quote reader gives back the text, and a text without trigger
// bytes comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text.hpp"

namespace {

// What sh makes of one word: either a bare word without specials, or "..." where a
// backslash escapes $ ` " \ and newline (which it removes) and is kept before anything else.
bool read_word(std::string_view q, std::string* out) {
  static const std::string_view triggers("\t\n\r \"#$%&'()*;<=>?[\\`|~", 23);
  if (q.empty() || q.front() != '"') {
    if (q.find_first_of(triggers) != std::string_view::npos) return false;
    *out = std::string(q);
    return true;
  }
  if (q.size() < 2 || q.back() != '"') return false;
  std::string text;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const char c = q[i];
    if (c == '\\' && i + 2 < q.size()) {
      const char next = q[i + 1];
      if (next == '$' || next == '`' || next == '"' || next == '\\') {
        text += next;
        ++i;
        continue;
      }
      if (next == '\n') {
        ++i;
        continue;
      }
      text += c;
      continue;
    }
    if (c == '"' || c == '$' || c == '`' || c == '\\') return false;  // would end or expand
    text += c;
  }
  *out = text;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string scratch;
  const std::string quoted(snapwalk::shell_quote(text, scratch));
  if (text.empty()) {
    if (quoted != "\"\"") std::abort();
    return 0;
  }
  static const std::string_view triggers("\t\n\r \"#$%&'()*;<=>?[\\`|~", 23);
  const bool has_trigger = text.find_first_of(triggers) != std::string::npos;
  if (!has_trigger && quoted != text) std::abort();
  if (has_trigger && (quoted.size() < text.size() + 2 || quoted.front() != '"')) std::abort();
  std::string back;
  if (!read_word(quoted, &back) || back != text) std::abort();
  return 0;
}
