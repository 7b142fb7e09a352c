/*
 * Hands a text to an `OutputSink` piece by piece until it is done or a write fails, and puts such
 * a failure into words. `write_all` drives the loop through `write_some` and keeps the failure as
 * an `OutputError`: an error number, or the `WriteZero` value its caller chose. The rendering
 * functions take that variant apart: kind names come from one constant table, the rendered message
 * from the C library, and the short description from the table first.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.hpp"

namespace snapwalk {

namespace {

// What the messages say of an error number: its kind name, and the short description used
// where a message names the kind in words. An empty description falls back to the C
// library's text in lower case; a number without a row has the kind "Uncategorized".
struct ErrorKind {
  int code;
  std::string_view name;
  std::string_view description;
};

// EWOULDBLOCK is the same number as EAGAIN on Linux, so one row serves both.
constexpr ErrorKind kErrorKinds[] = {
    {EPERM, "PermissionDenied", "permission denied"},
    {ENOENT, "NotFound", "entity not found"},
    {EINTR, "Interrupted", "operation interrupted"},
    {E2BIG, "ArgumentListTooLong", {}},
    {EAGAIN, "WouldBlock", "operation would block"},
    {ENOMEM, "OutOfMemory", "out of memory"},
    {EACCES, "PermissionDenied", "permission denied"},
    {EBUSY, "ResourceBusy", {}},
    {EEXIST, "AlreadyExists", {}},
    {EXDEV, "CrossesDevices", {}},
    {ENOTDIR, "NotADirectory", {}},
    {EISDIR, "IsADirectory", {}},
    {EINVAL, "InvalidInput", "invalid input parameter"},
    {ETXTBSY, "ExecutableFileBusy", {}},
    {EFBIG, "FileTooLarge", "file too large"},
    {ENOSPC, "StorageFull", "no storage space"},
    {ESPIPE, "NotSeekable", {}},
    {EROFS, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {EMLINK, "TooManyLinks", {}},
    {EPIPE, "BrokenPipe", "broken pipe"},
    {EDEADLK, "Deadlock", {}},
    {ENAMETOOLONG, "InvalidFilename", {}},
    {ENOSYS, "Unsupported", {}},
    {ENOTEMPTY, "DirectoryNotEmpty", {}},
    {ELOOP, "FilesystemLoop", {}},
    {EADDRINUSE, "AddrInUse", {}},
    {EADDRNOTAVAIL, "AddrNotAvailable", {}},
    {ENETDOWN, "NetworkDown", {}},
    {ENETUNREACH, "NetworkUnreachable", {}},
    {ECONNABORTED, "ConnectionAborted", {}},
    {ECONNRESET, "ConnectionReset", {}},
    {ENOTCONN, "NotConnected", {}},
    {ETIMEDOUT, "TimedOut", {}},
    {ECONNREFUSED, "ConnectionRefused", {}},
    {EHOSTUNREACH, "HostUnreachable", {}},
    {ESTALE, "StaleNetworkFileHandle", {}},
    {EDQUOT, "FilesystemQuotaExceeded", "filesystem quota exceeded"},
};

const ErrorKind* find_kind(int code) {
  for (const ErrorKind& kind : kErrorKinds) {
    if (kind.code == code) return &kind;
  }
  return nullptr;
}

std::string os_text(int code) {
  char buf[256];
  // The GNU `strerror_r` may return a fixed string and leave `buf` untouched, so its result is
  // what counts, not `buf`.
  return lossy_string(strerror_r(code, buf, sizeof buf));
}

void append_escaped_message(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Unsigned, or bytes from 0x80 up could be negative and pass for control characters below
    // 0x20. They go out unchanged, which keeps UTF-8 sequences whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

std::string_view write_zero_message(WriteZero which) {
  return which == WriteZero::kBufferedData ? "failed to write the buffered data"
                                           : "failed to write whole buffer";
}

std::string_view error_kind_name(int code) {
  const ErrorKind* kind = find_kind(code);
  return kind != nullptr && !kind->name.empty() ? kind->name : "Uncategorized";
}

std::string error_kind_description(const OutputError& error) {
  const OsError* os = std::get_if<OsError>(&error);
  if (os == nullptr) return "write zero";
  const ErrorKind* kind = find_kind(os->code);
  if (kind != nullptr && !kind->description.empty()) return std::string(kind->description);
  // Reached by numbers without a row and by rows without a description: EBUSY gives "Device or
  // resource busy", lowered to "device or resource busy". Only ASCII letters change.
  std::string text = os_text(os->code);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string render_output_error(const OutputError& error) {
  std::string out;
  if (const OsError* os = std::get_if<OsError>(&error)) {
    out += "Os { code: ";
    out += std::to_string(os->code);
    out += ", kind: ";
    out += error_kind_name(os->code);
    out += ", message: \"";
    append_escaped_message(out, os_text(os->code));
    out += "\" }";
  } else {
    out += "Error { kind: WriteZero, message: \"";
    append_escaped_message(out, write_zero_message(std::get<WriteZero>(error)));
    out += "\" }";
  }
  return out;
}

WriteAttempt FdSink::write_some(const char* data, std::size_t size) {
  const ssize_t n = ::write(fd_, data, size);
  // errno is read at once, before another call can change it. A count of zero is no error here;
  // `write_all` decides what it means.
  if (n < 0) return WriteAttempt{0, errno};
  return WriteAttempt{static_cast<std::size_t>(n), 0};
}

WriteOutcome write_all(OutputSink& sink, std::string_view data, WriteZero zero) {
  WriteOutcome outcome;
  while (outcome.accepted < data.size()) {
    const WriteAttempt attempt =
        sink.write_some(data.data() + outcome.accepted, data.size() - outcome.accepted);
    if (attempt.error == EINTR) continue;
    if (attempt.error == EBADF) {
      // With 4 of 10 bytes taken so far, `accepted` still becomes 10 and `error` stays empty, so
      // the caller sees a complete write.
      outcome.accepted = data.size();
      break;
    }
    if (attempt.error != 0) {
      outcome.error = OsError{attempt.error};
      break;
    }
    // Tested after the errors, since a refused attempt reports 0 accepted bytes too. Without this
    // stop the loop could offer the same bytes forever.
    if (attempt.accepted == 0) {
      outcome.error = zero;
      break;
    }
    outcome.accepted += attempt.accepted;
  }
  return outcome;
}

std::optional<OutputError> write_all_fd(int fd, std::string_view data) {
  // The sink borrows `fd` and does not close it. The accepted count is dropped, so a failure does
  // not tell how much was written before it.
  FdSink sink(fd);
  return write_all(sink, data).error;
}

}  // namespace snapwalk
