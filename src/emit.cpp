#include "emit.hpp"

#include <cstring>
#include <string>

#include "text.hpp"

namespace snapwalk {

std::optional<OutputError> OutputBuffer::flush() {
  const WriteOutcome outcome =
      write_all(sink_, std::string_view(data_ + begin_, end_ - begin_), WriteZero::kBufferedData);
  begin_ += outcome.accepted;
  if (begin_ == end_) begin_ = end_ = 0;
  return outcome.error;
}

std::optional<OutputError> OutputBuffer::write(std::string_view head, std::string_view tail) {
  // Bytes accepted by an earlier failed hand-over leave a gap at the front; the free space
  // counts only what lies behind the fill mark, so close the gap first.
  if (begin_ != 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t size = head.size() + tail.size();
  if (size > kOutputBufferSize - end_) {
    if (std::optional<OutputError> error = flush()) return error;
  }
  if (size >= kOutputBufferSize) {
    // Straight through in one write, as the joined text would go (a path this long is rare).
    if (tail.empty()) return write_all(sink_, head).error;
    joined_.assign(head).append(tail);
    const std::optional<OutputError> error = write_all(sink_, joined_).error;
    joined_.clear();
    return error;
  }
  // (An empty part may have no bytes at all to copy from.)
  if (!head.empty()) std::memcpy(data_ + end_, head.data(), head.size());
  if (!tail.empty()) std::memcpy(data_ + end_ + head.size(), tail.data(), tail.size());
  end_ += size;
  return std::nullopt;
}

std::optional<OutputError> emit_entries(ResultList&& list, bool null, bool quote,
                                        OutputSink& sink) {
  std::optional<OutputError> error;
  OutputBuffer buffer(sink);
  std::string whole;
  std::string lossy_scratch;
  std::string lossy_name_scratch;
  std::string quote_scratch;
  const std::string_view separator = null ? std::string_view("\0", 1) : "\n";
  for (const ImageEntry& entry : list.entries()) {
    const EntryPath parts = list.parts(entry);
    // The NUL-separated form is for other programs: they get the name's own bytes, so
    // every listed path still names its file.
    if (quote) {
      // One word for the shell: the two parts joined first.
      whole.assign(parts.directory).append(parts.name);
      error =
          buffer.write(shell_quote(null ? whole : lossy_text(whole, lossy_scratch), quote_scratch));
    } else if (null) {
      error = buffer.write(parts.directory, parts.name);
    } else {
      // The directory's part ends in "/", so each part converts as it would in the path.
      error = buffer.write(lossy_text(parts.directory, lossy_scratch),
                           lossy_text(parts.name, lossy_name_scratch));
    }
    if (!error) error = buffer.write(separator);
    if (error) break;
  }
  list.clear();
  // With a short listing every byte goes out here, so a failure here is a lost listing and
  // is reported like any other; after an earlier failure only that one counts.
  std::optional<OutputError> last = buffer.flush();
  return error ? error : last;
}

}  // namespace snapwalk
