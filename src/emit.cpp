#include "emit.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "collect.hpp"

namespace snapwalk {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `p` (at most `n` bytes available), or 0 when the
// bytes there do not form one. `*consumed` receives the length of the maximal subpart that
// one replacement character stands for.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t* consumed) {
  const unsigned char lead = p[0];
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) {
    *consumed = 1;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *consumed = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) break;
    const unsigned char c = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  *consumed = i;
  return i == need + 1 ? i : 0;
}

// Index of the first byte that does not start a well-formed sequence, or the size.
std::size_t valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Paths are mostly ASCII: skip eight of those bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed;
    const std::size_t len = sequence_length(p + i, n - i, &consumed);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Which bytes make `shell_quote` wrap a text in double quotes.
constexpr bool is_trigger(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '\\':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

struct TriggerTable {
  bool trigger[256];
  constexpr TriggerTable() : trigger() {
    for (int c = 0; c < 256; ++c) trigger[c] = is_trigger(static_cast<unsigned char>(c));
  }
};
constexpr TriggerTable kTriggers;

void append_escaped_message(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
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

bool is_valid_utf8(std::string_view bytes) {
  return valid_prefix(bytes) == bytes.size();
}

std::string_view lossy_text(std::string_view bytes, std::string& scratch) {
  std::size_t i = valid_prefix(bytes);
  if (i == bytes.size()) return bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  scratch.assign(bytes.data(), i);
  while (i < n) {
    std::size_t consumed;
    const std::size_t len = sequence_length(p + i, n - i, &consumed);
    if (len != 0) {
      scratch.append(bytes.data() + i, len);
      i += len;
    } else {
      scratch += kReplacement;
      i += consumed;
    }
  }
  return scratch;
}

std::string lossy_string(std::string_view bytes) {
  std::string scratch;
  const std::string_view text = lossy_text(bytes, scratch);
  if (text.data() == bytes.data()) return std::string(bytes);
  return scratch;
}

std::string_view shell_quote(std::string_view text, std::string& scratch) {
  if (text.empty()) return "\"\"";
  std::size_t first = 0;
  while (first < text.size() && !kTriggers.trigger[static_cast<unsigned char>(text[first])]) {
    ++first;
  }
  if (first == text.size()) return text;
  scratch.clear();
  scratch.reserve(text.size() + 8);
  scratch += '"';
  scratch.append(text.data(), first);
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '$' || c == '\\' || c == '`') scratch += '\\';
    scratch += c;
  }
  scratch += '"';
  return scratch;
}

std::string_view error_kind_name(int err) {
  switch (err) {
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EINTR:
      return "Interrupted";
    case E2BIG:
      return "ArgumentListTooLong";
    case EAGAIN:
      return "WouldBlock";
    case ENOMEM:
      return "OutOfMemory";
    case EACCES:
      return "PermissionDenied";
    case EBUSY:
      return "ResourceBusy";
    case EEXIST:
      return "AlreadyExists";
    case EXDEV:
      return "CrossesDevices";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINVAL:
      return "InvalidInput";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EFBIG:
      return "FileTooLarge";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EMLINK:
      return "TooManyLinks";
    case EPIPE:
      return "BrokenPipe";
    case EDEADLK:
      return "Deadlock";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENOSYS:
      return "Unsupported";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ELOOP:
      return "FilesystemLoop";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ECONNRESET:
      return "ConnectionReset";
    case ENOTCONN:
      return "NotConnected";
    case ETIMEDOUT:
      return "TimedOut";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    default:
      return "Uncategorized";
  }
}

std::string error_kind_description(const OutputError& error) {
  if (!error.is_os()) return "write zero";
  switch (error.code) {
    case EPERM:
    case EACCES:
      return "permission denied";
    case ENOENT:
      return "entity not found";
    case EINTR:
      return "operation interrupted";
    case EAGAIN:
      return "operation would block";
    case ENOMEM:
      return "out of memory";
    case EINVAL:
      return "invalid input parameter";
    case EFBIG:
      return "file too large";
    case ENOSPC:
      return "no storage space";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EPIPE:
      return "broken pipe";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EIO:
      return "input/output error";
    default: {
      // No short description of its own: the C library's text, in lower case.
      char buf[256];
      std::string text = lossy_string(strerror_r(error.code, buf, sizeof buf));
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return text;
    }
  }
}

