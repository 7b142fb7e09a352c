// The output buffer and emission against a sink whose answers are scripted.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "emit.hpp"
#include "entries.hpp"
#include "scripted_sink.hpp"

namespace snapwalk {
namespace {

using namespace std::string_literals;

using test::ScriptedSink;

// Drives OutputBuffer and emit_entries against a ScriptedSink, which answers each write attempt
// from its script and records the size asked for and the bytes accepted. Small pieces gather in
// the buffer, a piece that does not fit pushes the buffered bytes out first, and a flush or the
// end of emission hands over the rest. Once a script is used up, the sink accepts everything, so
// later attempts succeed.
std::string piece(std::size_t n, char c = 'x') {
  return std::string(n, c);
}

TEST(OutputBuffer, AppendsUntilFullThenHandsOn) {
  ScriptedSink sink;
  OutputBuffer buf(sink);
  ASSERT_EQ(buf.write(piece(8000)), std::nullopt);
  ASSERT_EQ(buf.write(piece(191, 'y')), std::nullopt);  // 1 byte of room left
  EXPECT_TRUE(sink.attempts.empty());
  ASSERT_EQ(buf.write("z"), std::nullopt);  // exactly the free space: appended, fills the buffer
  EXPECT_TRUE(sink.attempts.empty());
  // 8000 + 191 + 1 bytes make exactly 8192. Filling the buffer does not empty it; that waits for
  // the next write or a flush.
  EXPECT_EQ(buf.buffered(), kOutputBufferSize);
  ASSERT_EQ(buf.write("\n"), std::nullopt);  // the next piece hands the full buffer on
  EXPECT_EQ(sink.attempts, std::vector<std::size_t>{8192});
  EXPECT_EQ(buf.buffered(), 1u);
  ASSERT_EQ(buf.flush(), std::nullopt);
  EXPECT_EQ(sink.written, piece(8000) + piece(191, 'y') + "z\n");
}

TEST(OutputBuffer, LargePieceGoesStraightThrough) {
  ScriptedSink sink;
  OutputBuffer buf(sink);
  ASSERT_EQ(buf.write("head"), std::nullopt);
  // A piece as large as the whole buffer already counts as large, so 8192 bytes bypass it just as
  // 9000 do below.
  ASSERT_EQ(buf.write(piece(8192, 'L')), std::nullopt);
  // The buffered bytes go first, then the piece without passing through the buffer.
  EXPECT_EQ(sink.attempts, (std::vector<std::size_t>{4, 8192}));
  EXPECT_EQ(buf.buffered(), 0u);
  ASSERT_EQ(buf.write(piece(9000, 'M')), std::nullopt);
  EXPECT_EQ(sink.attempts.back(), 9000u);
  EXPECT_EQ(sink.written, "head" + piece(8192, 'L') + piece(9000, 'M'));
}

TEST(OutputBuffer, ShortWritesAndInterruptionsAreRepeated) {
  ScriptedSink sink;
  // Each pair is the bytes accepted and the errno for one attempt. The 10-byte piece does not fit
  // beside 8191, so the buffer is drained: 100 accepted leaves 8091, two interruptions repeat that
  // same size, and 5000 more leaves 3091 for the last attempt.
  sink.script = {{100, 0}, {0, EINTR}, {0, EINTR}, {5000, 0}, ScriptedSink::kAll};
  OutputBuffer buf(sink);
  ASSERT_EQ(buf.write(piece(8191, 'a')), std::nullopt);
  ASSERT_EQ(buf.write(piece(10, 'b')), std::nullopt);
  EXPECT_EQ(sink.attempts, (std::vector<std::size_t>{8191, 8091, 8091, 8091, 3091}));
  ASSERT_EQ(buf.flush(), std::nullopt);
  EXPECT_EQ(sink.written, piece(8191, 'a') + piece(10, 'b'));
}

TEST(OutputBuffer, FailuresAreReportedWithTheirKind) {
  {
    ScriptedSink sink;
    // Accepting no bytes without an error must end in a failure, not an endless retry. The kind
    // tells whether buffered bytes or a piece written directly met it.
    sink.script = {{0, 0}};
    OutputBuffer buf(sink);
    ASSERT_EQ(buf.write("abc"), std::nullopt);
    EXPECT_EQ(buf.flush(), OutputError{WriteZero::kBufferedData});
  }
  {
    ScriptedSink sink;
    sink.script = {{0, 0}};
    OutputBuffer buf(sink);
    EXPECT_EQ(buf.write(piece(8192)), OutputError{WriteZero::kWholeBuffer});
  }
  {
    // Bytes accepted before the failure leave the buffer; the rest stay for a later try.
    ScriptedSink sink;
    sink.script = {{3000, 0}, {0, EPIPE}};
    OutputBuffer buf(sink);
    ASSERT_EQ(buf.write(piece(8191)), std::nullopt);
    // The two new bytes need room first, and draining fails after 3000, so they are never stored.
    // That is why the later flush yields only the original 8191.
    EXPECT_EQ(buf.write(piece(2)), OutputError{OsError{EPIPE}});
    EXPECT_EQ(buf.buffered(), 8191u - 3000u);
    ASSERT_EQ(buf.flush(), std::nullopt);
    EXPECT_EQ(sink.written, piece(8191));
  }
}

TEST(OutputBuffer, BadDescriptorCountsAsWritten) {
  ScriptedSink sink;
  sink.script = {{0, EBADF}};
  OutputBuffer buf(sink);
  // The 9000 bytes are reported as written although the sink took none. The error does not stick
  // either: the tail reaches the sink normally.
  ASSERT_EQ(buf.write(piece(9000)), std::nullopt);
  ASSERT_EQ(buf.write("tail"), std::nullopt);
  EXPECT_EQ(buf.flush(), std::nullopt);
  EXPECT_EQ(sink.written, "tail");
}

ResultList list_of(const std::vector<std::string>& paths) {
  ResultList list;
  for (const std::string& p : paths) list.append(p, FileStatus{});
  return list;
}

TEST(EmitEntries, BytesPerMode) {
  const std::vector<std::string> paths = {"a.jpg", "b c.png", "d\xFF.gif", "e\nf.jpg"};
  struct Case {
    bool null;
    bool quote;
    std::string expected;
  };
  // The UTF-8 form of U+FFFD, which stands in for the invalid byte in newline mode; null mode
  // keeps the raw 0xFF.
  const std::string r = "\xEF\xBF\xBD";
  // The s suffix keeps the embedded NULs, where a plain literal would be cut at the first one.
  // Quotes appear only around names with a space or newline.
  const Case cases[] = {
      {false, false, "a.jpg\nb c.png\nd" + r + ".gif\ne\nf.jpg\n"},
      {false, true, "a.jpg\n\"b c.png\"\nd" + r + ".gif\n\"e\nf.jpg\"\n"},
      {true, false, "a.jpg\0b c.png\0d\xFF.gif\0e\nf.jpg\0"s},
      {true, true, "a.jpg\0\"b c.png\"\0d\xFF.gif\0\"e\nf.jpg\"\0"s},
  };
  for (const Case& c : cases) {
    ScriptedSink sink;
    EXPECT_EQ(emit_entries(list_of(paths), c.null, c.quote, sink), std::nullopt);
    EXPECT_EQ(sink.written, c.expected) << "null=" << c.null << " quote=" << c.quote;
    EXPECT_EQ(sink.attempts.size(), 1u);  // short output goes out in one write at the end
  }
  ScriptedSink sink;
  EXPECT_EQ(emit_entries(ResultList{}, false, false, sink), std::nullopt);
  EXPECT_TRUE(sink.attempts.empty());
}

// Paths held as a directory and a name go out in the blocks their whole texts would: the
// buffer's rule sees each path as one piece of the whole length, then the separator. 100
// paths of 104 bytes in one directory: 78 whole lines fill 8190 bytes, and the 79th does
// not fit the 2 left, so it starts the second block.
TEST(EmitEntries, APathInTwoPartsIsOnePieceToTheBuffer) {
  const std::string r = "\xEF\xBF\xBD";
  struct Directory {
    std::string prefix;
    std::vector<std::string> names;
  };
  std::vector<Directory> trees(2);
  for (int i = 1; i <= 100; ++i) {
    std::string digits = std::to_string(i);
    trees[0].names.push_back(std::string(98 - digits.size(), '0') + digits + ".jpg");
  }
  trees[0].prefix = "d/";
  // Several directories, names that are not UTF-8 or need quoting, and one path longer than
  // the buffer, whose parts go straight through as one write.
  trees.push_back({"a/b c/", {"x.jpg", "y\xFF.png", std::string(300, 'n') + ".jpg"}});
  trees.push_back({"e\xC3/", {"\xA9.jpg", "'q'.gif"}});
  trees.push_back({std::string(5000, 'p') + "/", {std::string(4000, 'q') + ".jpg", "s.jpg"}});
  for (std::size_t i = 0; i < 50; ++i) {
    trees.push_back({"dir" + std::to_string(i) + "/", {std::string(150 + i, 'f') + ".tiff"}});
  }
  const auto two_parts = [&](std::size_t count) {
    ResultList list;
    for (std::size_t t = 0; t < count; ++t) {
      const auto id = list.add_directory(trees[t].prefix);
      for (const std::string& name : trees[t].names) list.append(*id, name, FileStatus{});
    }
    return list;
  };
  const auto whole = [&](std::size_t count) {
    ResultList list;
    for (std::size_t t = 0; t < count; ++t) {
      for (const std::string& name : trees[t].names) list.append(trees[t].prefix + name, {});
    }
    return list;
  };
  {
    ScriptedSink sink;
    ASSERT_EQ(emit_entries(two_parts(1), false, false, sink), std::nullopt);
    EXPECT_EQ(sink.attempts, (std::vector<std::size_t>{8190, 2310}));
  }
  for (const bool null : {false, true}) {
    for (const bool quote : {false, true}) {
      SCOPED_TRACE(testing::Message() << "null=" << null << " quote=" << quote);
      ScriptedSink parts_sink, whole_sink;
      ASSERT_EQ(emit_entries(two_parts(trees.size()), null, quote, parts_sink), std::nullopt);
      ASSERT_EQ(emit_entries(whole(trees.size()), null, quote, whole_sink), std::nullopt);
      EXPECT_EQ(parts_sink.attempts, whole_sink.attempts);
      EXPECT_EQ(parts_sink.written, whole_sink.written);
      EXPECT_GT(parts_sink.attempts.size(), 3u);
    }
  }
}

TEST(EmitEntries, FinalHandOverFailureIsReported) {
  ScriptedSink sink;
  // One short path stays buffered until the end, so this refusal can surface only through the
  // final flush.
  sink.script = {{0, ENOSPC}};
  EXPECT_EQ(emit_entries(list_of({"a.jpg"}), false, false, sink), OutputError{OsError{ENOSPC}});
}

TEST(EmitEntries, StopsAtFirstFailureAndTriesOnceMoreAtRelease) {
  std::vector<std::string> paths;
  // Each path with its newline takes at most 13 bytes, 24,890 in all, enough to fill the buffer
  // more than twice and so reach the refused second block.
  for (int i = 0; i < 2000; ++i) paths.push_back("dir/" + std::to_string(i) + ".jpg");
  ScriptedSink sink;
  sink.script = {ScriptedSink::kAll, {0, EPIPE}};
  EXPECT_EQ(emit_entries(list_of(paths), false, false, sink), OutputError{OsError{EPIPE}});
  // First block out, second refused, then one more attempt at release.
  EXPECT_EQ(sink.attempts.size(), 3u);
  EXPECT_GT(sink.attempts[0], kOutputBufferSize - 16);
  std::string all;
  for (const std::string& p : paths) all += p + "\n";
  // What was accepted must be an unbroken prefix of the full output: the retry at release may
  // neither skip nor repeat bytes.
  ASSERT_GE(all.size(), sink.written.size());
  EXPECT_EQ(all.substr(0, sink.written.size()), sink.written);
}

}  // namespace
}  // namespace snapwalk
