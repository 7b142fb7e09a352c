// snapwalk: recursively get images, oldest modification time first.
//
// How a run flows, one stage after the other on one thread:
//   main.cpp     start-up (standard descriptors, SIGPIPE and SIGXFSZ), the exit status and the
//                "Error: " report, and the out-of-memory message;
//   cli.cpp      the option table, the parse step and its help, version and error texts,
//                and the run configuration (CLIArguments);
//   collect.cpp  targets -> result list: the directory walk, the hidden and link rules,
//                the extension filter and its one warning;
//   order.cpp    the stable sort by modification time;
//   emit.cpp     the paths to standard output through one 8192-byte buffer, with text
//                conversion and shell quoting.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "collect.hpp"
#include "emit.hpp"
#include "order.hpp"

namespace {

// A closed standard descriptor is reopened on /dev/null, so that later opens cannot take
// its number and output to a closed stdout quietly goes nowhere.
void open_standard_descriptors() {
  pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  for (;;) {
    if (poll(fds, 3, 0) != -1) {
      for (const pollfd& p : fds) {
        if ((p.revents & POLLNVAL) != 0 && open("/dev/null", O_RDWR) != p.fd) std::abort();
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != ENOMEM && errno != EINVAL) std::abort();
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
        std::abort();
      }
    }
    return;
  }
}

}  // namespace

// Running out of memory ends the run with one line that names the size asked for. (Under
// AddressSanitizer its own allocator reports instead.)
#if !defined(__SANITIZE_ADDRESS__)
namespace {

[[noreturn]] void out_of_memory(std::size_t size) {
  // Built by hand: there is no memory to build it with.
  char line[64] = "memory allocation of ";
  std::size_t n = sizeof("memory allocation of ") - 1;
  char digits[24];
  std::size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (d > 0) line[n++] = digits[--d];
  for (const char c : std::string_view(" bytes failed\n")) line[n++] = c;
  [[maybe_unused]] const ssize_t ignored = write(2, line, n);
  std::abort();
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) out_of_memory(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) out_of_memory(size);
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
// The non-throwing forms keep their contract: the sort asks for its scratch memory this way
// and makes do with less when it gets none.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
#endif

int main(int argc, char** argv) {
  using namespace snapwalk;
  open_standard_descriptors();
  // A reader that went away and a write past the file-size limit both fail the write
  // (EPIPE, EFBIG) instead of killing the process, so they are reported like any other.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  std::vector<std::string_view> args(argv, argv + argc);
  CLIArguments cli;
  {
    const bool colour = stderr_wants_colour();
    const ParseOutcome parsed = parse_command_line(kProgram, kOptionTable, args, colour);
    if (const ParseEnd* end = std::get_if<ParseEnd>(&parsed)) return finish_parse(*end, colour);
    cli = make_arguments(std::get<ParseResult>(parsed));
  }

  ResultList list;
  {
    const ExtensionSet extensions = ExtensionSet::from(cli.extensions);
    Collector collector(list, extensions,
                        CollectOptions{.dohidden = cli.dohidden, .need_mtime = !cli.no_sort});
    for (std::string& target : cli.targets) {
      collector.register_target(target);
      std::string().swap(target);
    }
  }
  if (!cli.no_sort) sort_by_mtime(list);

  FdSink stdout_sink(1);
  const EmitResult result = emit_entries(std::move(list), cli.null, cli.quote, stdout_sink);
  if (result.ok) return 0;
  write_all_fd(2, "Error: " + render_output_error(result.error) + "\n");
  return 1;
}