std::string render_output_error(const OutputError& error) {
  std::string out;
  if (error.is_os()) {
    char buf[256];
    const char* text = strerror_r(error.code, buf, sizeof buf);
    out += "Os { code: ";
    out += std::to_string(error.code);
    out += ", kind: ";
    out += error_kind_name(error.code);
    out += ", message: \"";
    append_escaped_message(out, lossy_string(text));
    out += "\" }";
  } else {
    out += "Error { kind: WriteZero, message: \"";
    append_escaped_message(out, error.message);
    out += "\" }";
  }
  return out;
}

WriteAttempt FdSink::write_some(const char* data, std::size_t size) {
  const ssize_t n = ::write(fd_, data, size);
  if (n < 0) return WriteAttempt{0, errno};
  return WriteAttempt{static_cast<std::size_t>(n), 0};
}

bool write_all(OutputSink& sink, std::string_view data, OutputError* error,
               std::string_view zero_message, std::size_t* accepted) {
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const WriteAttempt attempt = sink.write_some(data.data() + done, data.size() - done);
    if (attempt.error == EINTR) continue;
    // A descriptor that is not open for writing swallows the output, as /dev/null would.
    if (attempt.error == EBADF) {
      done = data.size();
      break;
    }
    if (attempt.error != 0 || attempt.accepted == 0) {
      if (error) {
        *error = attempt.error != 0 ? OutputError::os(attempt.error)
                                    : OutputError::write_zero(zero_message);
      }
      ok = false;
      break;
    }
    done += attempt.accepted;
  }
  if (accepted) *accepted = done;
  return ok;
}

bool write_all_fd(int fd, std::string_view data, OutputError* error) {
  FdSink sink(fd);
  return write_all(sink, data, error);
}

bool OutputBuffer::flush(OutputError* error) {
  std::size_t accepted = 0;
  const bool ok = write_all(sink_, std::string_view(data_ + begin_, end_ - begin_), error,
                            kBufferedWriteZero, &accepted);
  begin_ += accepted;
  if (begin_ == end_) begin_ = end_ = 0;
  return ok;
}

bool OutputBuffer::write(std::string_view piece, OutputError* error) {
  // Bytes accepted by an earlier failed hand-over leave a gap at the front; the free space
  // counts only what lies behind the fill mark, so close the gap first.
  if (begin_ != 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t free_space = kOutputBufferSize - end_;
  if (piece.size() < free_space) {
    std::memcpy(data_ + end_, piece.data(), piece.size());
    end_ += piece.size();
    return true;
  }
  if (piece.size() > free_space && !flush(error)) return false;
  if (piece.size() < kOutputBufferSize) {
    std::memcpy(data_ + end_, piece.data(), piece.size());
    end_ += piece.size();
    return true;
  }
  return write_all(sink_, piece, error, kWholeWriteZero);
}

EmitResult emit_entries(ResultList&& list, bool null, bool quote, OutputSink& sink) {
  EmitResult result;
  {
    OutputBuffer buffer(sink);
    std::string lossy_scratch;
    std::string quote_scratch;
    const std::string_view separator = null ? std::string_view("\0", 1) : "\n";
    for (const ImageEntry& entry : list.entries()) {
      std::string_view text = list.path(entry);
      // The NUL-separated form is for other programs: they get the name's own bytes, so
      // every listed path still names its file.
      if (!null) text = lossy_text(text, lossy_scratch);
      if (quote) text = shell_quote(text, quote_scratch);
      if (!buffer.write(text, &result.error) || !buffer.write(separator, &result.error)) {
        result.ok = false;
        break;
      }
    }
    list.clear();
    if (result.ok) {
      // With a short listing every byte goes out here, so a failure here is a lost listing
      // and is reported like any other.
      result.ok = buffer.flush(&result.error);
    } else {
      OutputError ignored;
      buffer.flush(&ignored);
    }
  }
  return result;
}

}  // namespace snapwalk
