// Entries with something mounted on them: the listing reports the type of the entry
// underneath, the status query what is mounted on it, and only the query counts. Each run
// happens in a mount namespace of its own, so the mounts vanish with it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgroup_limits.hpp"
#include "cli.hpp"
#include "collect.hpp"
#include "listing.hpp"
#include "stat_ring.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

using test::lines;
using test::RunOptions;
using test::RunResult;

// Mounts over entries of d/, a copy of the whole tree at outer/ (so a target can lie below
// a mount point), then runs snapwalk (the first argument) with the other arguments, under
// $TRACE where that is set. With NOPROC=empty the mount table is hidden first, by mounting an
// empty file system over /proc; with NOPROC=fake that file system holds a table of its own,
// which says nothing is mounted anywhere.
constexpr const char* kScript = R"(set -e
sw=$1; shift
mount --bind src/r.jpg d/p.jpg
mount --bind /dev/null d/f8.jpg
mount --bind src/other d/sub.jpg
mount --rbind . outer
if [ "$NOPROC" = empty ]; then mount -t tmpfs none /proc; fi
if [ "$NOPROC" = fake ]; then
  # A table at /proc's place that lists the walk's mount with nothing mounted inside it.
  id=$(findmnt -n -o ID -T d)
  mount -t tmpfs none /proc
  mkdir /proc/self
  echo "$id 1 0:1 / / rw - ext4 none rw" >/proc/self/mountinfo
fi
exec $TRACE "$sw" "$@"
)";

// The same mounts over d/'s entries, seen from where the process's own mount table does not
// show them, or not whole: in a chroot (with /proc mounted inside, and d/ and e/ copied in),
// whose table lists the mounts inside it with parents outside it, the run's first command
// being $TRACE where that is set...
constexpr const char* kChrootScript = R"(set -e
sw=$1; shift
root=$(mktemp -d "$PWD/root.XXXXXX")
mkdir "$root/usr" "$root/proc"
ln -s usr/lib "$root/lib"; ln -s usr/lib64 "$root/lib64"; ln -s usr/bin "$root/bin"
cp -a d "$root/"
if [ -d e ]; then cp -a e "$root/"; fi
mount --bind /usr "$root/usr"
touch "$root/sw"; mount --bind "$sw" "$root/sw"
mount -t proc proc "$root/proc"
mount --bind src/r.jpg "$root/d/p.jpg"
mount --bind /dev/null "$root/d/f8.jpg"
mount --bind src/other "$root/d/sub.jpg"
cd "$root"
exec $TRACE chroot . /sw "$@"
)";

// ...and through /proc/PID/root of a process in a mount namespace of its own, whose mounts
// are in no table of ours.
constexpr const char* kOtherNamespaceScript = R"(sw=$1; shift
rm -f ready
unshare --mount --propagation private sh -c 'mount --bind src/r.jpg d/p.jpg &&
  mount --bind /dev/null d/f8.jpg && mount --bind src/other d/sub.jpg && echo ready;
  exec sleep 60' >ready &
sleeper=$!
while [ ! -s ready ] && kill -0 $sleeper 2>/dev/null; do sleep 0.01; done
cd /proc/$sleeper/root"$PWD" && "$sw" "$@"
status=$?
kill $sleeper
exit $status
)";

// Where the mount table is: in view, hidden, or replaced by a file that is not procfs's.
// The sanitizers' runtime needs /proc, so under them the mount table stays in view.
enum class Table { kInView, kHidden, kFake };
constexpr Table kTableStates[] = {Table::kInView, Table::kHidden, Table::kFake};

const char* describe(Table table) {
  switch (table) {
    case Table::kInView:
      return "";
    case Table::kHidden:
      return " without the mount table";
    case Table::kFake:
      return " with a table that is not procfs's";
  }
  return "";
}

