// lossy_text, shell_quote and the rendering of output errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "output.hpp"
#include "support.hpp"
#include "text.hpp"

namespace snapwalk {
namespace {

// A std::string rather than a literal, so the tables below can join copies with +.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// One U+FFFD stands for the longest run of bytes that could still begin a valid sequence. E2 82
// before "A" is such a run, so two bytes give one mark. After ED only 80..9F may follow, so in ED
// A0 80 the ED is replaced alone, then A0 and 80 each as stray continuation bytes: three marks.
TEST(LossyText, ReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\xFFb" would be
  // read as one oversized escape. The NUL case passes its length, 3 + 1 + 6 = 10, since
  // construction from a plain literal would stop at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain/ascii.jpg", "plain/ascii.jpg"},
      {"caf\xC3\xA9.png", "caf\xC3\xA9.png"},
      {"\xF0\x9F\x93\xB7 camera", "\xF0\x9F\x93\xB7 camera"},
      {"\xFF", kR},
      {"a\xFF"
       "b",
       "a" + kR + "b"},
      {"\xE2\x82"
       "A",
       kR + "A"},                               // truncated sequence, then a fresh start
      {"\xED\xA0\x80", kR + kR + kR},           // encoded surrogate
      {"\xC0\x80", kR + kR},                    // overlong lead bytes never start a sequence
      {"\xF0\x9F", kR},                         // cut off by the end
      {"\xE0\x80\x80", kR + kR + kR},           // 0xE0 needs 0xA0..0xBF next
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xF5\x80", kR + kR},
      {"\x80\x80", kR + kR},
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + kR},
      {"\xF0\x9F\x93"
       "x\xC3",
       kR + "x" + kR},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const Case& c : cases) {
    // Declared before the view and kept alive beside it, because the result may point into this
    // buffer.
    std::string scratch;
    const std::string_view got = lossy_text(c.in, scratch);
    EXPECT_EQ(std::string(got), c.out) << "input bytes: " << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(LossyText, ValidInputIsReturnedWithoutCopy) {
  const std::string in = "pics/2024/IMG_0001.jpg";
  std::string scratch;
  // Compares addresses, not text: a copy would hold equal characters and still fail here.
  EXPECT_EQ(lossy_text(in, scratch).data(), in.data());
  EXPECT_TRUE(scratch.empty());
}

TEST(ShellQuote, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Inside double quotes the shell still interprets $, `, " and \, so these gain a backslash; a
  // single quote or newline stays as it is. An empty name becomes "" so that it remains an
  // argument.
  const Case cases[] = {
      {"", "\"\""},
      {"plain.jpg", "plain.jpg"},
      {"a b.jpg", "\"a b.jpg\""},
      {"it's.jpg", "\"it's.jpg\""},
      {"a=b", "\"a=b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"$HOME", "\"\\$HOME\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"`cmd`", "\"\\`cmd\\`\""},
      {"wow!{a,b}^].jpg", "wow!{a,b}^].jpg"},  // not triggers
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x01\x7F", "\x01\x7F"},
      {"x\xFF y", "\"x\xFF y\""},  // works on bytes
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(std::string(shell_quote(c.in, scratch)), c.out) << testing::PrintToString(c.in);
  }
  // Each of the 23 trigger bytes, alone in a name, makes it quoted; every other byte does not.
  const std::string triggers = "\t\n\r \"#$%&'()*;<=>?[\\`|~";
  ASSERT_EQ(triggers.size(), 23u);
  // Starts at 1 because a shell argument cannot contain NUL. The letters on both sides keep the
  // tested byte away from the ends of the name.
  for (int b = 1; b < 256; ++b) {
    const std::string in = {'a', static_cast<char>(b), 'b'};
    std::string scratch;
    const std::string out(shell_quote(in, scratch));
    const bool quoted = triggers.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(out != in, quoted) << "byte " << b;
  }
}

// The quoted form, read back by a real POSIX shell, gives the original text.
TEST(ShellQuote, RoundTripsThroughShell) {
  // The fixed seed and plain % give the same names on every run, so a failure can be repeated.
  std::mt19937 rng(20261220);
  // C3 and A9 are drawn as separate bytes, so names can also contain broken UTF-8.
  const std::string alphabet = "ab \t\n\r\"#$%&'()*;<=>?[\\`|~!{},^]-_./:@\xC3\xA9";
  std::string script;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    std::string name;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) name += alphabet[rng() % alphabet.size()];
    std::string scratch;
    script += "printf '%s\\0' " + std::string(shell_quote(name, scratch)) + "\n";
    names.push_back(name);
  }
  std::string path = test::temp_root() + "/snapwalk-test-quote-XXXXXX";
  // mkstemp overwrites the XXXXXX in place, so path then holds the real file name for the shell
  // and for unlink.
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  FILE* p = popen(("/bin/sh " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  unlink(path.c_str());
  std::string expected;
  // The char '\0' appends one byte; the string "\0" would append nothing.
  for (const std::string& name : names) expected += name + '\0';
  EXPECT_EQ(got, expected);
}

// The codes and message texts are those of Linux. A WriteZero error has no OS number, so its form
// leaves out the code field.
TEST(OutputErrorRendering, OsAndWriteZero) {
  EXPECT_EQ(render_output_error(OsError{EPIPE}),
            "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
  EXPECT_EQ(render_output_error(OsError{ENOSPC}),
            "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
  EXPECT_EQ(render_output_error(OsError{EIO}),
            "Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }");
  EXPECT_EQ(render_output_error(WriteZero::kBufferedData),
            "Error { kind: WriteZero, message: \"failed to write the buffered data\" }");
  EXPECT_EQ(render_output_error(WriteZero::kWholeBuffer),
            "Error { kind: WriteZero, message: \"failed to write whole buffer\" }");
  // Different errno values can share a kind, as EPERM and EACCES do; EBADF and EIO check the
  // fallback name.
  const std::pair<int, std::string_view> kinds[] = {
      {EPERM, "PermissionDenied"},
      {EACCES, "PermissionDenied"},
      {ENAMETOOLONG, "InvalidFilename"},
      {ELOOP, "FilesystemLoop"},
      {EDQUOT, "FilesystemQuotaExceeded"},
      {ESTALE, "StaleNetworkFileHandle"},
      {EAGAIN, "WouldBlock"},
      {EBADF, "Uncategorized"},
      {EIO, "Uncategorized"},
  };
  for (const auto& [err, name] : kinds) EXPECT_EQ(error_kind_name(err), name) << err;
}

}  // namespace
}  // namespace snapwalk
