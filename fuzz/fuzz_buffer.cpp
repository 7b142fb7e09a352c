// The output buffer against a plain model of its rules, both fed the same pieces and the
// same scripted sink answers.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "emit.hpp"
#include "scripted_sink.hpp"

namespace {

using Answer = snapwalk::test::ScriptedSink::Answer;
using ScriptSink = snapwalk::test::ScriptedSink;

// The low three bits choose the answer, so three values in eight accept everything.
Answer answer_from(std::uint8_t b) {
  switch (b % 8) {
    case 0:
      return {0, EINTR};
    case 1:
      return {0, 0};  // zero-byte write
    case 2:
      return {0, EBADF};
    case 3:
      return {0, EPIPE};
    case 4:
      // Never zero here, as `b` is at least 4: 4 gives 148 bytes, 12 gives 444, 252 gives 9,324.
      return {static_cast<std::size_t>(b) * 37, 0};  // short write
    default:
      return {SIZE_MAX, 0};
  }
}

// The rules, written out the long way.
struct Model {
  // The model has a sink of its own, so both sides use up equal scripts independently.
  ScriptSink& sink;
  std::string buffered;
  std::string error;  // "" for success, else "os:N" or the zero-write message

  // Removes from `bytes` what the sink accepted, so after a failure the unsent rest is still
  // there. EINTR and EBADF must be tested before the general error: the first retries, the second
  // discards everything and counts as success.
  bool send(std::string& bytes, std::string_view zero_message) {
    while (!bytes.empty()) {
      const snapwalk::WriteAttempt a = sink.write_some(bytes.data(), bytes.size());
      if (a.error == EINTR) continue;
      if (a.error == EBADF) {
        bytes.clear();
        return true;
      }
      if (a.error != 0) {
        error = "os:" + std::to_string(a.error);
        return false;
      }
      // Without this, a sink that keeps accepting nothing would loop forever.
      if (a.accepted == 0) {
        error = std::string(zero_message);
        return false;
      }
      // A count past the end erases everything; 148 accepted of 300 leaves 152 for the next round.
      bytes.erase(0, a.accepted);
    }
    return true;
  }
  bool flush() {
    return send(buffered, snapwalk::write_zero_message(snapwalk::WriteZero::kBufferedData));
  }
  // With 8,192 bytes of room and 8,000 buffered, 191 more are just added, 192 fill the buffer
  // exactly without a flush, and 193 flush first.
  bool write(std::string_view piece) {
    const std::size_t free_space = snapwalk::kOutputBufferSize - buffered.size();
    if (piece.size() < free_space) {
      buffered += piece;
      return true;
    }
    if (piece.size() > free_space && !flush()) return false;
    if (piece.size() < snapwalk::kOutputBufferSize) {
      buffered += piece;
      return true;
    }
    // The buffer is empty by now, so sending directly keeps the order of the bytes.
    std::string direct(piece);
    return send(direct, snapwalk::write_zero_message(snapwalk::WriteZero::kWholeBuffer));
  }
};

std::string describe(const snapwalk::OutputError& e) {
  if (const auto* os = std::get_if<snapwalk::OsError>(&e)) return "os:" + std::to_string(os->code);
  return std::string(snapwalk::write_zero_message(std::get<snapwalk::WriteZero>(e)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScriptSink real_sink;
  ScriptSink model_sink;
  snapwalk::OutputBuffer buffer(real_sink);
  Model model{model_sink, {}, {}};
  // Pieces are views into one patterned block, so a run allocates only what it buffers.
  static const std::string pattern = [] {
    std::string p;
    for (std::size_t k = 0; k < 64 * 1024; ++k) p += static_cast<char>('a' + k % 23);
    return p;
  }();
  std::size_t i = 0;
  std::size_t offset = 0;
  // Each operation takes two bytes; an odd last byte is ignored.
  for (int ops = 0; ops < 128 && i + 1 < size; ++ops) {
    const std::uint8_t op = data[i++];
    const std::uint8_t arg = data[i++];
    if (op & 1) {
      // Both sinks must get the same answer, or the two sides would differ for no fault of the
      // buffer.
      real_sink.script.push_back(answer_from(arg));
      model_sink.script.push_back(answer_from(arg));
      continue;
    }
    // Piece lengths around the interesting sizes: tiny, near the free space, past 8192.
    std::size_t len = arg;
    if (op & 2) len = static_cast<std::size_t>(arg) * 33;
    if ((op & 0x1C) == 0x1C) len += snapwalk::kOutputBufferSize - 128;
    // The longest piece fits well inside the pattern. The shifting start gives neighbouring pieces
    // different letters, so lost or swapped bytes show.
    const std::string_view piece = std::string_view(pattern).substr(offset % 23, len);
    ++offset;
    if ((op & 0x1C) == 0x08) {
      const std::optional<snapwalk::OutputError> e = buffer.flush();
      // An empty optional means success, where the model returns true. The run goes on after a
      // failure, so the state left behind is compared too.
      if (!e != model.flush()) std::abort();
      if (e && describe(*e) != model.error) std::abort();
    } else {
      const std::optional<snapwalk::OutputError> e = buffer.write(piece);
      if (!e != model.write(piece)) std::abort();
      if (e && describe(*e) != model.error) std::abort();
    }
    if (buffer.buffered() != model.buffered.size()) std::abort();
    // Only sizes are compared per step, which is cheap; the contents are compared once at the end.
    if (real_sink.written.size() != model_sink.written.size()) std::abort();
  }
  if (real_sink.written != model_sink.written) std::abort();
  return 0;
}