class Mounts : public testing::Test {
 protected:
  void SetUp() override {
    test::make_tree(dir_.path(), {"d/", "d/sub.jpg/", "d/sub.jpg/under.png", "src/", "src/r.jpg",
                                  "src/other/", "src/other/x.png", "outer/"});
    ASSERT_EQ(mkfifo((dir_ / "d/p.jpg").c_str(), 0644), 0);
    for (int i = 1; i <= 8; ++i) {
      const std::string file = "d/f" + std::to_string(i) + ".jpg";
      test::make_tree(dir_.path(), {file});
      test::set_mtime(dir_ / file, i);
    }
    test::set_mtime(dir_ / "src/r.jpg", 10);
    test::set_mtime(dir_ / "src/other/x.png", 11);
    ASSERT_EQ(symlink("d", (dir_ / "ln").c_str()), 0);
    const RunResult probe = run_script({"-n", "src"}, Table::kInView);
    if (probe.status != 0) {
      // As root, what refuses is most often a chroot: its root is no mount point, so unshare
      // cannot make the new namespace's mounts private.
      GTEST_SKIP() << "mounting is refused here ("
                   << (geteuid() != 0 ? "unshare and mount need root"
                                      : "as root: in a chroot whose root is not a mount point, "
                                        "unshare cannot make its mounts private")
                   << "): " << probe.err << " (status " << probe.status << ")";
    }
  }

  RunResult run_script(const std::vector<std::string>& args, Table table,
                       const char* script = kScript, const std::string& trace = "") {
    RunOptions options;
    options.cwd = dir_.path();
    options.launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                        "/bin/sh",          "-c",      script,          "sh"};
    const char* noproc = table == Table::kHidden ? "empty" : table == Table::kFake ? "fake" : "";
    options.env_extra = {std::string("NOPROC=") + noproc, "TRACE=" + trace};
    // The leak checker does not run under a tracer.
    if (!trace.empty()) options.env_extra.push_back("ASAN_OPTIONS=detect_leaks=0");
    return test::run(args, options);
  }

  // d/'s entries in listing order, as an unsorted run lists them below `prefix`.
  std::string unsorted_under(const std::string& prefix) const {
    std::vector<std::string> expected;
    for (const std::string& name : test::listing_order(dir_ / "d")) {
      if (name == "sub.jpg") {
        expected.push_back(prefix + "/sub.jpg/x.png");
      } else if (name != "f8.jpg") {
        expected.push_back(prefix + "/" + name);
      }
    }
    return lines(expected);
  }

  // What the tree holds once mounted, oldest first, below `prefix`.
  static std::string sorted_under(const std::string& prefix) {
    std::vector<std::string> paths;
    for (int i = 1; i <= 7; ++i) paths.push_back(prefix + "/f" + std::to_string(i) + ".jpg");
    paths.push_back(prefix + "/p.jpg");
    paths.push_back(prefix + "/sub.jpg/x.png");
    return lines(paths);
  }

  test::TempDir dir_;
};

TEST_F(Mounts, TheStatusQueryDecidesWhatIsMountedOnAnEntry) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string abs = dir_ / "d";
  const Case cases[] = {
      {{"d"}, sorted_under("d")},
      {{abs}, sorted_under(abs)},
      {{"d/../d"}, sorted_under("d/../d")},
      {{"ln"}, sorted_under("ln")},
      {{"outer/d"}, sorted_under("outer/d")},
      {{"outer/../d/"}, sorted_under("outer/../d")},
      {{"d/sub.jpg"}, "d/sub.jpg/x.png\n"},
      {{"d/f8.jpg", "d/p.jpg"}, "d/p.jpg\n"},
      {{"-0", "d", "d"},
       lines({"d/f1.jpg", "d/f1.jpg", "d/f2.jpg", "d/f2.jpg", "d/f3.jpg", "d/f3.jpg", "d/f4.jpg",
              "d/f4.jpg", "d/f5.jpg", "d/f5.jpg", "d/f6.jpg", "d/f6.jpg", "d/f7.jpg", "d/f7.jpg",
              "d/p.jpg", "d/p.jpg", "d/sub.jpg/x.png", "d/sub.jpg/x.png"},
             '\0')},
  };
  for (const Table table : kTableStates) {
    if (table != Table::kInView && test::kSanitized) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.back() + describe(table));
      const RunResult r = run_script(c.args, table);
      EXPECT_RUN(r, c.out, "", 0);
    }
  }
}

