// The argument parser on any command line: the input split at NUL bytes is argv, the
// first byte's low bit chooses colour. A parse result or an ending always comes back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool colour = (data[0] & 1) != 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string::npos) nul = input.size();
    args.push_back(std::string_view(input).substr(start, nul - start));
    start = nul + 1;
  }
  const snapwalk::ParseOutcome outcome =
      snapwalk::parse_command_line(snapwalk::kProgram, snapwalk::kOptionTable, args, colour);
  if (const auto* end = std::get_if<snapwalk::ParseEnd>(&outcome)) {
    using Kind = snapwalk::ParseEnd::Kind;
    const std::string_view start_of_error = colour ? "\x1b[1;31merror:" : "error:";
    switch (end->kind) {
      case Kind::kHelp:
      case Kind::kVersion:
        if (end->text.empty()) std::abort();
        break;
      case Kind::kError:
        if (end->text.rfind(start_of_error, 0) != 0) std::abort();
        if (end->text.back() != '\n') std::abort();
        // Tokens are echoed, so only an input without ESC bytes must give none back.
        if (!colour && input.find('\x1b') == std::string::npos &&
            end->text.find('\x1b') != std::string::npos) {
          std::abort();
        }
        break;
    }
  } else {
    const auto config = snapwalk::make_arguments(std::get<snapwalk::ParseResult>(outcome));
    if (config.targets.empty()) std::abort();
  }
  return 0;
}
