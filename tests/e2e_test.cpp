// The real binary on real trees: exact stdout and stderr bytes and the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

using test::lines;
using test::RunOptions;
using test::RunResult;
using test::Stream;
using namespace std::string_literals;

// A small photo library with one of everything the walk has to tell apart, and names that
// need care on the way out.
class Library : public testing::Test {
 protected:
  void SetUp() override {
    test::make_standard_trees(dir_.path(), {test::Tree::kBasic, test::Tree::kLinks,
                                            test::Tree::kTimes, test::Tree::kWeirdNames});
  }

  RunResult in_dir(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = dir_.path();
    return test::run(args, options);
  }

  test::TempDir dir_;
};

TEST_F(Library, DefaultsSortOldestFirstAndSkipHiddenLinksAndSpecials) {
  EXPECT_RUN(in_dir({"pics"}),
             lines({"pics/2024/f.webp", "pics/a.jpg", "pics/album.jpg/d.svg", "pics/2024/e.heic",
                    "pics/b.png"}),
             "", 0);
  RunOptions here;
  here.cwd = dir_ / "pics";
  EXPECT_RUN(test::run({}, here),
             lines({"./2024/f.webp", "./a.jpg", "./album.jpg/d.svg", "./2024/e.heic", "./b.png"}),
             "", 0);
}

TEST_F(Library, HiddenEntriesWithAll) {
  EXPECT_RUN(in_dir({"-a", "pics"}),
             lines({"pics/2024/f.webp", "pics/a.jpg", "pics/album.jpg/d.svg", "pics/2024/e.heic",
                    "pics/b.png", "pics/.thumbs/t.jpg", "pics/.h.gif"}),
             "", 0);
}

TEST_F(Library, NoSortKeepsDiscoveryOrder) {
  std::vector<std::string> expected;
  for (const std::string& name : test::listing_order(dir_ / "pics")) {
    if (name == "a.jpg" || name == "b.png") expected.push_back("pics/" + name);
    if (name == "album.jpg") expected.push_back("pics/album.jpg/d.svg");
    if (name == "2024") {
      for (const std::string& inner : test::listing_order(dir_ / "pics/2024")) {
        expected.push_back("pics/2024/" + inner);
      }
    }
  }
  EXPECT_RUN(in_dir({"-n", "pics"}), lines(expected), "", 0);
  // Several targets: each completely before the next; sorted, they interleave by time.
  EXPECT_RUN(in_dir({"-n", "pics/b.png", "pics/2024/f.webp"}),
             lines({"pics/b.png", "pics/2024/f.webp"}), "", 0);
  EXPECT_RUN(in_dir({"pics/b.png", "pics/2024/f.webp"}), lines({"pics/2024/f.webp", "pics/b.png"}),
             "", 0);
}

TEST_F(Library, TargetsAreTakenAsTyped) {
  // Links are followed for targets (the link's path, the file's time); duplicates stay.
  EXPECT_RUN(
      in_dir({"pics/link.jpg", "pics/a.jpg", "pics/linkdir", "pics/dangling.jpg", "pics/pipe.jpg",
              "missing", "", "pics/a.jpg/", "pics/c.JPG", "pics/notes.txt"}),
      lines({"pics/linkdir/f.webp", "pics/link.jpg", "pics/a.jpg", "pics/linkdir/e.heic"}), "", 0);
  EXPECT_RUN(in_dir({"pics/2024", "pics/2024/", "pics/2024//"}),
             lines({"pics/2024/f.webp", "pics/2024/f.webp", "pics/2024//f.webp", "pics/2024/e.heic",
                    "pics/2024/e.heic", "pics/2024//e.heic"}),
             "", 0);
  EXPECT_RUN(in_dir({"pics/.thumbs", "pics/.h.gif"}), lines({"pics/.thumbs/t.jpg", "pics/.h.gif"}),
             "", 0);
  EXPECT_RUN(in_dir({"nothing-here"}), "", "", 0);
}

TEST_F(Library, ExtensionsReplaceTheDefaults) {
  EXPECT_RUN(in_dir({"-e", "JPG", "txt", "--", "pics"}), lines({"pics/c.JPG", "pics/notes.txt"}),
             "", 0);
  // Every plain word after -e is an extension, so "." is the target here.
  EXPECT_RUN(test::run({"-e", "jpg", "-e", "jpg", "pics"}, RunOptions{.cwd = dir_ / "pics"}),
             "./a.jpg\n", "", 0);
  EXPECT_RUN(in_dir({"pics", "-e", "jpg", "jpg"}), lines({"pics/a.jpg"}), "", 0);
  EXPECT_RUN(in_dir({"pics", "-e", ".jpg"}), "", "", 0);
  std::vector<std::string> args = {"pics", "-e"};
  for (auto it = kDefaultExtensions.rbegin(); it != kDefaultExtensions.rend(); ++it)
    args.emplace_back(*it);
  EXPECT_EQ(in_dir(args).out, in_dir({"pics"}).out);
}