// Without sorting nothing needs a snapshot, yet the entries with mounts still get their
// query.
TEST_F(Mounts, UnsortedRunsQueryMountedEntriesToo) {
  for (const std::string prefix : {"d", "outer/d"}) {
    for (const Table table : kTableStates) {
      if (table != Table::kInView && test::kSanitized) continue;
      SCOPED_TRACE(prefix + describe(table));
      const RunResult r = run_script({"-n", prefix}, table);
      EXPECT_RUN(r, unsorted_under(prefix), "", 0);
    }
  }
}

// The look at the mount table failing: a poll that fails reads the table again, a table
// that cannot be read again trusts no listing type from then on, and a walk whose path
// cannot be resolved is not placed. Either way what is mounted on an entry counts.
TEST_F(Mounts, ATableThatCannotBeWatchedOrReadAgainTrustsLess) {
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string trace = strace_path + " -f -o /dev/null -e inject=";
  const std::string failures[] = {
      "poll:error=EINVAL:when=1+",
      "poll:error=ENOMEM:when=3+",
      "poll:error=EINTR:when=2+ -e inject=lseek:error=EIO:when=2+",
      // The sanitizers' runtime reads its own executable's name first.
      std::string("readlink:error=EACCES:when=") + (test::kSanitized ? "2+" : "1+"),
  };
  for (const std::string& failure : failures) {
    for (const bool sorted : {true, false}) {
      SCOPED_TRACE(failure + (sorted ? ", sorted" : ", unsorted"));
      const RunResult r =
          run_script(sorted ? std::vector<std::string>{"d"} : std::vector<std::string>{"-n", "d"},
                     Table::kInView, kScript, trace + failure);
      EXPECT_RUN(r, sorted ? sorted_under("d") : unsorted_under("d"), "", 0);
    }
  }
}

// Where the mount table does not list a walk's mount: in a chroot the walk is placed by its
// path, which leads to it from the chroot's root; through another namespace's root it
// cannot be, and no listing type is trusted. Either way what is mounted on an entry counts.
TEST_F(Mounts, MountsTheTableDoesNotListAreStillSeen) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"in a chroot", kChrootScript, {"d"}},
      {"in a chroot, unsorted", kChrootScript, {"-n", "d"}},
      {"through another namespace's root", kOtherNamespaceScript, {"d"}},
      {"through another namespace's root, unsorted", kOtherNamespaceScript, {"-n", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = run_script(c.args, Table::kInView, c.script);
    EXPECT_RUN(r, c.args[0] != "-n" ? sorted_under("d") : unsorted_under("d"), "", 0);
  }
}

// Runs snapwalk (the first argument) under strace with $TRACE's options, and where $BIND_FILE
// and $BIND_FIFO are set, binds /dev/null on the one and src/r.jpg on the other 0.4 s into
// the run, in the run's own mount namespace.
constexpr const char* kMountDuringTheWalkScript = R"(set -e
sw=$1; shift
if [ -n "$BIND_FILE" ]; then
  # Not a child of the tracer, which would not know it.
  ( (sleep 0.4; mount --bind /dev/null "$BIND_FILE"; mount --bind src/r.jpg "$BIND_FIFO") & )
fi
exec "$STRACE" -f $TRACE "$sw" "$@"
)";

