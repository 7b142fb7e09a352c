// Fault injection through the real binary: scripted write results, descriptor and stack
// limits, permissions that bite, trees that change during the walk, link loops, random
// command lines and exhausted memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support.hpp"

namespace snapwalk {
namespace {

using test::RunOptions;
using test::RunResult;
using test::Stream;

using test::kSanitized;
RunOptions with_write_script(const std::string& cwd, const std::string& script) {
  RunOptions options;
  options.cwd = cwd;
  options.env_extra = {"LD_PRELOAD=" SNAPWALK_WRITE_SHIM, "SNAPWALK_WRITE_SCRIPT=" + script};
  return options;
}

// "PREFIX<digits>SUFFIX" exactly, with at least one digit.
bool digits_between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (text.size() <= prefix.size() + suffix.size()) return false;
  if (text.substr(0, prefix.size()) != prefix) return false;
  if (text.substr(text.size() - suffix.size()) != suffix) return false;
  const std::string_view middle =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string kBufferedZero =
    "Error: Error { kind: WriteZero, message: \"failed to write the buffered data\" }\n";
const std::string kWholeZero =
    "Error: Error { kind: WriteZero, message: \"failed to write whole buffer\" }\n";

class WriteFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the write shim cannot be preloaded under the sanitizers";
    test::make_tree(dir_.path(), {"small/", "small/a.jpg", "small/b.png"});
    test::make_numbered_files(dir_.path(), "big", 2000, std::string(20, 'p'), ".jpg");
    // One path whose newline-mode text is longer than the whole buffer: every byte of the
    // names becomes a three-byte U+FFFD.
    std::string rel = "long";
    test::make_tree(dir_.path(), {"long/"});
    for (int level = 0; level < 14; ++level) {
      rel += "/" + std::string(250, '\xFF');
      test::make_tree(dir_.path(), {rel + "/"});
    }
    long_file_ = rel + "/x.jpg";
    test::make_tree(dir_.path(), {long_file_});
  }
  test::TempDir dir_;
  std::string long_file_;
};

TEST_F(WriteFaults, ScriptedResults) {
  const std::string small = "small/a.jpg\nsmall/b.png\n";
  const std::string small_sorted = test::run({"-n", "small"}, RunOptions{.cwd = dir_.path()}).out;
  ASSERT_EQ(small_sorted.size(), small.size());
  const std::string big = test::run({"-n", "big"}, RunOptions{.cwd = dir_.path()}).out;
  ASSERT_GT(big.size(), 4 * 8192u);
  struct Case {
    std::string target;
    std::string script;
    std::string err;
    int status;
    enum { kWhole, kPrefix, kNothing } output;  // of the run without a script
  };
  const Case cases[] = {
      {"small", "zero", kBufferedZero, 1, Case::kNothing},
      {"small", "err:28",
       "Error: Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n", 1,
       Case::kNothing},
      {"small", "err:5",
       "Error: Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n", 1,
       Case::kNothing},
      {"small", "eintr,eintr,short:3,eintr,short:1,eintr", "", 0, Case::kWhole},
      // EBADF: the one write counts as done, so it is neither retried nor reported.
      {"small", "err:9", "", 0, Case::kNothing},
      {"big", "eintr,short:1000,eintr,short:1,short:7000,eintr,eintr,short:5", "", 0, Case::kWhole},
      {"big", "pass,short:100,zero", kBufferedZero, 1, Case::kPrefix},
      {"big", "pass,pass,err:32",
       "Error: Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }\n", 1, Case::kPrefix},
      {long_file_, "zero", kWholeZero, 1, Case::kNothing},
      {long_file_, "short:5000,eintr,short:5000", "", 0, Case::kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 10) + " " + c.script);
    const std::string whole = test::run({"-n", c.target}, RunOptions{.cwd = dir_.path()}).out;
    const RunResult r = test::run({"-n", c.target}, with_write_script(dir_.path(), c.script));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    switch (c.output) {
      case Case::kWhole:
        EXPECT_EQ(r.out, whole);
        break;
      case Case::kPrefix:
        EXPECT_GT(r.out.size(), 0u);
        EXPECT_LT(r.out.size(), whole.size());
        EXPECT_EQ(r.out, whole.substr(0, r.out.size()));
        break;
      case Case::kNothing:
        EXPECT_EQ(r.out, "");
        break;
    }
  }
}

// A warning that cannot be written (stderr closed, a pipe nobody reads, a full disk) is
// lost; the run is not.
TEST(Descriptors, WarningIntoClosedOrBrokenStderr) {
  test::TempDir dir;
  test::make_tree(dir.path(), {"a.jpg", "b.\xFF"});
  for (const Stream err : {Stream::kClosed, Stream::kBrokenPipe, Stream::kDevFull}) {
    SCOPED_TRACE(static_cast<int>(err));
    const RunResult r = test::run({}, RunOptions{.cwd = dir.path(), .err = err});
    EXPECT_RUN(r, "./a.jpg\n", "", 0);
  }
}

