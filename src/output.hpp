// Writing to the standard streams: the sink that a write goes to, the loop that writes a
// whole text, and what a failed write reports.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace snapwalk {

/// A write refused by the operating system, with its error number.
struct OsError {
  int code;
  friend bool operator==(OsError, OsError) = default;
};

/// A write that the sink accepted no bytes of: the buffered bytes being handed on, or a
/// whole piece written straight through.
enum class WriteZero { kBufferedData, kWholeBuffer };

/// What a failed write to standard output reports.
using OutputError = std::variant<OsError, WriteZero>;

/// The fixed message of a zero-progress write ("failed to write whole buffer").
std::string_view write_zero_message(WriteZero which);

/// The error as `Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }`, or
/// `Error { kind: WriteZero, message: "failed to write whole buffer" }`.
std::string render_output_error(const OutputError& error);

/// A short lower-case description of the error's kind ("broken pipe" for EPIPE, "write
/// zero" for a write that accepted nothing).
std::string error_kind_description(const OutputError& error);

/// The kind name of a Linux error number ("BrokenPipe" for EPIPE, "Uncategorized" for
/// numbers without a kind of their own).
std::string_view error_kind_name(int code);

/// The result of one attempt to write: `accepted` bytes taken, or the errno in `error`.
struct WriteAttempt {
  std::size_t accepted = 0;
  int error = 0;
};

/// Where written bytes go. The real one is a descriptor; tests script the answers.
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

/// What writing a whole text achieved: the bytes the sink took, and the failure that
/// stopped it, if one did.
struct WriteOutcome {
  std::size_t accepted = 0;
  std::optional<OutputError> error;
};

/// Writes all of `data` to `sink`, repeating interrupted and short writes. A write refused
/// with EBADF counts as done (the descriptor swallows output, as /dev/null would). A write
/// that accepts nothing fails as `zero`.
WriteOutcome write_all(OutputSink& sink, std::string_view data,
                       WriteZero zero = WriteZero::kWholeBuffer);

/// Writes all of `data` to descriptor `fd` by the rules of `write_all`; the failure, if any.
std::optional<OutputError> write_all_fd(int fd, std::string_view data);

}  // namespace snapwalk
