// A sink for output tests and the output fuzz target: answers write attempts from a script,
// then accepts everything, and records what it was offered and what it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "output.hpp"

namespace snapwalk::test {

/// One scripted answer to a write attempt.
struct SinkAnswer {
  std::size_t accept = SIZE_MAX;  // bytes to take at most
  int error = 0;                  // or the errno to fail with, taking nothing
};

class ScriptedSink : public OutputSink {
 public:
  using Answer = SinkAnswer;
  static constexpr Answer kAll = {};

  std::deque<Answer> script;
  std::vector<std::size_t> attempts;  // size offered on each attempt
  std::string written;

  WriteAttempt write_some(const char* data, std::size_t size) override {
    attempts.push_back(size);
    Answer a;
    if (!script.empty()) {
      a = script.front();
      script.pop_front();
    }
    if (a.error != 0) return WriteAttempt{0, a.error};
    const std::size_t n = size < a.accept ? size : a.accept;
    written.append(data, n);
    return WriteAttempt{n, 0};
  }
};

}  // namespace snapwalk::test
