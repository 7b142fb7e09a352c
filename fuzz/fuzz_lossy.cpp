// lossy_text: the result is valid UTF-8 by a validator written from scratch, equals the
// input when that is valid, and converting it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text.hpp"

namespace {

// Decodes code points and rejects overlong forms, surrogates and values past U+10FFFF.
bool independent_valid(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut off by the end
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string scratch;
  const std::string out(snapwalk::lossy_text(in, scratch));
  if (!independent_valid(out)) std::abort();
  const bool valid = independent_valid(in);
  if (valid != snapwalk::is_valid_utf8(in)) std::abort();
  if (valid && out != in) std::abort();
  if (!valid && out == in) std::abort();
  std::string again_scratch;
  if (snapwalk::lossy_text(out, again_scratch) != out) std::abort();
  // One replacement per ill-formed stretch: never more than one per input byte.
  if (out.size() > 3 * in.size()) std::abort();
  return 0;
}