// Mounts made while the walk is held (its first listing of one directory takes a second)
// are seen in the directories it lists after: a file with a device bound on it is not
// listed, a FIFO with an image bound on it is, with the image's time. The walk is held in
// a directory listed before the one mounted on, and in a subdirectory of that one, after
// which the walk comes back to the rest of its parent.
TEST(MountsDuringTheWalk, AreSeenInTheDirectoriesListedAfter) {
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  test::make_tree(dir.path(), {"t/", "t/p1/", "t/p2/", "t/p3/", "src/", "src/r.jpg"});
  test::set_mtime(dir / "src/r.jpg", 100);
  const std::vector<std::string> top = test::listing_order(dir / "t");
  const std::string d = "t/" + top[1];
  test::make_tree(dir.path(), {d + "/sub/", d + "/sub/s.txt"});
  for (int i = 0; i < 12; ++i) {
    test::make_tree(dir.path(), {d + "/f" + std::to_string(i) + ".jpg"});
    test::set_mtime(dir / (d + "/f" + std::to_string(i) + ".jpg"), 1 + i);
    ASSERT_EQ(mkfifo((dir / (d + "/p" + std::to_string(i) + ".jpg")).c_str(), 0644), 0);
  }
  const std::vector<std::string> in_d = test::listing_order(dir / d);
  struct Case {
    const char* where;
    std::string held;
    std::string after;  // the mounts go on the first file and FIFO listed after it in d
  };
  const Case cases[] = {{"held before", "t/" + top[0], ""}, {"held below", d + "/sub", "sub"}};
  for (const Case& c : cases) {
    auto from = c.after.empty() ? in_d.begin() : std::find(in_d.begin(), in_d.end(), c.after);
    const auto first = [&](char kind) {
      return std::find_if(from, in_d.end(), [&](const std::string& n) { return n[0] == kind; });
    };
    if (first('f') == in_d.end() || first('p') == in_d.end()) continue;
    const std::string file = *first('f'), fifo = *first('p');
    std::vector<std::string> unsorted;
    std::vector<std::pair<int, std::string>> by_time;
    for (const std::string& name : in_d) {
      if ((name[0] == 'f' && name != file) || name == fifo) {
        unsorted.push_back(d + "/" + name);
        by_time.emplace_back(name == fifo ? 100 : std::stoi(name.substr(1)), d + "/" + name);
      }
    }
    std::sort(by_time.begin(), by_time.end());
    std::vector<std::string> sorted;
    for (const auto& [mtime, path] : by_time) sorted.push_back(path);
    for (const bool sort : {true, false}) {
      SCOPED_TRACE(std::string(c.where) + (sort ? ", sorted" : ", unsorted"));
      RunOptions options{.cwd = dir.path(),
                         .env_extra = {"STRACE=" + strace_path, "TRACE=-o /dev/null",
                                       "BIND_FILE=", "BIND_FIFO=", "ASAN_OPTIONS=detect_leaks=0"},
                         .launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                      "/bin/sh", "-c", kMountDuringTheWalkScript, "sh"}};
      const std::vector<std::string> args = {sort ? "-0" : "-n", "t"};
      const RunResult probe = test::run(args, options);
      if (probe.status != 0) GTEST_SKIP() << "mounting is refused here: " << probe.err;
      // Held in its first listing of the directory, which is the walk's alone (read-ahead
      // lists only directories with subdirectories).
      options.env_extra = {
          "STRACE=" + strace_path,
          "TRACE=-o /dev/null -P " + (dir / c.held) +
              " -e trace=getdents64 -e inject=getdents64:delay_enter=1000000:when=1",
          "BIND_FILE=" + d + "/" + file, "BIND_FIFO=" + d + "/" + fifo,
          "ASAN_OPTIONS=detect_leaks=0"};
      const RunResult r = test::run(args, options);
      EXPECT_RUN(r, sort ? lines(sorted, '\0') : lines(unsorted), "", 0);
    }
  }
}

// The names of `dir` in the blocks of the walk's reads (ListingStack::kBlockSize each).
std::vector<std::vector<std::string>> listing_blocks(const std::string& dir) {
  std::vector<std::vector<std::string>> blocks;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return blocks;
  std::vector<char> buffer(ListingStack::kBlockSize);
  for (;;) {
    const ssize_t n = getdents64(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    std::vector<std::string>& names = blocks.emplace_back();
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      names.emplace_back(entry->d_name);
      at += entry->d_reclen;
    }
  }
  close(fd);
  return blocks;
}