TEST(Limits, DescriptorLimitSkipsDeeperLevelsSilently) {
  test::TempDir dir;
  test::make_chain(dir.path(), 60, [](int) { return std::string("i.jpg"); });
  const RunResult full = test::run({"-n", "d"}, RunOptions{.cwd = dir.path()});
  ASSERT_EQ(std::count(full.out.begin(), full.out.end(), '\n'), 60);
  const RunResult r = test::run(
      {"-n", "d"}, RunOptions{.cwd = dir.path(), .launcher = {"/usr/bin/prlimit", "--nofile=20"}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const long listed = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_GT(listed, 5);
  EXPECT_LT(listed, 20);
  EXPECT_EQ(r.out, full.out.substr(0, r.out.size()));
}

// Queries in batches keep finished listings open until their answers are in; a run with
// them reaches exactly as deep under a descriptor limit as one without.
TEST(Limits, DescriptorLimitIsTheSameWithQueriesInBatches) {
  if (!SNAPWALK_HAVE_URING) GTEST_SKIP() << "this build has no io_uring (SNAPWALK_URING=OFF)";
  test::TempDir dir;
  std::string level = "d";
  for (int depth = 0; depth < 40; ++depth, level += "/d") {
    test::make_numbered_files(dir.path(), level, 12, "i", ".jpg");
  }
  RunOptions limited{.cwd = dir.path(), .launcher = {"/usr/bin/prlimit", "--nofile=24"}};
  const RunResult batched = test::run({"d"}, limited);
  limited.launcher = {SNAPWALK_NO_URING, "/usr/bin/prlimit", "--nofile=24"};
  const RunResult plain = test::run({"d"}, limited);
  EXPECT_EQ(batched.err, "");
  EXPECT_EQ(batched.status, 0);
  EXPECT_EQ(batched.out, plain.out);
  const long listed = std::count(batched.out.begin(), batched.out.end(), '\n');
  EXPECT_GT(listed, 5 * 12);
  EXPECT_LT(listed, 40 * 12);
}

// Where the limit is hit, read-ahead gives its descriptors back and forgets what it knew,
// the directory being opened included: the walk goes on in records of its own, through
// many more directories, and lists exactly what a run without io_uring lists. (Read-ahead
// runs here in the build that always reads ahead, where CI runs this suite too; its
// look-ups take a table of 256 files, which a lower limit refuses.)
TEST(Limits, DescriptorLimitWhileReadingAheadListsWhatAPlainWalkDoes) {
  if (!SNAPWALK_HAVE_URING) GTEST_SKIP() << "this build has no io_uring (SNAPWALK_URING=OFF)";
  test::TempDir dir;
  test::make_tree(dir.path(), {"d/"});
  constexpr int kBranches = 4;
  constexpr int kDepth = 700;
  for (int branch = 0; branch < kBranches; ++branch) {
    std::string level = "d/b" + std::to_string(branch);
    for (int depth = 0; depth < kDepth; ++depth, level += "/d") {
      test::make_tree(dir.path(), {level + "/", level + "/s/", level + "/i.jpg"});
    }
  }
  for (const char* mode : {"-n", "-a"}) {
    RunOptions limited{.cwd = dir.path(), .launcher = {"/usr/bin/prlimit", "--nofile=600"}};
    const RunResult ahead = test::run({mode, "d"}, limited);
    limited.launcher = {SNAPWALK_NO_URING, "/usr/bin/prlimit", "--nofile=600"};
    const RunResult plain = test::run({mode, "d"}, limited);
    EXPECT_EQ(ahead.err, "") << mode;
    EXPECT_EQ(ahead.status, 0) << mode;
    EXPECT_EQ(ahead.out, plain.out) << mode;
    const long listed = std::count(plain.out.begin(), plain.out.end(), '\n');
    EXPECT_GT(listed, kBranches * 400) << mode;
    EXPECT_LT(listed, kBranches * kDepth) << mode;
  }
}

// A soft limit on descriptors below the hard one is the user's, and no part of the run
// raises it: a chain deeper than the limit lists nothing at its end, sorted or not, and
// no call sets a limit.
TEST(Limits, ASoftDescriptorLimitIsNeverRaised) {
  test::TempDir dir;
  const std::vector<std::string> files = test::make_chain(dir.path(), 150, [](int level) {
    return level == 150 ? std::string("x.jpg") : std::string();
  });
  ASSERT_EQ(files.size(), 1u);
  const std::vector<std::string> soft_limit = {"/bin/sh", "-c", "ulimit -Sn 100 && exec \"$@\"",
                                               "sh"};
  for (const char* mode : {"-n", "-a"}) {
    EXPECT_RUN(test::run({mode, "d"}, RunOptions{.cwd = dir.path(), .launcher = soft_limit}), "",
               "", 0);
  }
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  // The leak checker does not run under a tracer.
  RunOptions traced{
      .cwd = dir.path(), .env_extra = {"ASAN_OPTIONS=detect_leaks=0"}, .launcher = soft_limit};
  traced.launcher.insert(traced.launcher.end(), {strace_path, "-f", "-o", dir / "calls", "-e",
                                                 "trace=setrlimit,prlimit64"});
  EXPECT_RUN(test::run({"d"}, traced), "", "", 0);
  // prlimit64 with a new limit shows it in braces; one that only reads shows NULL there.
  // (The sanitizers' runtime turns core dumps off itself.)
  const std::string calls = test::read_file(dir / "calls");
  EXPECT_EQ(calls.find("setrlimit("), std::string::npos) << calls;
  for (std::size_t at = calls.find("prlimit64("); at != std::string::npos;
       at = calls.find("prlimit64(", at + 1)) {
    if (kSanitized && calls.compare(at, 26, "prlimit64(0, RLIMIT_CORE, ") == 0) continue;
    const std::size_t comma = calls.find(", ", calls.find(", ", at) + 2);
    EXPECT_EQ(calls.compare(comma, 6, ", NULL"), 0) << calls.substr(at, 80);
  }
}

// Read-ahead opens a directory from the one above it, which it holds open, not by its
// whole path from the walk's first directory: every open it makes is of one name. (Only
// a build that read ahead here has any; its look-ups go through io_uring, unseen.)
TEST(ReadAhead, OpensEachDirectoryFromTheOneAbove) {
  test::TempDir dir;
  std::vector<std::string> entries = {"t/"};
  std::vector<std::string> level = {"t"};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (const std::string& parent : level) {
      for (const char* name : {"aa", "bb", "cc", "dd"}) next.push_back(parent + "/" + name);
    }
    for (const std::string& d : next) entries.push_back(d + "/");
    level = std::move(next);
  }
  for (const std::string& leaf : level) entries.push_back(leaf + "/x.jpg");
  test::make_tree(dir.path(), entries);
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  RunOptions traced{.cwd = dir.path(),
                    .env_extra = {"ASAN_OPTIONS=detect_leaks=0"},
                    .launcher = {strace_path, "-f", "-o", dir / "calls", "-e", "trace=openat2"}};
  const RunResult result = test::run({"-n", "t"}, traced);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 256);
  const std::string calls = test::read_file(dir / "calls");
  std::size_t opens = 0;
  for (std::size_t at = calls.find("openat2("); at != std::string::npos;
       at = calls.find("openat2(", at + 1)) {
    const std::size_t quote = calls.find('"', at);
    const std::string path = calls.substr(quote + 1, calls.find('"', quote + 1) - quote - 1);
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    ++opens;
  }
  if (opens == 0) GTEST_SKIP() << "this build did not read ahead on this walk";
}