TEST_F(Library, SeparatorsAndQuoting) {
  EXPECT_RUN(in_dir({"q", "-0"}), lines({"q/it's here.jpg", "q/$x.png", "q/wow!.gif"}, '\0'), "",
             0);
  EXPECT_RUN(in_dir({"q", "--quote"}),
             lines({"\"q/it's here.jpg\"", "\"q/\\$x.png\"", "q/wow!.gif"}), "", 0);
  EXPECT_RUN(in_dir({"q", "--quote", "-0"}),
             lines({"\"q/it's here.jpg\"", "\"q/\\$x.png\"", "q/wow!.gif"}, '\0'), "", 0);
  EXPECT_RUN(in_dir({"-0", "empty-result"}), "", "", 0);
}

TEST_F(Library, NamesThatAreNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string warning =
      "Cannot read non-utf-8 file extension: " + r + " on u/scan." + r + "\n";
  // Newline mode shows U+FFFD; the NUL-separated form keeps the bytes, so the path still
  // names the file.
  EXPECT_RUN(in_dir({"u"}), "u/bad" + r + ".jpg\nu/new\nline.png\n", warning, 0);
  EXPECT_RUN(in_dir({"u", "-0"}), "u/bad\xFF.jpg\0u/new\nline.png\0"s, warning, 0);
  EXPECT_RUN(in_dir({"u", "-0", "--quote"}), "u/bad\xFF.jpg\0\"u/new\nline.png\"\0"s, warning, 0);
  // A target given as bytes that are not UTF-8 is walked and warned about the same way.
  EXPECT_RUN(in_dir({"u/scan.\xFF", "-0", "u/bad\xFF.jpg"}), "u/bad\xFF.jpg\0"s, warning, 0);
  EXPECT_RUN(in_dir({"w"}), "",
             "Cannot read non-utf-8 file extension: " + r + " on \"w/has space." + r + "\"\n", 0);
}

// Output failures, with output below and above the buffer size.
TEST_F(Library, OutputFaults) {
  // Long names, so the listing is well over a pipe's capacity and a reader that leaves
  // early is noticed while the run still writes.
  test::make_numbered_files(dir_.path(), "many", 3000, std::string(60, 'x'), ".jpg");
  const std::string epipe = "Error: Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }\n";
  const std::string enospc =
      "Error: Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n";
  struct Case {
    const char* target;
    Stream out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"pics", Stream::kDevFull, enospc, 1},   {"many", Stream::kDevFull, enospc, 1},
      {"pics", Stream::kBrokenPipe, epipe, 1}, {"many", Stream::kBrokenPipe, epipe, 1},
      {"many", Stream::kClosed, "", 0},        {"many", Stream::kReadOnly, "", 0},
      {"pics", Stream::kReadOnly, "", 0},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"-n", "-0"}) {
      SCOPED_TRACE(std::string(c.target) + " stream " + std::to_string(static_cast<int>(c.out)) +
                   " " + mode);
      RunOptions options;
      options.out = c.out;
      EXPECT_RUN(in_dir({c.target, mode}, options), "", c.err, c.status);
    }
  }
  // A reader that leaves after some bytes got a prefix of the whole listing.
  const std::string whole = in_dir({"many", "-n"}).out;
  ASSERT_GT(whole.size(), 150'000u);
  RunOptions partial;
  partial.read_limit = 10000;
  const RunResult cut = in_dir({"many", "-n"}, partial);
  EXPECT_EQ(cut.out, whole.substr(0, 10000));
  EXPECT_EQ(cut.err, epipe);
  EXPECT_EQ(cut.status, 1);
}