// Mounts made while the walk is held between two reads of one long directory are seen in
// the entries of the second read: a file there with a device bound on it is not listed, a
// FIFO with an image bound on it is, with the image's time.
TEST(MountsDuringTheWalk, AreSeenWithinOneLongListing) {
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  test::make_tree(dir.path(), {"t/", "src/", "src/r.jpg"});
  test::set_mtime(dir / "src/r.jpg", 100'000);
  test::make_numbered_files(dir.path(), "t/w", 3000, "f", ".jpg", 1);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(mkfifo((dir / ("t/w/q" + std::to_string(i) + ".jpg")).c_str(), 0644), 0);
  }
  const std::vector<std::vector<std::string>> blocks = listing_blocks(dir / "t/w");
  ASSERT_GE(blocks.size(), 2u);
  const auto first = [&](char kind) {
    const auto& second = blocks[1];
    const auto at = std::find_if(second.begin(), second.end(),
                                 [&](const std::string& n) { return n[0] == kind; });
    return at == second.end() ? std::string() : *at;
  };
  const std::string file = first('f'), fifo = first('q');
  ASSERT_FALSE(file.empty() || fifo.empty()) << "no file or no FIFO in the second read";
  std::vector<std::string> unsorted;
  std::vector<std::pair<std::int64_t, std::string>> by_time;
  for (const auto& block : blocks) {
    for (const std::string& name : block) {
      if (name == "." || name == ".." || name == file || (name[0] == 'q' && name != fifo)) continue;
      const std::string path = "t/w/" + name;
      struct stat st;
      ASSERT_EQ(stat((dir / (name == fifo ? "src/r.jpg" : path)).c_str(), &st), 0);
      unsorted.push_back(path);
      by_time.emplace_back(test::mtime_ns(st), path);
    }
  }
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  for (const auto& [mtime, path] : by_time) sorted.push_back(path);
  for (const bool sort : {true, false}) {
    SCOPED_TRACE(sort ? "sorted" : "unsorted");
    const std::vector<std::string> args = {sort ? "-0" : "-n", "t"};
    RunOptions options{.cwd = dir.path(),
                       .env_extra = {"STRACE=" + strace_path, "TRACE=-o /dev/null",
                                     "BIND_FILE=", "BIND_FIFO=", "ASAN_OPTIONS=detect_leaks=0"},
                       .launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                    "/bin/sh", "-c", kMountDuringTheWalkScript, "sh"}};
    const RunResult probe = test::run(args, options);
    if (probe.status != 0) GTEST_SKIP() << "mounting is refused here: " << probe.err;
    // Held at its second read of the long directory, which is the walk's alone (read-ahead
    // lists only directories with subdirectories).
    options.env_extra = {"STRACE=" + strace_path,
                         "TRACE=-o /dev/null -P " + (dir / "t/w") +
                             " -e trace=getdents64 -e inject=getdents64:delay_enter=1000000:when=2",
                         "BIND_FILE=t/w/" + file, "BIND_FIFO=t/w/" + fifo,
                         "ASAN_OPTIONS=detect_leaks=0"};
    const RunResult r = test::run(args, options);
    EXPECT_RUN(r, sort ? lines(sorted, '\0') : lines(unsorted), "", 0);
  }
}

// In a chroot the walk places itself as outside: the mount its tree lies on is not in the
// chroot's table, but the tree is in the chroot's view, and so is every mount below it. Its
// listings' types are trusted and its status queries go through the ring as outside, with
// the same output.
TEST_F(Mounts, InAChrootTheWalkPlacesItselfAsOutside) {
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  test::make_tree(dir_.path(), {"e/"});
  for (const char* sub : {"e/a", "e/b", "e/c"}) {
    test::make_numbered_files(dir_.path(), sub, 100, "IMG_", ".jpg", 1000);
  }
  const bool ring = SNAPWALK_HAVE_URING && test::io_uring_allowed();
  for (const char* mode : {"-0", "-n"}) {
    SCOPED_TRACE(mode);
    const std::string trace = strace_path + " -f -c -e trace=statx,io_uring_setup -o ";
    const RunResult outside =
        test::run({mode, "e"},
                  RunOptions{.cwd = dir_.path(),
                             .env_extra = {"ASAN_OPTIONS=detect_leaks=0"},
                             .launcher = {strace_path, "-f", "-c", "-e",
                                          "trace=statx,io_uring_setup", "-o", dir_ / "outside"}});
    ASSERT_EQ(outside.status, 0);
    const RunResult inside =
        run_script({mode, "e"}, Table::kInView, kChrootScript, trace + (dir_ / "inside"));
    EXPECT_RUN(inside, outside.out, "", 0);
    const std::string out_calls = test::read_file(dir_ / "outside");
    const std::string in_calls = test::read_file(dir_ / "inside");
    // Unsorted, the calls are those of the walk alone; sorted, a file that finds the
    // ring's share full is asked on the walk's thread, so their count moves with how fast
    // the kernel answers: far fewer than one a file all the same.
    const long in_statx = test::strace_calls(in_calls, "statx");
    if (mode[1] == 'n' || !ring) {
      EXPECT_LE(in_statx, test::strace_calls(out_calls, "statx") + 10) << in_calls << out_calls;
    } else {
      EXPECT_LE(in_statx, 150) << in_calls << out_calls;
    }
    EXPECT_EQ(test::strace_calls(in_calls, "io_uring_setup"),
              test::strace_calls(out_calls, "io_uring_setup"));
    if (ring && mode[1] == '0') {
      EXPECT_EQ(test::strace_calls(in_calls, "io_uring_setup"), 1);
    }
  }
}

