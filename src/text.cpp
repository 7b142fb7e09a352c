/*
 * Measures and repairs UTF-8 and quotes text for a shell, working on raw bytes. The UTF-8
 * functions all rest on one step that sizes the sequence at a position; loops advance by its
 * length when it is well formed and by the consumed count when it is not. Validation and the lossy
 * conversion first scan for the valid prefix, so clean input is returned without a copy. Quoting
 * is independent of this and looks bytes up in a table built at compile time. A returned view may
 * point into the input or into the caller's scratch string, so both must outlive it unchanged.
 */
#include "text.hpp"

#include <cstdint>
#include <cstring>

namespace snapwalk {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `p` (at most `n` bytes available), or 0 when the
// bytes there do not form one. `*consumed` receives the length of the maximal subpart that
// one replacement character stands for.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t* consumed) {
  // Read before any check of `n`, so callers must pass at least one byte.
  const unsigned char lead = p[0];
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) {
    *consumed = 1;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Only the second byte has a narrower range: after E0 or F0 a low one would be an overlong
    // form, after ED a high one a surrogate, and after F4 a high one a value above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *consumed = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) break;
    const unsigned char c = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  *consumed = i;
  // For E2 82 41 the loop stops at `i` = 2, so two bytes are consumed, 0 is returned and the 41 is
  // read afresh as a letter. `i` starts at 1, so callers always move forward.
  return i == need + 1 ? i : 0;
}

// Index of the first byte that does not start a well-formed sequence, or the size.
std::size_t valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Paths are mostly ASCII: skip eight of those bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // Copied because `p + i` may be unaligned; the mask tests each byte's top bit, so byte order
      // does not matter.
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip can end exactly at `n`, where `p[i]` would be past the end.
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed;
    const std::size_t len = sequence_length(p + i, n - i, &consumed);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Which bytes make `shell_quote` wrap a text in double quotes.
constexpr bool is_trigger(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '\\':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

struct TriggerTable {
  bool trigger[256];
  constexpr TriggerTable() : trigger() {
    for (int c = 0; c < 256; ++c) trigger[c] = is_trigger(static_cast<unsigned char>(c));
  }
};
constexpr TriggerTable kTriggers;

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return valid_prefix(bytes) == bytes.size();
}

std::string_view lossy_text(std::string_view bytes, std::string& scratch) {
  std::size_t i = valid_prefix(bytes);
  if (i == bytes.size()) return bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Overwrites `scratch`, so `bytes` must not be a view into it.
  scratch.assign(bytes.data(), i);
  while (i < n) {
    std::size_t consumed;
    const std::size_t len = sequence_length(p + i, n - i, &consumed);
    if (len != 0) {
      scratch.append(bytes.data() + i, len);
      i += len;
    } else {
      scratch += kReplacement;
      i += consumed;
    }
  }
  return scratch;
}

std::string lossy_string(std::string_view bytes) {
  std::string scratch;
  const std::string_view text = lossy_text(bytes, scratch);
  // Equal pointers mean the input came back as it was and `scratch` was never filled.
  if (text.data() == bytes.data()) return std::string(bytes);
  return scratch;
}

std::string_view shell_quote(std::string_view text, std::string& scratch) {
  if (text.empty()) return "\"\"";
  std::size_t first = 0;
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  while (first < text.size() && !kTriggers.trigger[static_cast<unsigned char>(text[first])]) {
    ++first;
  }
  if (first == text.size()) return text;
  scratch.clear();
  scratch.reserve(text.size() + 8);
  scratch += '"';
  scratch.append(text.data(), first);
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    // These four stay special inside double quotes; the other triggers need only the quotes, so
    // a$b c becomes "a\$b c".
    if (c == '"' || c == '$' || c == '\\' || c == '`') scratch += '\\';
    scratch += c;
  }
  scratch += '"';
  return scratch;
}

std::size_t utf8_sequence_size(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::size_t consumed;
  return sequence_length(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         &consumed);
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed;
    const std::size_t len = sequence_length(p + i, bytes.size() - i, &consumed);
    if (len == 0) {
      out += U'\uFFFD';
      i += consumed;
      continue;
    }
    // The lead byte keeps 7, 5, 4 or 3 bits; each continuation byte adds 6.
    constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // For E2 82 AC the lead gives 0x2, then 0x82, then 0x20AC.
    char32_t cp = p[i] & kLeadBits[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    out += cp;
    i += len;
  }
  return out;
}

}  // namespace snapwalk
