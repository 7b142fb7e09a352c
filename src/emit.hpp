// Path emission: text conversion, shell quoting, the 8192-byte output buffer and the
// rendering of output errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace snapwalk {

class ResultList;

/// Capacity of the output buffer that every path goes through.
inline constexpr std::size_t kOutputBufferSize = 8192;

/// True when `bytes` is well-formed UTF-8 (the Unicode Standard's table of sequences).
bool is_valid_utf8(std::string_view bytes);

/// UTF-8 text for `bytes`: the input itself when it is valid UTF-8, otherwise `scratch`
/// filled with a copy in which every maximal ill-formed subpart is one U+FFFD.
/// Never fails.
std::string_view lossy_text(std::string_view bytes, std::string& scratch);

/// `lossy_text` into a fresh string, for messages that are built once.
std::string lossy_string(std::string_view bytes);

/// The text quoted for a POSIX shell: `""` for the empty text, the text itself when it
/// holds no trigger byte, otherwise the text in double quotes (built in `scratch`) with a
/// backslash before each `"`, `$`, `\` and backquote. Works on bytes; never fails.
std::string_view shell_quote(std::string_view text, std::string& scratch);

/// What a failed write to standard output reports: an operating-system error number, or a
/// write that accepted no bytes (`code` 0, with one of the two fixed messages).
struct OutputError {
  int code = 0;
  std::string_view message;  // set only for the zero-progress failures

  static OutputError os(int err) { return OutputError{err, {}}; }
  static OutputError write_zero(std::string_view msg) { return OutputError{0, msg}; }
  bool is_os() const { return code != 0; }
};

inline constexpr std::string_view kBufferedWriteZero = "failed to write the buffered data";
inline constexpr std::string_view kWholeWriteZero = "failed to write whole buffer";

/// The kind name for a Linux error number ("BrokenPipe" for EPIPE, "Uncategorized" for
/// numbers without a kind of their own).
std::string_view error_kind_name(int err);

/// A short lowercase description of the error's kind ("broken pipe" for EPIPE).
std::string error_kind_description(const OutputError& error);

/// The error as `Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }`, or
/// `Error { kind: WriteZero, message: "failed to write whole buffer" }`.
std::string render_output_error(const OutputError& error);

/// The result of one attempt to write: `accepted` bytes taken, or the errno in `error`.
struct WriteAttempt {
  std::size_t accepted = 0;
  int error = 0;
};

/// Where the output buffer hands its bytes. The real one writes to a descriptor; tests
/// script the answers.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  /// One write attempt of at most `size` bytes.
  virtual WriteAttempt write_some(const char* data, std::size_t size) = 0;
};

/// A sink that writes to a file descriptor with write(2).
class FdSink final : public OutputSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  WriteAttempt write_some(const char* data, std::size_t size) override;

 private:
  int fd_;
};

/// Writes all of `data` to `sink`, repeating interrupted and short writes. Returns true on
/// success. A write refused with EBADF counts as done. On failure `*error` is set (a write
/// accepting nothing reports `zero_message`). `*accepted` receives the bytes taken.
bool write_all(OutputSink& sink, std::string_view data, OutputError* error,
               std::string_view zero_message = kWholeWriteZero, std::size_t* accepted = nullptr);

/// Writes all of `data` to descriptor `fd`, with the rules of `write_all`.
bool write_all_fd(int fd, std::string_view data, OutputError* error = nullptr);

/// The fixed-capacity buffer between emission and standard output.
///
/// A piece shorter than the free space is appended. A longer one first hands the buffered
/// bytes on; then a piece shorter than the capacity is appended and a larger one is written
/// straight through. A piece exactly as long as the free space fills the buffer and is
/// handed on with the next piece.
class OutputBuffer {
 public:
  explicit OutputBuffer(OutputSink& sink) : sink_(sink) {}
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  /// Writes one piece by the rules above. Returns false and sets `*error` on failure.
  bool write(std::string_view piece, OutputError* error);

  /// Hands on every buffered byte. Bytes accepted before a failure leave the buffer.
  bool flush(OutputError* error);

  std::size_t buffered() const { return end_ - begin_; }

 private:
  OutputSink& sink_;
  std::size_t begin_ = 0;  // first byte not yet accepted by the sink
  std::size_t end_ = 0;    // fill count
  char data_[kOutputBufferSize];
};

/// Outcome of `emit_entries`.
struct EmitResult {
  bool ok = true;
  OutputError error;
};

/// Writes every entry of `list` to `sink` in list order, each followed by a newline (or a
/// NUL with `null`), quoted with `quote`. In newline mode the path goes through
/// `lossy_text`; with `null` its own bytes are written. Stops at the first failed write and
/// returns it. When every entry went into the buffer, a failure of the final hand-over is
/// returned too; after an earlier failure the final hand-over is attempted and its result
/// ignored. Consumes the list.
EmitResult emit_entries(ResultList&& list, bool null, bool quote, OutputSink& sink);

}  // namespace snapwalk
