// Text: UTF-8 validity and decoding, the lossy conversion of raw bytes to UTF-8 text, and
// quoting for a POSIX shell. Pure functions over bytes; nothing here fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace snapwalk {

/// A hash of byte strings that takes a `std::string_view` as well, so that a set of
/// `std::string` can be searched without building one.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

/// True when `bytes` is well-formed UTF-8 (the Unicode Standard's table of sequences).
bool is_valid_utf8(std::string_view bytes);

/// The size of the well-formed UTF-8 sequence that `bytes` starts with, or 0 when it starts
/// with none (or is empty).
std::size_t utf8_sequence_size(std::string_view bytes);

/// The Unicode scalar values of `bytes`, each maximal ill-formed subpart read as U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

/// UTF-8 text for `bytes`: the input itself when it is valid UTF-8, otherwise `scratch`
/// filled with a copy in which every maximal ill-formed subpart is one U+FFFD.
std::string_view lossy_text(std::string_view bytes, std::string& scratch);

/// `lossy_text` into a fresh string, for messages that are built once.
std::string lossy_string(std::string_view bytes);

/// The text quoted for a POSIX shell: `""` for the empty text, the text itself when it
/// holds no trigger byte, otherwise the text in double quotes (built in `scratch`) with a
/// backslash before each `"`, `$`, `\` and backquote. Works on bytes.
std::string_view shell_quote(std::string_view text, std::string& scratch);

}  // namespace snapwalk