// Where io_uring is refused, every query is made one at a time, with the same output.
TEST(Fallback, RefusedIoUringGivesTheSameOutput) {
  test::TempDir dir;
  test::make_standard_trees(dir.path(), {test::Tree::kBasic, test::Tree::kLinks, test::Tree::kTimes,
                                         test::Tree::kWeirdNames});
  for (int i = 0; i < 6; ++i) {
    test::make_numbered_files(dir.path(), "pics/2024/m" + std::to_string(i), 40, "IMG_", ".jpg",
                              100'000 + 100 * i);
  }
  for (const char* mode : {"-0", "--quote"}) {
    SCOPED_TRACE(mode);
    const RunResult batched = test::run({mode, "pics", "u", "q"}, RunOptions{.cwd = dir.path()});
    const RunResult plain = test::run(
        {mode, "pics", "u", "q"}, RunOptions{.cwd = dir.path(), .launcher = {SNAPWALK_NO_URING}});
    EXPECT_RUN(batched, plain.out, plain.err, 0);
    EXPECT_EQ(plain.status, 0);
    if (mode[1] == '0') {
      EXPECT_EQ(std::count(batched.out.begin(), batched.out.end(), '\0'), 250);
    }
  }
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  if (!SNAPWALK_HAVE_URING) GTEST_SKIP() << "this build has no io_uring (SNAPWALK_URING=OFF)";
  if (!test::io_uring_allowed()) GTEST_SKIP() << "io_uring is refused to this whole test run";
  // The two runs really took the two ways: system calls counted by strace. With the ring
  // the 240 files' status queries are not the program's own calls (and where the ring has
  // a poll thread, it may not even enter the kernel to hand them over).
  const std::vector<std::string> strace = {
      strace_path, "-f",         "-c", "-e", "trace=io_uring_setup,io_uring_enter,statx",
      "-o",        dir / "trace"};
  const auto calls = test::strace_calls;
  RunOptions traced{.cwd = dir.path(), .launcher = strace};
  test::run({"pics"}, traced);
  const std::string with_ring = test::read_file(dir / "trace");
  EXPECT_NE(with_ring.find("io_uring_setup"), std::string::npos) << with_ring;
  EXPECT_LT(calls(with_ring, "statx"), 40) << with_ring;
  traced.launcher.insert(traced.launcher.begin(), SNAPWALK_NO_URING);
  test::run({"pics"}, traced);
  const std::string refused = test::read_file(dir / "trace");
  EXPECT_EQ(refused.find("io_uring_enter"), std::string::npos) << refused;
  EXPECT_NE(refused.find("io_uring_setup"), std::string::npos) << refused;
  EXPECT_GE(calls(refused, "statx"), 240) << refused;
}

// A kernel without statx (ENOSYS): every status query and the check that a directory may
// be searched go to fstatat, and the output is the same, sorted or not.
TEST(Fallback, NoStatxGivesTheSameOutput) {
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  test::make_tree(dir.path(), {"t/", "t/a/", "t/a/b/"});
  test::make_numbered_files(dir.path(), "t/a", 12, "IMG_", ".jpg", 200'000);
  test::make_numbered_files(dir.path(), "t/a/b", 3, "IMG_", ".png", 100'000);
  for (const char* mode : {"-n", "-0"}) {
    SCOPED_TRACE(mode);
    const RunResult healthy = test::run({mode, "t"}, RunOptions{.cwd = dir.path()});
    ASSERT_EQ(std::count(healthy.out.begin(), healthy.out.end(), mode[1] == 'n' ? '\n' : '\0'), 15);
    const RunResult r =
        test::run({mode, "t"}, RunOptions{.cwd = dir.path(),
                                          .env_extra = {"ASAN_OPTIONS=detect_leaks=0"},
                                          .launcher = {strace_path, "-f", "-o", "/dev/null", "-e",
                                                       "inject=statx:error=ENOSYS"}});
    EXPECT_RUN(r, healthy.out, healthy.err, 0);
  }
}

// The ring failing for good at any point, in any of the ways its system call can fail,
// or interrupted on every call, changes nothing: every query it leaves unanswered is asked
// again one at a time. Distinct times, so that an answer given to the wrong file, or none,
// shows in the order.
TEST(Fallback, FailingRingGivesTheHealthyOutput) {
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  if (!SNAPWALK_HAVE_URING) GTEST_SKIP() << "this build has no io_uring (SNAPWALK_URING=OFF)";
  if (!test::io_uring_allowed()) GTEST_SKIP() << "io_uring is refused to this whole test run";
  test::TempDir dir;
  test::make_tree(dir.path(), {"t/"});
  for (int i = 0; i < 5; ++i) {
    test::make_numbered_files(dir.path(), "t/d" + std::to_string(i), 40, "IMG_", ".jpg",
                              200'000 + 100 * i);
  }
  test::make_numbered_files(dir.path(), "t/big", 600, "IMG_", ".png", 300'000);
  // Longer than one of the walk's reads, with a subdirectory that read-ahead hears from
  // the walk's listing and looks up from a duplicate of the walk's descriptor.
  test::make_numbered_files(dir.path(), "t/long", 2'500, "notes_", ".txt", 400'000);
  test::make_tree(dir.path(), {"t/d2/scan.\xFF", "t/long/sub/"});
  const RunResult healthy = test::run({"t"}, RunOptions{.cwd = dir.path()});
  ASSERT_EQ(std::count(healthy.out.begin(), healthy.out.end(), '\n'), 800);
  // The leak checker does not run under a tracer.
  RunOptions traced{.cwd = dir.path(), .env_extra = {"ASAN_OPTIONS=detect_leaks=0"}};
  // Runs under strace with `call` failing with `error` at the calls `when` names.
  const auto inject = [&](const std::string& call, const char* error, const char* when) {
    traced.launcher = test::failing_calls(strace_path, call + ":error=" + error + ":when=" + when);
  };
  // With the ring's poll thread where this machine has the CPUs for it (a poll thread
  // enters the kernel for the ring, so the program's own calls are mostly waits), and held
  // to one CPU, where the program's thread makes every call.
  for (const bool one_cpu : {false, true}) {
    std::optional<test::OneCpu> held_to_one;
    if (one_cpu) held_to_one.emplace();
    for (const char* error : {"EINVAL", "ENOMEM", "EAGAIN", "EBUSY", "EFAULT", "EINTR"}) {
      for (const char* when : {"1+", "2+", "3+", "6+", "20+", "3"}) {
        SCOPED_TRACE(std::string(error) + " from call " + when + (one_cpu ? " on one CPU" : ""));
        inject("io_uring_enter", error, when);
        const RunResult r = test::run({"t"}, traced);
        EXPECT_TRUE(r.out == healthy.out) << test::first_difference(healthy.out, r.out);
        EXPECT_EQ(r.err, healthy.err);
        EXPECT_EQ(r.status, 0);
      }
    }
  }
  // Read-ahead's own calls, in the build that reads ahead on every walk (CI runs the suite
  // there too): the ring's file table refused, and its opens, its status reads (of a
  // directory's shape, of a listing's descriptor, of the name the walk takes a
  // descriptor by) and its look at the file system's type failing at the first, a middle
  // or every call. The status reads count from the first after those the program makes
  // before it walks (the loader's of each library, among them), which a run that walks
  // nothing counts.
  RunOptions counted{
      .cwd = dir.path(),
      .launcher = {strace_path, "-f", "-c", "-e", "trace=newfstatat", "-o", dir / "start-up"}};
  test::run({"--version"}, counted);
  const long start_up = test::strace_calls(test::read_file(dir / "start-up"), "newfstatat");
  const auto nth = [&](const char* call, long n, const char* more) {
    return std::to_string(std::string(call) == "newfstatat" ? start_up + n : n) + more;
  };
  for (const char* call : {"io_uring_register", "openat2", "newfstatat", "fstatfs"}) {
    for (const char* error : {"ENOSYS", "EMFILE", "ELOOP", "EACCES"}) {
      for (const std::string& when : {nth(call, 1, "+"), nth(call, 2, ""), nth(call, 4, "+")}) {
        SCOPED_TRACE(std::string(call) + " failing with " + error + " from call " + when);
        inject(call, error, when.c_str());
        EXPECT_RUN(test::run({"t"}, traced), healthy.out, healthy.err, 0);
      }
    }
  }
  // A kernel that refuses the ring's setup flags (the poll thread where it asks for one,
  // the flag for pending completions, then deferred completions, then every ring), as an
  // old kernel does or without the privilege a poll thread once took, and a
  // process whose block input cannot be read (what tells read-ahead a warm cache).
  for (const char* error : {"EINVAL", "EPERM"}) {
    for (const char* when : {"1", "1..2", "1..3", "1+"}) {
      SCOPED_TRACE(std::string("io_uring_setup refused with ") + error + " at calls " + when);
      inject("io_uring_setup", error, when);
      EXPECT_RUN(test::run({"t"}, traced), healthy.out, healthy.err, 0);
    }
  }
  inject("getrusage", "EFAULT", "1+");
  EXPECT_RUN(test::run({"t"}, traced), healthy.out, healthy.err, 0);
  // The CPUs of the walk's thread, which it and the ring's threads may keep off the disk's
  // interrupts, not to be read or set at the first, the second or any call: they run
  // where they are.
  for (const char* call : {"sched_getaffinity", "sched_setaffinity"}) {
    for (const char* when : {"1", "2", "1+"}) {
      SCOPED_TRACE(std::string(call) + " refused at calls " + when);
      inject(call, "EINVAL", when);
      EXPECT_RUN(test::run({"t"}, traced), healthy.out, healthy.err, 0);
    }
  }
  // The start-up's sizing of the descriptor table (a duplicate to a high number, and the
  // limits it reads) refused: the table just grows as the walk needs it; and every
  // duplicate refused, read-ahead's of a directory it hears too: it goes no deeper there.
  for (const char* when : {"1", "1+"}) {
    SCOPED_TRACE(std::string("fcntl refused at calls ") + when);
    inject("fcntl", "EMFILE", when);
    EXPECT_RUN(test::run({"t"}, traced), healthy.out, healthy.err, 0);
  }
  // (The sanitizers' runtime itself stops where it cannot read the limits.)
  if (!kSanitized) {
    inject("prlimit64", "EPERM", "1+");
    EXPECT_RUN(test::run({"t"}, traced), healthy.out, healthy.err, 0);
  }
}

// A listing that calls a directory a regular file (an entry replaced between the listing
// and its query looks the same): the query decides, and the directory is walked in its
// place, with or without queries in batches, and warnings come once.
TEST(Fallback, QueryThatFindsADirectoryWhereTheListingSaidFile) {
  if (kSanitized) GTEST_SKIP() << "the listing shim cannot be preloaded under the sanitizers";
  test::TempDir dir;
  test::make_numbered_files(dir.path(), "p", 12, "f", ".jpg");
  test::make_tree(dir.path(), {"p/album.jpg/", "p/album.jpg/in.png", "p/scan.\xFF"});
  for (int i = 0; i < 12; ++i) test::set_mtime(dir / ("p/f" + std::to_string(i) + ".jpg"), i);
  test::set_mtime(dir / "p/album.jpg/in.png", 5, 5);
  const RunResult truth = test::run({"p"}, RunOptions{.cwd = dir.path()});
  ASSERT_EQ(std::count(truth.out.begin(), truth.out.end(), '\n'), 13);
  ASSERT_NE(truth.out.find("p/album.jpg/in.png\n"), std::string::npos);
  RunOptions lying{.cwd = dir.path()};
  lying.env_extra = {"LD_PRELOAD=" SNAPWALK_DTYPE_SHIM, "SNAPWALK_CLAIM_REGULAR=album.jpg"};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "one query at a time" : "queries in batches");
    lying.launcher =
        refused ? std::vector<std::string>{SNAPWALK_NO_URING} : std::vector<std::string>{};
    const RunResult r = test::run({"p"}, lying);
    EXPECT_RUN(r, truth.out, truth.err, 0);
  }
}

// Permission checks bite even as root once the capabilities that bypass them are gone.
TEST(Permissions, UnreadableAndUnsearchableDirectories) {
  const std::string setpriv = test::find_command("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  test::TempDir dir;
  test::make_tree(dir.path(), {"t/", "t/ok.jpg", "t/locked/", "t/locked/no.jpg", "t/listonly/",
                               "t/listonly/no.jpg", "t/listonly/sub/", "t/listonly/sub/no.png",
                               "t/secret.jpg"});
  ASSERT_EQ(chmod((dir / "t/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod((dir / "t/listonly").c_str(), 0444), 0);  // readable, not searchable
  ASSERT_EQ(chmod((dir / "t/secret.jpg").c_str(), 0), 0);   // listing needs no read access
  const RunOptions options{.cwd = dir.path(),
                           .launcher = {setpriv, "--bounding-set=-dac_override,-dac_read_search",
                                        "--inh-caps=-dac_override,-dac_read_search"}};
  RunOptions probe = options;
  probe.program = "/bin/ls";
  if (test::run({"t/locked"}, probe).status == 0) {
    GTEST_SKIP() << "permission checks do not bite here";
  }
  std::vector<std::string> names;
  for (const std::string& n : test::listing_order(dir / "t")) {
    if (n == "ok.jpg" || n == "secret.jpg") names.push_back("t/" + n);
  }
  for (const std::string mode : {"-n", "-a"}) {
    const RunResult r = test::run({mode, "t"}, options);
    EXPECT_EQ(r.err, "") << mode;
    EXPECT_EQ(r.status, 0) << mode;
    if (std::string(mode) == "-n") {
      EXPECT_EQ(r.out, test::lines(names));
    } else {
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
  }
}

TEST(Links, LoopsAreNeverFollowedInsideAWalk) {
  test::TempDir dir;
  test::make_tree(dir.path(), {"t/", "t/a.jpg"});
  ASSERT_EQ(symlink(".", (dir / "t/loop").c_str()), 0);
  ASSERT_EQ(symlink("self", (dir / "self").c_str()), 0);
  ASSERT_EQ(symlink("t", (dir / "tl").c_str()), 0);
  const RunResult r = test::run({"-n", "t", "t/loop", "self", "tl", "t/loop/loop/loop"},
                                RunOptions{.cwd = dir.path()});
  EXPECT_RUN(r, "t/a.jpg\nt/loop/a.jpg\ntl/a.jpg\nt/loop/loop/loop/a.jpg\n", "", 0);
}

// Files and directories come and go while the walk runs: every printed path is either
// one that always exists or one of the churned ones, and nothing is reported.
TEST(Churn, TreeChangingDuringTheWalk) {
  test::TempDir dir;
  std::set<std::string> stable;
  for (int d = 0; d < 20; ++d) {
    const std::string sub = "t/s" + std::to_string(d);
    test::make_tree(dir.path(), {"t/", sub + "/"});
    for (int f = 0; f < 20; ++f) {
      const std::string file = sub + "/f" + std::to_string(f) + ".jpg";
      test::make_tree(dir.path(), {file});
      stable.insert(file);
    }
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 rng(1);
    for (int round = 0; !stop && round < 200000; ++round) {
      const std::string sub = dir / ("t/s" + std::to_string(rng() % 20));
      const std::string file = sub + "/c" + std::to_string(rng() % 10) + ".jpg";
      const std::string cdir = sub + "/cd" + std::to_string(rng() % 3);
      switch (rng() % 4) {
        case 0:
          close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
          mkdir(cdir.c_str(), 0755);
          close(open((cdir + "/x.png").c_str(), O_CREAT | O_WRONLY, 0644));
          break;
        case 1:
          // Also a directory named like an image, in the place of a file of that name, so
          // that a listing may say "file" where the status query says "directory".
          mkdir(file.c_str(), 0755);
          close(open((file + "/x.png").c_str(), O_CREAT | O_WRONLY, 0644));
          break;
        default:
          unlink(file.c_str());
          unlink((file + "/x.png").c_str());
          rmdir(file.c_str());
          unlink((cdir + "/x.png").c_str());
          rmdir(cdir.c_str());
          break;
      }
    }
  });
  // t/sN/cK.jpg, t/sN/cK.jpg/x.png or t/sN/cdK/x.png
  const auto churned = [](const std::string& path) {
    const std::size_t slash = path.find('/', 2);
    if (slash == std::string::npos || !digits_between(path.substr(0, slash), "t/s", "")) {
      return false;
    }
    const std::string rest = path.substr(slash + 1);
    return (rest.size() == 6 && digits_between(rest, "c", ".jpg")) ||
           (rest.size() == 12 && digits_between(rest, "c", ".jpg/x.png")) ||
           (rest.size() == 9 && digits_between(rest, "cd", "/x.png"));
  };
  for (int run = 0; run < 30; ++run) {
    const RunResult r = test::run({run % 2 ? "-n" : "-a", "t"}, RunOptions{.cwd = dir.path()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::size_t start = 0;
    std::size_t stable_seen = 0;
    while (start < r.out.size()) {
      const std::size_t nl = r.out.find('\n', start);
      const std::string path = r.out.substr(start, nl - start);
      start = nl + 1;
      if (stable.count(path)) {
        ++stable_seen;
      } else {
        EXPECT_TRUE(churned(path)) << path;
      }
    }
    EXPECT_EQ(stable_seen, stable.size());
  }
  stop = true;
  churn.join();
}

// A directory changed while the walk is held in the one before it is met as it is when
// the walk gets there, whatever was read ahead of it meanwhile: locked, it is not read;
// swapped for a link, nothing is followed; replaced, emptied or added to, the walk lists
// what it holds then. (Read-ahead runs on a warm cache only in the build that always reads
// ahead, where CI runs this suite too; elsewhere the walk's own rule is checked.)
TEST(Churn, ADirectoryChangedWhileTheWalkIsHeldIsMetAsItIsThen) {
  const std::string strace_path = test::find_command("strace");
  const std::string setpriv = test::find_command("setpriv");
  if (strace_path.empty() || setpriv.empty()) GTEST_SKIP() << "needs strace and setpriv";
  if (geteuid() != 0)
    GTEST_SKIP() << "drops the capabilities that override permissions: needs root";
  struct Case {
    const char* change;
    std::string listed;  // what the walk lists, sorted, with the changed directory as d1
  };
  const Case cases[] = {
      {"locked", ""},
      {"swapped for a link", ""},
      {"replaced", "t/d1/new.jpg\n"},
      {"emptied", ""},
      {"added to", "t/d1/late.jpg\nt/d1/sub/x.jpg\nt/d1/y.jpg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    test::TempDir dir;
    test::make_tree(dir.path(), {"t/", "t/p1/", "t/p2/", "t/p3/", "t/p4/", "t/p5/", "outside/",
                                 "outside/canary.jpg"});
    // The walk is held in a directory of the first one it lists; the next one is changed.
    const std::vector<std::string> order = test::listing_order(dir / "t");
    const std::string held = "t/" + order[0], changed = "t/" + order[1];
    test::make_numbered_files(dir.path(), held + "/many", 3000, "f", "");
    test::make_tree(dir.path(), {changed + "/sub/", changed + "/sub/x.jpg", changed + "/y.jpg"});
    RunOptions options{.cwd = dir.path(),
                       .env_extra = {"ASAN_OPTIONS=detect_leaks=0"},  // not under a tracer
                       .launcher = {setpriv, "--bounding-set=-dac_override,-dac_read_search",
                                    "--inh-caps=-dac_override,-dac_read_search", strace_path, "-f",
                                    "-y", "-o", dir / "calls", "-e", "trace=getdents64"}};
    // Which getdents64 call of the run lists the held directory first.
    test::run({"-n", "t"}, options);
    const std::string calls = test::read_file(dir / "calls");
    const std::size_t at = calls.find("/" + held + "/many>");
    ASSERT_NE(at, std::string::npos) << calls;
    const long call = std::count(calls.begin(), calls.begin() + static_cast<long>(at), '\n') + 1;
    options.launcher.resize(5);
    options.launcher.insert(options.launcher.end(),
                            {"-o", "/dev/null", "-e",
                             "inject=getdents64:delay_enter=1000000:when=" + std::to_string(call)});
    std::thread change([&] {
      usleep(400'000);
      const std::string d = dir / changed;
      if (std::string(c.change) == "locked") {
        chmod(d.c_str(), 0);
      } else if (std::string(c.change) == "swapped for a link") {
        rename(d.c_str(), (dir / "gone").c_str());
        EXPECT_EQ(symlink((dir / "outside").c_str(), d.c_str()), 0);
      } else if (std::string(c.change) == "replaced") {
        rename(d.c_str(), (dir / "gone").c_str());
        mkdir(d.c_str(), 0755);
        close(open((d + "/new.jpg").c_str(), O_CREAT | O_WRONLY, 0644));
      } else if (std::string(c.change) == "emptied") {
        unlink((d + "/y.jpg").c_str());
        unlink((d + "/sub/x.jpg").c_str());
        rmdir((d + "/sub").c_str());
      } else {
        close(open((d + "/late.jpg").c_str(), O_CREAT | O_WRONLY, 0644));
      }
    });
    const RunResult r = test::run({"-n", "t"}, options);
    change.join();
    chmod((dir / changed).c_str(), 0755);
    std::vector<std::string> listed;
    for (std::size_t from = 0, nl; (nl = r.out.find('\n', from)) != std::string::npos;
         from = nl + 1) {
      const std::string path = r.out.substr(from, nl - from);
      ASSERT_EQ(path.rfind(changed + "/", 0), 0u) << r.out;
      listed.push_back("t/d1" + path.substr(changed.size()));
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(test::lines(listed), c.listed) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// On a file system that keeps whole seconds (ext4 with 128-byte inodes), a directory
// changed at the start of a second and again later in that second shows the same change
// time both times: what the walk lists of it is what it holds when the walk gets there,
// however early a listing of it was read. Runs in a mount namespace of its own, on a file
// system in a file; the walk is held half a second in the directory before.
constexpr const char* kWholeSecondsScript = R"sh(set -e
sw=$1; shift
truncate -s 64M e.img
mkfs.ext4 -q -F -I 128 e.img >/dev/null 2>&1
mkdir e
mount -o loop e.img e
cd e
mkdir t t/p1 t/p2 t/p3 t/p4 t/p5
set -- $(ls -f t | grep -v '^\.\.\{0,1\}$')
held=$1 changed=$2
for i in $(seq 3000); do : >"t/$held/f$i"; done
mkdir "t/$changed/sub"
: >"t/$changed/y.jpg"
# The directory changed just after a second begins, and again a quarter second into the walk.
sleep "$(date +%N | awk '{ printf "%.3f", 1.02 - $1 / 1e9 }')"
touch "t/$changed/.t"; rm "t/$changed/.t"
( (sleep 0.25; : >"t/$changed/late.jpg") & )
# Held in the first listing of the directory before, which is the walk's alone (read-ahead
# lists only directories with subdirectories).
"$STRACE" -f -o /dev/null -P "$PWD/t/$held" -e trace=getdents64 \
  -e inject=getdents64:delay_enter=500000:when=1 "$sw" "$@" t |
  sed "s|/$changed/|/changed/|"
)sh";

TEST(Churn, AChangeLaterInTheSameSecondIsSeenWhereFileSystemsKeepWholeSeconds) {
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty() || test::find_command("mkfs.ext4").empty()) {
    GTEST_SKIP() << "needs strace and mkfs.ext4";
  }
  if (geteuid() != 0) GTEST_SKIP() << "mounts a file system: needs root";
  for (const char* mode : {"-n", "-a"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    RunOptions options{.cwd = dir.path(),
                       .env_extra = {"STRACE=" + strace_path, "ASAN_OPTIONS=detect_leaks=0"},
                       .launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                    "/bin/sh", "-c", kWholeSecondsScript, "sh"}};
    const RunResult r = test::run({mode}, options);
    if (r.status != 0 && r.out.empty()) GTEST_SKIP() << "no file system in a file here: " << r.err;
    const std::vector<std::string> want = {"t/changed/late.jpg", "t/changed/y.jpg"};
    std::vector<std::string> got;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      got.push_back(r.out.substr(at, nl - at));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(CommandLine, RandomBytesNeverCrash) {
  test::TempDir dir;  // empty, so whatever is walked is small
  std::mt19937 rng(20261220);
  const std::string alphabet = std::string("-=-=-aen0hVq") + "\xFF\xC3\xA9 xjpg" + '\x01';
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> args;
    const int count = static_cast<int>(rng() % 6);
    for (int k = 0; k < count; ++k) {
      std::string a;
      const int len = static_cast<int>(rng() % 8);
      for (int j = 0; j < len; ++j) a += alphabet[rng() % alphabet.size()];
      args.push_back(a);
    }
    const RunResult r = test::run(args, RunOptions{.cwd = dir.path()});
    EXPECT_EQ(r.signal, 0) << testing::PrintToString(args);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << testing::PrintToString(args);
    if (r.status == 1) {
      EXPECT_EQ(r.err.substr(0, 6), "error:") << testing::PrintToString(args);
    }
  }
}

// A write past the file-size limit fails with EFBIG and goes the way of every other failed
// write; it never kills the run.
TEST(Limits, FileSizeLimitFailsWritesWithoutASignal) {
  test::TempDir dir;
  test::make_numbered_files(dir.path(), "w", 300, "b", ".\xFF");
  test::make_tree(dir.path(), {"w/ok.jpg"});
  const std::string all_warnings = test::run({"w"}, RunOptions{.cwd = dir.path()}).err;
  ASSERT_GT(all_warnings.size(), 8192u);
  const std::string efbig =
      "Error: Os { code: 27, kind: FileTooLarge, message: \"File too large\" }\n";
  const std::string usage_error = test::run({"--bogus"}).err;
  ASSERT_EQ(usage_error.substr(0, 6), "error:");
  struct Case {
    const char* what;
    int limit_bytes;
    const char* redirect;  // which stream goes to the limited file
    std::vector<std::string> args;
    std::string out;  // on the pipe, or in the file for "out"
    std::string err;  // likewise
    int status;
  };
  const Case cases[] = {
      {"warnings past the limit are lost",
       8192,
       "err",
       {"w"},
       "w/ok.jpg\n",
       all_warnings.substr(0, 8192),
       0},
      {"help", 0, "out", {"-h"}, "", "", 0},
      {"the listing", 0, "out", {"w/ok.jpg"}, "", efbig, 1},
      {"the version line", 0, "out", {"-V"}, "", "error: file too large\n", 1},
      {"a command-line error", 0, "err", {"--bogus"}, "", "", 1},
  };
  const std::string script =
      "if [ \"$TO\" = out ]; then exec >limited; else exec 2>limited; fi\n"
      "exec \"$SW\" \"$@\"\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options{.cwd = dir.path()};
    options.program = "/usr/bin/prlimit";
    options.env_extra = {std::string("SW=") + SNAPWALK_BINARY, std::string("TO=") + c.redirect};
    std::vector<std::string> all = {"--fsize=" + std::to_string(c.limit_bytes), "/bin/sh", "-c",
                                    script, "sh"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    const RunResult r = test::run(all, options);
    const std::string limited = test::read_file(dir / "limited");
    const bool to_out = std::string_view(c.redirect) == "out";
    // Compared as booleans: a mismatch of 8 KiB of warnings would drown the report.
    EXPECT_TRUE((to_out ? limited : r.out) == c.out) << "stdout: " << (to_out ? limited : r.out);
    EXPECT_TRUE((to_out ? r.err : limited) == c.err)
        << "stderr, " << (to_out ? r.err : limited).size()
        << " bytes: " << (to_out ? r.err : limited).substr(0, 200);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
  }
}

TEST(Memory, ExhaustedMemoryIsReportedThenAborts) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator reports on its own";
  test::TempDir dir;
  test::make_numbered_files(dir.path(), "t", 5000, "", ".jpg");
  const auto run_limited = [&](long bytes, const std::vector<std::string>& args) {
    return test::run(args,
                     RunOptions{.cwd = dir.path(),
                                .launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(bytes)}});
  };
  // The least address space in which the program starts at all...
  long lo = 1 << 20;
  long hi = 256L << 20;
  ASSERT_EQ(run_limited(hi, {"-V"}).status, 0);
  while (hi - lo > (32 << 10)) {
    const long mid = (lo + hi) / 2;
    (run_limited(mid, {"-V"}).status == 0 ? hi : lo) = mid;
  }
  // ...is too little for a walk that needs its buffers and the result list.
  const RunResult r = run_limited(hi + (64 << 10), {"t"});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_TRUE(digits_between(r.err, "memory allocation of ", " bytes failed\n")) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace snapwalk