// Where the file system of the tests' own cannot run: not built, or no FUSE device.
#define SNAPWALK_SKIP_WITHOUT_ONE_PASS_FS()                                                    \
  if (std::string_view(SNAPWALK_ONE_PASS_FS).empty()) {                                        \
    GTEST_SKIP() << "built without libfuse3 (libfuse3-dev): no file system of the tests' own"; \
  }                                                                                            \
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not to be had here"

// The file system of the tests' own whose directories list once per open, mounted on a
// directory (made where it is not there) for the life of the object; with `marked`, every
// record of its listings marks the listing's end as ext4 marks the last; with `log`, the
// paths whose attributes it is asked for are written there.
class OnePassMount {
 public:
  explicit OnePassMount(std::string point, bool marked = false, const std::string& log = {})
      : point_(std::move(point)) {
    struct stat outside;
    if ((mkdir(point_.c_str(), 0755) != 0 && errno != EEXIST) ||
        stat(point_.c_str(), &outside) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (!log.empty()) setenv("SNAPWALK_ONE_PASS_FS_LOG", log.c_str(), 1);
      if (marked) {
        execl(SNAPWALK_ONE_PASS_FS, SNAPWALK_ONE_PASS_FS, "--marked-records", point_.c_str(),
              nullptr);
      } else {
        execl(SNAPWALK_ONE_PASS_FS, SNAPWALK_ONE_PASS_FS, point_.c_str(), nullptr);
      }
      _exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      struct stat inside;
      if (stat(point_.c_str(), &inside) == 0 && inside.st_dev != outside.st_dev) {
        mounted_ = true;
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OnePassMount() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // unmounts, and ends
    waitpid(pid_, nullptr, 0);
    umount2(point_.c_str(), MNT_DETACH);  // where it could not
  }
  OnePassMount(const OnePassMount&) = delete;
  OnePassMount& operator=(const OnePassMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string point_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// The files below `dir` in the walk's order, each directory opened afresh, with their
// modification times.
void walk_afresh(const std::string& dir, std::vector<std::pair<std::int64_t, std::string>>& out) {
  for (const std::string& name : test::listing_order(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_afresh(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.emplace_back(test::mtime_ns(st), path);
    }
  }
}

// On a file system whose directories list once per open (a network share may: sshfs with
// dir_cache=no lists nothing more after a rewind), every image is listed, sorted or not.
// Read-ahead, forced, does not start there (it would fetch each listing twice), and from
// the directory above it does not go into the mount.
TEST(FileSystems, DirectoriesThatListOncePerOpenLoseNothing) {
  SNAPWALK_SKIP_WITHOUT_ONE_PASS_FS();
  test::TempDir dir;
  const OnePassMount mount(dir / "m");
  if (!mount.mounted()) GTEST_SKIP() << "the file system of the tests' own could not be mounted";
  std::vector<std::pair<std::int64_t, std::string>> files;
  walk_afresh(dir / "m", files);
  ASSERT_EQ(files.size(), 3u * 2500 + 5u * 20 + 8u);
  std::vector<std::string> in_order;
  for (auto& [mtime, path] : files) {
    path = "m" + path.substr(dir.path().size() + 2);
    in_order.push_back(path);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> by_time;
  for (const auto& [mtime, path] : files) by_time.push_back(path);
  EXPECT_RUN(test::run({"-n", "m"}, RunOptions{.cwd = dir.path()}), lines(in_order), "", 0);
  EXPECT_RUN(test::run({"m"}, RunOptions{.cwd = dir.path()}), lines(by_time), "", 0);
  StatRing ring;
  if (!ring.open()) return;  // io_uring refused: no read-ahead anywhere
  const ExtensionSet extensions(kDefaultExtensions);
  for (const std::string& target : {dir / "m", dir.path()}) {
    SCOPED_TRACE(target);
    ResultList list;
    Collector collector(list, extensions,
                        CollectOptions{.need_mtime = false, .read_ahead = ReadAheadMode::kAlways});
    collector.register_target(target);
    EXPECT_EQ(list.size(), files.size());
    const ReadAheadActivity activity = collector.last_walk();
    const bool outside = target == dir.path();
    EXPECT_EQ(activity.starts, outside ? 1u : 0u);
    EXPECT_EQ(activity.listed, outside ? 1u : 0u);  // the directory above alone
    EXPECT_EQ(activity.brought_in, 0u);
  }
  // A sorted run's ring has no poll thread where the walk starts on the share: the thread
  // would stay awake through every round trip. From the directory above, it has one where
  // the CPUs are there.
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) return;
  for (const char* target : {"m", "."}) {
    SCOPED_TRACE(target);
    const RunResult traced =
        test::run({target}, RunOptions{.cwd = dir.path(),
                                       .env_extra = {"ASAN_OPTIONS=detect_leaks=0"},
                                       .launcher = {strace_path, "-f", "-o", dir / "calls", "-e",
                                                    "trace=io_uring_setup"}});
    EXPECT_EQ(traced.status, 0);
    const std::string calls = test::read_file(dir / "calls");
    ASSERT_NE(calls.find("io_uring_setup("), std::string::npos) << calls;
    const bool polled = calls.find("IORING_SETUP_SQPOLL") != std::string::npos;
    EXPECT_EQ(polled, target[0] == '.' && StatRing::poll_thread_pays(cgroup_cpu_limit())) << calls;
  }
}

// On a share that caches no attributes, each directory's attributes are asked for once,
// by the walk's open of it (a look-up): the check that a directory may be searched, made
// where its files need no status query of their own (unsorted), costs no round trip more.
// The images of d0 are listed unsorted without a query each, and sorted with one.
TEST(FileSystems, ADirectoryOfAShareIsAskedForOnce) {
  SNAPWALK_SKIP_WITHOUT_ONE_PASS_FS();
  test::TempDir dir;
  const std::string log = dir / "asked";
  const OnePassMount mount(dir / "m", false, log);
  if (!mount.mounted()) GTEST_SKIP() << "the file system of the tests' own could not be mounted";
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted ? "sorted" : "-n");
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    const RunResult r =
        test::run(sorted ? std::vector<std::string>{"m"} : std::vector<std::string>{"-n", "m"},
                  RunOptions{.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> asked;
    std::istringstream lines_asked(test::read_file(log));
    for (std::string path; std::getline(lines_asked, path);) ++asked[path];
    for (int d = 0; d < 8; ++d) {
      const std::string top = "/d" + std::to_string(d);
      EXPECT_EQ(asked[top], 1) << top;
      EXPECT_EQ(asked[top + "/s"], 1) << top << "/s";
    }
    // d0's 2,500 images: no query each unsorted, one each sorted.
    int images = 0;
    for (const auto& [path, count] : asked)
      images += path.rfind("/d0/", 0) == 0 && path.rfind("/d0/s", 0) != 0;
    EXPECT_EQ(images, sorted ? 2500 : 0);
  }
}

// On a share the walk's opens of subdirectories are made ahead through the ring: the
// walk's thread opens only its target itself (traced), and the output is the same as with
// no ring at every limit on descriptors (the opens ahead give theirs back where the walk
// needs one) and wherever the ring fails or is refused.
TEST(FileSystems, OnAShareOpensAheadChangeNothingButWhoWaits) {
  SNAPWALK_SKIP_WITHOUT_ONE_PASS_FS();
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  const OnePassMount mount(dir / "m");
  if (!mount.mounted()) GTEST_SKIP() << "the file system of the tests' own could not be mounted";
  StatRing ring;
  SNAPWALK_SKIP_WITHOUT_RING(ring.open());
  RunOptions traced{.cwd = dir.path(), .env_extra = {"ASAN_OPTIONS=detect_leaks=0"}};
  for (const char* mode : {"-n", "-0"}) {
    SCOPED_TRACE(mode);
    const RunResult healthy = test::run({mode, "m"}, RunOptions{.cwd = dir.path()});
    ASSERT_EQ(healthy.status, 0) << healthy.err;
    traced.launcher = {strace_path, "-o", dir / "calls", "-e", "trace=openat"};
    EXPECT_RUN(test::run({mode, "m"}, traced), healthy.out, "", 0);
    const std::string calls = test::read_file(dir / "calls");
    EXPECT_NE(calls.find("openat(AT_FDCWD, \"m\""), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\"s\""), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\"d1\""), std::string::npos) << calls;
    // From a table too small for the target's listing and one more up.
    for (int limit = 5; limit <= 9; ++limit) {
      SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
      const std::string nofile = "--nofile=" + std::to_string(limit);
      const RunResult plain = test::run(
          {mode, "m"}, RunOptions{.cwd = dir.path(),
                                  .launcher = {SNAPWALK_NO_URING, "/usr/bin/prlimit", nofile}});
      EXPECT_RUN(test::run({mode, "m"},
                           RunOptions{.cwd = dir.path(), .launcher = {"/usr/bin/prlimit", nofile}}),
                 plain.out, plain.err, plain.status);
    }
    for (const char* error : {"EINVAL", "EINTR"}) {
      for (const char* when : {"2+", "3", "5+"}) {
        SCOPED_TRACE(std::string(error) + " from call " + when);
        traced.launcher = test::failing_calls(
            strace_path, std::string("io_uring_enter:error=") + error + ":when=" + when);
        EXPECT_RUN(test::run({mode, "m"}, traced), healthy.out, "", 0);
      }
    }
    // No ring to be had: the walk opens every directory itself.
    traced.launcher = test::failing_calls(strace_path, "io_uring_setup:error=EPERM");
    EXPECT_RUN(test::run({mode, "m"}, traced), healthy.out, "", 0);
  }
}

// A file system mounted below the target while the walk is held in the target's first
// listing is not taken for the one the walk began on, whose listings mark their end (ext4):
// the tests' own, whose every record marks the end, lists everything, sorted or not. With
// `-e jpg` no name in its root matters, so no look at the mount table is made there before
// the walk would take the end mark; with `-e png` one is.
TEST(MountsDuringTheWalk, EndMarksAreTakenOnlyFromTheFileSystemThatGivesThem) {
  SNAPWALK_SKIP_WITHOUT_ONE_PASS_FS();
  const std::string strace_path = test::find_command("strace");
  if (strace_path.empty()) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  // The target holds the mount point alone, so the walk goes into it without a look at the
  // mount table on the way.
  test::make_tree(dir.path(), {"t/", "t/m/"});
  for (const char* extension : {"jpg", "png"}) {
    for (const bool sort : {false, true}) {
      SCOPED_TRACE(std::string(extension) + (sort ? ", sorted" : ", unsorted"));
      std::unique_ptr<OnePassMount> mount;
      // Mounted once the walk has read the mount table and is held at its first listing.
      std::thread mounter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mount = std::make_unique<OnePassMount>(dir / "t/m", true);
      });
      const RunResult r =
          test::run({sort ? "-0" : "-n", "-e", extension, "--", "t"},
                    RunOptions{.cwd = dir.path(),
                               .env_extra = {"ASAN_OPTIONS=detect_leaks=0"},
                               .launcher = {strace_path, "-f", "-o", "/dev/null", "-P", dir / "t",
                                            "-e", "trace=getdents64", "-e",
                                            "inject=getdents64:delay_enter=1500000:when=1"}});
      mounter.join();
      if (!mount->mounted())
        GTEST_SKIP() << "the file system of the tests' own could not be mounted";
      std::vector<std::pair<std::int64_t, std::string>> files;
      walk_afresh(dir / "t", files);
      std::vector<std::pair<std::int64_t, std::string>> kept;
      for (auto& [mtime, path] : files) {
        path = "t" + path.substr(dir.path().size() + 2);
        if (path.ends_with(std::string(".") + extension)) kept.emplace_back(mtime, path);
      }
      ASSERT_EQ(kept.size(), extension[0] == 'j' ? 3u * 2500 + 5u * 20 : 500u + 8u);
      if (sort) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      std::vector<std::string> expected;
      for (const auto& [mtime, path] : kept) expected.push_back(path);
      EXPECT_RUN(r, lines(expected, sort ? '\0' : '\n'), "", 0);
    }
  }
}

}  // namespace
}  // namespace snapwalk