TEST(CommandLine, StreamsAndStatuses) {
  const RunResult help = test::run({"-h"});
  EXPECT_EQ(help.out.substr(0, 38), "snapwalk 0.1.0\nRecursively get images\n");
  EXPECT_EQ(help.out.back(), '\n');
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  RunOptions renamed;
  renamed.argv0 = "/somewhere/pics";
  EXPECT_RUN(test::run({"-V"}, renamed), "snapwalk 0.1.0\n", "", 0);
  EXPECT_RUN(test::run({"--nope"}, renamed), "",
             "error: Found argument '--nope' which wasn't expected, or isn't valid in this "
             "context\n\nUSAGE:\n    pics [FLAGS] [OPTIONS] [--] [TARGET]...\n\nFor more "
             "information try --help\n",
             1);
  renamed.argv0 = "my snap";
  EXPECT_RUN(test::run({"-V"}, renamed), "my-snap 0.1.0\n", "", 0);

  RunOptions full;
  full.out = Stream::kDevFull;
  EXPECT_RUN(test::run({"--help"}, full), "", "", 0);
  EXPECT_RUN(test::run({"--version"}, full), "", "error: no storage space\n", 1);
  RunOptions broken;
  broken.out = Stream::kBrokenPipe;
  EXPECT_RUN(test::run({"--version"}, broken), "", "error: broken pipe\n", 1);
  EXPECT_RUN(test::run({"-V"}, RunOptions{.out = Stream::kClosed}), "", "", 0);
  // An error with no file-system access and nothing on stdout, even in a bad place.
  EXPECT_RUN(test::run({"/nonexistent", "-a", "-a"}), "",
             "error: The argument '--all' was provided more than once, but cannot be used multiple "
             "times\n\nUSAGE:\n    snapwalk --all\n\nFor more information try --help\n",
             1);
}

TEST(CommandLine, ColourOnlyOnATerminalThatIsNotDumb) {
  if (!test::terminal_available()) {
    GTEST_SKIP() << "no pseudo-terminal to be had here (is /dev/pts mounted?)";
  }
  const std::string coloured =
      "\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--nul\x1b[0m' which wasn't expected, or "
      "isn't valid in this context\n\tDid you mean "
      "\x1b[32m--\x1b[0m\x1b[32mnull\x1b[0m?\n\nUSAGE:\n"
      "    snapwalk --null\n\nFor more information try \x1b[32m--help\x1b[0m\n";
  const RunResult tty = test::run_on_terminal({"--nul"}, "xterm");
  EXPECT_EQ(tty.out, coloured);
  EXPECT_EQ(tty.status, 1);
  EXPECT_EQ(test::run_on_terminal({"--nul"}, std::nullopt).out, coloured);
  const RunResult dumb = test::run_on_terminal({"--nul"}, "dumb");
  EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(dumb.status, 1);
  EXPECT_EQ(test::run({"--nul"}, RunOptions{.term = "xterm"}).err.find('\x1b'), std::string::npos);
  // The help screen is never coloured.
  EXPECT_EQ(test::run_on_terminal({"-h"}, "xterm").out.find('\x1b'), std::string::npos);
}

TEST(StandardDescriptors, ClosedAtStartAreHarmless) {
  test::TempDir dir;
  test::make_tree(dir.path(), {"a.jpg", "b.\xFF"});
  RunOptions all_closed{
      .cwd = dir.path(), .out = Stream::kClosed, .err = Stream::kClosed, .in = Stream::kClosed};
  EXPECT_RUN(test::run({}, all_closed), "", "", 0);
  RunOptions err_closed{.cwd = dir.path(), .err = Stream::kClosed};
  EXPECT_RUN(test::run({"-n"}, err_closed), "./a.jpg\n", "", 0);
}

// About 2,100 levels of one-character directories, an image at each: the walk lists every
// file whose path fits a system call, in walk order, silently skips the deeper ones, and
// needs no more than a small stack for that (sorted, under a 1 MiB stack limit).
TEST(DeepTree, PathLengthLimitsTheWalk) {
  if (!test::enough_descriptors_for_deep_trees()) {
    GTEST_SKIP() << "the descriptor limit is too low for one listing per level";
  }
  test::TempDir dir;
  const std::vector<std::string> files = test::make_chain(
      dir.path(), 2100, [](int level) { return std::string(level % 2 ? "p.png" : "i.jpg"); });
  std::vector<std::string> expected;
  for (const std::string& f : files) {
    if (f.size() <= 4095) expected.push_back(f);
  }
  ASSERT_LT(expected.size(), files.size());  // the deepest files are out of reach
  ASSERT_GT(expected.size(), 2000u);
  EXPECT_RUN(test::run({"-n", "d"}, RunOptions{.cwd = dir.path()}), lines(expected), "", 0);
  const RunResult sorted = test::run(
      {"d"}, RunOptions{.cwd = dir.path(), .launcher = {"/usr/bin/prlimit", "--stack=1048576"}});
  std::vector<std::string> got;
  for (std::size_t at = 0, end; (end = sorted.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    got.push_back(sorted.out.substr(at, end - at));
  }
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_RUN(sorted, sorted.out, "", 0);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace snapwalk
