// Emission: every path of the result list to standard output through one 8192-byte
// buffer, as text (or raw bytes with NUL separators), shell-quoted on request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "entries.hpp"
#include "output.hpp"

namespace snapwalk {

/// Capacity of the output buffer that every path goes through.
inline constexpr std::size_t kOutputBufferSize = 8192;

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

  /// Writes one piece by the rules above; the failure, if one stopped it.
  std::optional<OutputError> write(std::string_view piece) { return write(piece, {}); }

  /// Writes the piece `head` then `tail` by the rules above, applied to its whole length,
  /// so that the blocks handed on are those of the joined text: a path held in two parts
  /// goes out exactly as if it had been one.
  std::optional<OutputError> write(std::string_view head, std::string_view tail);

  /// Hands on every buffered byte. Bytes accepted before a failure leave the buffer.
  std::optional<OutputError> flush();

  std::size_t buffered() const { return end_ - begin_; }

 private:
  OutputSink& sink_;
  std::size_t begin_ = 0;  // first byte not yet accepted by the sink
  std::size_t end_ = 0;    // fill count
  char data_[kOutputBufferSize];
  std::string joined_;  // a piece in two parts too long for the buffer, made one
};

/// Writes every entry of `list` to `sink` in list order, each followed by a newline (or a
/// NUL with `null`), quoted with `quote`. In newline mode the path goes through
/// `lossy_text`; with `null` its own bytes are written. Stops at the first failed write and
/// returns it. When every entry went into the buffer, a failure of the final hand-over is
/// returned too; after an earlier failure the final hand-over is attempted and its result
/// ignored. Consumes the list.
std::optional<OutputError> emit_entries(ResultList&& list, bool null, bool quote, OutputSink& sink);

}  // namespace snapwalk
