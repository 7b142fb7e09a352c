/*
 * Sets up what the tests run against and runs the program under test as a child process. Directory
 * trees are built below a temporary directory, which is removed again whatever its depth or
 * permissions. For a run, the arguments and environment are laid out in full by plan_exec before
 * the fork, exec_child turns the child into the program, and the parent collects output until it
 * ends before it waits for the exit status. The rest are probes of what the machine allows, such
 * as io_uring, terminals and descriptor limits, and helpers that turn results into text or values
 * to compare.
 */
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace snapwalk::test {

namespace {

// Reads errno as the failed call left it, so call it before anything else that may change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Removes the tree at `root` whatever its depth: every call is relative to one open
// directory, so no path grows with the depth, and only one descriptor is held at a time.
// Directories are made accessible first, whatever a test did to their permissions.
void remove_tree(const std::string& root) {
  // A test may have taken away the root's own permissions, and without them the open below would
  // fail.
  chmod(root.c_str(), S_IRWXU);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> below;  // the names from the root down to `fd`
  // Each pass either goes down one level or finishes a directory and goes up one. For root/a/f:
  // the first pass cannot unlink a and enters it, the second unlinks f, goes up and removes a, and
  // the third finds the root empty and ends the loop.
  for (;;) {
    // A fresh open file description, so every pass lists the directory from its start.
    DIR* listing = fdopendir(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool descended = false;
    while (const dirent* e = listing == nullptr ? nullptr : readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Without AT_REMOVEDIR this takes away anything but a directory. A symbolic link goes itself
      // and its target stays; a directory fails here and is entered below.
      if (unlinkat(fd, e->d_name, 0) == 0) continue;
      // Searchable for the descent; an entry gone meanwhile is passed over.
      if (fchmodat(fd, e->d_name, S_IRWXU, 0) != 0 && errno == ENOENT) continue;
      // O_NOFOLLOW keeps the descent inside the tree. What can be neither unlinked nor opened as a
      // directory is left where it is.
      const int child = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      // The name is copied here because it lies in storage of the listing, which is closed before
      // the name is needed for the removal.
      below.emplace_back(name);
      close(fd);
      fd = child;
      descended = true;
      break;
    }
    // This also closes the descriptor that fdopendir took over, but not `fd`, which the next pass
    // or the step up still needs.
    if (listing != nullptr) closedir(listing);
    if (descended) continue;
    // Everything in `fd` is gone (or cannot go): up one level and remove it there.
    if (below.empty()) break;
    const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    if (fd < 0) return;
    unlinkat(fd, below.back().c_str(), AT_REMOVEDIR);
    below.pop_back();
  }
  close(fd);
  rmdir(root.c_str());
}

// Called in the child after the fork. A result of -1 makes run close that stream, so a failed open
// ends up like kClosed. kBrokenPipe hands out the same write end as kPipe: the difference is that
// run has closed the read end before the fork.
int open_stream(Stream s, int fd, int pipe_fds[2]) {
  switch (s) {
    case Stream::kPipe:
    case Stream::kBrokenPipe:
      return pipe_fds[1];
    case Stream::kClosed:
      return -1;
    case Stream::kDevFull:
      return open("/dev/full", O_WRONLY);
    case Stream::kReadOnly:
      return open("/dev/null", O_RDONLY);
    case Stream::kDevNull:
      return open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  return -1;
}

// Everything execve needs, built before the fork: a child of a process with other threads
// must not allocate, since another thread may have held the allocator's lock at the fork.
struct ExecPlan {
  std::string program;
  std::string cwd;
  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  // These point into the strings above, so those must not change once the pointers are taken.
  // Moving a plan keeps the pointers good, since the vectors hand over their storage; a copy would
  // still point into the plan it was copied from.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Settles three things in order: which program execve gets, its arguments, and its environment.
// The program is either put behind a launcher, put behind the wrapper's words, or run directly
// with an argv[0] that may differ from its path.
ExecPlan plan_exec(const std::vector<std::string>& args, const RunOptions& options) {
  ExecPlan plan;
  plan.cwd = options.cwd;
  plan.program = options.program.empty() ? SNAPWALK_BINARY : options.program;
  // SNAPWALK_TEST_WRAPPER (say "valgrind -q --error-exitcode=9") runs the binary under
  // another program, except where a test picks the program, a launcher or argv[0] itself.
  const char* wrapper = std::getenv("SNAPWALK_TEST_WRAPPER");
  // The launcher's words come first, then the program as their argument, then `args`. Its first
  // word is handed to execve as it stands, so it has to be a path.
  if (!options.launcher.empty()) {
    plan.argv_strings = options.launcher;
    plan.argv_strings.push_back(plan.program);
    plan.program = options.launcher.front();
  } else if (wrapper != nullptr && *wrapper != '\0' && options.program.empty() && !options.argv0) {
    std::string word;
    // The loop also visits the terminating null, so the last word is stored like the others, and
    // runs of spaces give no empty words. "valgrind -q" becomes "valgrind", "-q", with the binary
    // added after them.
    for (const char* c = wrapper;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) plan.argv_strings.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
    plan.argv_strings.push_back(plan.program);
    plan.program = plan.argv_strings.front();
    // execve does not search PATH, so a bare "valgrind" is taken to be /usr/bin/valgrind.
    if (plan.program.find('/') == std::string::npos) plan.program = "/usr/bin/" + plan.program;
  } else {
    plan.argv_strings.push_back(options.argv0.value_or(plan.program));
  }
  plan.argv_strings.insert(plan.argv_strings.end(), args.begin(), args.end());
  // Pointers are taken only after the last string is in: a later insertion could reallocate the
  // vector and leave them dangling.
  for (std::string& a : plan.argv_strings) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);

  // A variable of `env_extra` replaces the one the test runner has.
  const auto replaced = [&](std::string_view entry) {
    // The name keeps its '=', so that an extra "PATH=..." replaces PATH but leaves a variable such
    // as PATH_X alone.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return name == "TERM=" ||
           std::any_of(options.env_extra.begin(), options.env_extra.end(),
                       [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) plan.env_strings.emplace_back(*e);
  }
  // The runner's own TERM was dropped above in any case, so without options.term the child has
  // none unless env_extra gives it one.
  if (options.term) plan.env_strings.push_back("TERM=" + *options.term);
  for (const std::string& e : options.env_extra) plan.env_strings.push_back(e);
  for (std::string& e : plan.env_strings) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

// Runs between fork and exec, so it makes plain system calls on what the plan already holds. It
// leaves with _exit, which runs none of the exit handlers copied from the parent; a status of 127
// means the directory change or the exec failed.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  // The deep-tree tests hold one descriptor per level; give the child room for them
  // whatever soft limit the test runner started with.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kDeepTreeDescriptors) {
    // An unprivileged process cannot go above its hard limit, so a lower hard limit caps the
    // value.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kDeepTreeDescriptors);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0) _exit(127);
  // An ignored signal stays ignored across execve, so a runner that ignores SIGPIPE would
  // otherwise change what the program meets on a broken pipe.
  signal(SIGPIPE, SIG_DFL);
  execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  _exit(127);
}

// Fills in either the exit status or the signal and leaves the other as it came. Call it once the
// output has been read or its reader closed: a child blocked on a full pipe would never exit.
RunResult wait_for(pid_t pid, RunResult result) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Describes the run as the test asked for it: a launcher, a wrapper, argv[0] and the environment
// do not show.
std::string describe_command(const std::vector<std::string>& args, const RunOptions& options) {
  std::string out = "in ";
  out += options.cwd.empty() ? "." : options.cwd;
  out += ": ";
  out += options.program.empty() ? "snapwalk" : options.program;
  for (const std::string& a : args) {
    out += ' ';
    out += testing_quote(a);
  }
  return out;
}

}  // namespace

// Quotes for a shell that knows $'...', so a printed command can be pasted. A single quote closes
// the quoting, adds an escaped quote and opens it again; a control or non-ASCII byte does the same
// around a hex escape, so a, newline, b becomes 'a'$'\x0a''b'.
std::string testing_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "'$'\\x";
      // The cast matters where char is signed: a byte such as 0xFF would otherwise shift to a
      // negative index.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
      out += "''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Records end at a newline or a null byte, so both kinds of output can be compared. For "a\nb\n"
// against "a\nc\n" the bytes part at offset 2, where `line` and `start` are both 2, and the
// message names record 2 with 'b' and 'c'.
std::string first_difference(std::string_view expected, std::string_view actual) {
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    const bool e_end = i >= expected.size();
    const bool a_end = i >= actual.size();
    if (e_end && a_end) return "no difference";
    if (e_end || a_end || expected[i] != actual[i]) {
      const auto line_of = [start](std::string_view text) {
        if (start >= text.size()) return std::string("(end)");
        // The length is given because a plain string literal would end at its null byte, and only
        // newlines would be found.
        const std::size_t end = text.find_first_of(std::string_view("\n\0", 2), start);
        return testing_quote(text.substr(start, end == std::string_view::npos ? end : end - start));
      };
      return "first difference in record " + std::to_string(line) + ": expected " +
             line_of(expected) + ", got " + line_of(actual);
    }
    // Reached only when both texts hold this same byte, so one `start` serves for both.
    if (expected[i] == '\n' || expected[i] == '\0') {
      ++line;
      start = i + 1;
    }
  }
}

std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempDir::TempDir() {
  std::string tmpl = temp_root() + "/snapwalk-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, hence the writable string. If it fails,
  // the constructor throws and no destructor runs, so nothing is removed.
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  remove_tree(path_);
}

// Works through the entries in order, and a trailing slash makes a directory. Parents are not
// created on the way, so each must exist or come earlier in the list. A directory already there is
// accepted, while an existing file is emptied.
void make_tree(const std::string& root, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    const std::string full = root + "/" + e;
    if (!e.empty() && e.back() == '/') {
      if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + full);
    } else {
      write_file(full, "");
    }
  }
}

// Trees are applied in the order given. kLinks and kTimes work on files of kBasic, so kBasic has
// to come before them or be there already; otherwise they throw.
void make_standard_trees(const std::string& root, std::initializer_list<Tree> trees) {
  for (const Tree tree : trees) {
    switch (tree) {
      case Tree::kBasic:
        make_tree(root, {"pics/", "pics/b.png", "pics/a.jpg", "pics/c.JPG", "pics/notes.txt",
                         "pics/noext", "pics/.thumbs/", "pics/.thumbs/t.jpg", "pics/.h.gif",
                         "pics/.jpg", "pics/album.jpg/", "pics/album.jpg/d.svg", "pics/2024/",
                         "pics/2024/e.heic", "pics/2024/f.webp"});
        break;
      case Tree::kLinks:
        // The link targets are relative and resolve from pics/, where the links lie, so they hold
        // wherever `root` is.
        if (symlink("a.jpg", (root + "/pics/link.jpg").c_str()) != 0 ||
            symlink("2024", (root + "/pics/linkdir").c_str()) != 0 ||
            symlink("missing.jpg", (root + "/pics/dangling.jpg").c_str()) != 0 ||
            mkfifo((root + "/pics/pipe.jpg").c_str(), 0644) != 0) {
          fail("links in " + root);
        }
        break;
      case Tree::kTimes:
        set_mtime(root + "/pics/c.JPG", 50);
        set_mtime(root + "/pics/2024/f.webp", 100);
        set_mtime(root + "/pics/a.jpg", 200);
        set_mtime(root + "/pics/album.jpg/d.svg", 300);
        // The same second as d.svg and one nanosecond later, so the two are told apart only if
        // nanoseconds are compared.
        set_mtime(root + "/pics/2024/e.heic", 300, 1);
        set_mtime(root + "/pics/b.png", 400);
        set_mtime(root + "/pics/.thumbs/t.jpg", 500);
        set_mtime(root + "/pics/.h.gif", 600);
        break;
      case Tree::kWeirdNames:
        // The bytes 0xFF and 0xFE never occur in valid UTF-8, so these names are legal for the
        // file system but are not valid text.
        make_tree(root, {"q/", "q/it's here.jpg", "q/$x.png", "q/wow!.gif", "u/", "u/bad\xFF.jpg",
                         "u/scan.\xFF", "u/new\nline.png", "w/", "w/has space.\xFE"});
        set_mtime(root + "/q/it's here.jpg", 1);
        set_mtime(root + "/q/$x.png", 2);
        set_mtime(root + "/q/wow!.gif", 3);
        set_mtime(root + "/u/bad\xFF.jpg", 1);
        set_mtime(root + "/u/new\nline.png", 2);
        break;
    }
  }
}

// Files are named by prefix, index and suffix; a first_mtime of 0 leaves their times alone. With a
// count of 10 the seconds added to first_mtime run 0, 7, 4, 1, 8, 5, 2, 9, 6, 3, so each time is
// distinct and creation order is not time order.
void make_numbered_files(const std::string& root, const std::string& dir, int count,
                         std::string_view prefix, std::string_view suffix,
                         std::int64_t first_mtime) {
  make_tree(root, {dir + "/"});
  std::string name;
  for (int i = 0; i < count; ++i) {
    name.assign(root).append("/").append(dir).append("/").append(prefix);
    name.append(std::to_string(i)).append(suffix);
    write_file(name, "");
    // 37 shares no factor with the counts the tests use, so the times are a shuffle.
    if (first_mtime != 0) set_mtime(name, first_mtime + (i * 37) % count, i);
  }
}

// A file that cannot be opened gives "(missing)" instead of an exception. Callers reading /proc
// rely on that: a thread that ended after it was listed simply matches no name they look for.
std::string read_file(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buf[4096];
  // Reads until nothing more comes rather than asking for the size first, since files in procfs
  // report a size of zero.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

// Nests `levels` directories named d, each made relative to the descriptor of the one above, so
// the depth is not bounded by the longest path a call accepts. An empty name from file_at means no
// file at that level. Two levels with x.jpg in both return d/x.jpg and d/d/x.jpg, relative to
// `root`.
std::vector<std::string> make_chain(const std::string& root, int levels,
                                    std::string (*file_at)(int level)) {
  std::vector<std::string> files;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail("open " + root);
  std::string rel;
  for (int level = 1; level <= levels; ++level) {
    if (mkdirat(fd, "d", 0755) != 0) fail("mkdirat at level " + std::to_string(level));
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    if (next < 0) fail("openat at level " + std::to_string(level));
    close(fd);
    fd = next;
    rel += rel.empty() ? "d" : "/d";
    const std::string name = file_at(level);
    if (!name.empty()) {
      const int f = openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644);
      if (f < 0) fail("create at level " + std::to_string(level));
      close(f);
      files.push_back(rel + "/" + name);
    }
  }
  close(fd);
  return files;
}

void write_file(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("open " + path);
  // A short write counts as a failure, so a test never goes on with half a file.
  if (!bytes.empty() &&
      write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    fail("write " + path);
  }
  close(fd);
}

void set_mtime(const std::string& path, std::int64_t sec, std::int64_t nsec) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec is then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = sec;
  times[1].tv_nsec = nsec;
  // With AT_SYMLINK_NOFOLLOW a link gets the time itself and its target keeps its own.
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat " + path);
}

std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) fail("opendir " + dir);
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Runs the program to its end and returns what it wrote and how it ended. Both pipes are served by
// one poll loop: reading one to its end first could hang, with the child blocked on the other once
// that is full.
RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends themselves out of the program. The copies that dup2 makes as
  // streams 1 and 2 do not carry the flag, so those stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
  // A broken pipe: its reader is gone before the run starts.
  if (options.out == Stream::kBrokenPipe) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (options.err == Stream::kBrokenPipe) {
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }

  const ExecPlan plan = plan_exec(args, options);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int in_fd = open_stream(options.in, 0, out_pipe);
    const int out_fd = open_stream(options.out, 1, out_pipe);
    const int err_fd = open_stream(options.err, 2, err_pipe);
    // Park the sources above 2 first, so that closing one stream cannot clobber another.
    const int fds[3] = {in_fd, out_fd, err_fd};
    int parked[3];
    // Copies start at 10, clear of the three streams. If the runner itself began with descriptor 0
    // closed, a pipe end may sit at 0, and filling stream 0 would destroy it before its turn.
    for (int i = 0; i < 3; ++i) parked[i] = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD, 10);
    for (int i = 0; i < 3; ++i) {
      if (parked[i] < 0) {
        close(i);
      } else {
        dup2(parked[i], i);
        close(parked[i]);
      }
    }
    exec_child(plan);
  }
  // The parent has to drop its write ends: while one is open anywhere, the read end never reports
  // its end and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  result.command = describe_command(args, options);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // A broken pipe's read end is -1, which poll skips, so it must not be counted either. With both
  // broken, the loop is passed over.
  int open_count = (out_pipe[0] >= 0 ? 1 : 0) + (err_pipe[0] >= 0 ? 1 : 0);
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, a hang-up included: the read then returns what is left, and finally 0. A
      // stream sent elsewhere than its pipe hangs up as soon as the child execs.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::string& sink = i == 0 ? result.out : result.err;
      std::size_t want = sizeof buf;
      if (i == 0 && options.read_limit != SIZE_MAX) {
        // With a limit of 100 and 60 bytes read, at most 40 more are asked for. The subtraction
        // cannot wrap, because the pipe is closed once the limit is reached.
        want = std::min(want, options.read_limit - result.out.size());
      }
      const ssize_t n = want == 0 ? 0 : read(fds[i].fd, buf, want);
      if (n > 0) sink.append(buf, static_cast<std::size_t>(n));
      const bool limit_reached = i == 0 && result.out.size() >= options.read_limit;
      if (n <= 0 || limit_reached) {
        // When this is done at the limit, the child may still be writing and then meets a pipe
        // without a reader, as under a pager that quits early.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return wait_for(pid, result);
}

// Goes through every step of opening a terminal pair, since the master side may open where the
// other end cannot.
bool terminal_available() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  const int follower = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (follower >= 0) close(follower);
  close(master);
  return follower >= 0;
}

// The terminal is the child's standard input, output and error at once, so `out` holds both
// outputs as they came and `err` stays empty.
RunResult run_on_terminal(const std::vector<std::string>& args, std::optional<std::string> term) {
  int master = -1;
  struct termios tio;
  std::memset(&tio, 0, sizeof tio);
  // Raw mode turns off output processing; otherwise the terminal would turn each "\n" into "\r\n"
  // and the output would not match byte for byte.
  cfmakeraw(&tio);
  RunOptions options;
  options.term = std::move(term);
  const ExecPlan plan = plan_exec(args, options);
  const pid_t pid = forkpty(&master, nullptr, &tio, nullptr);
  if (pid < 0) fail("forkpty");
  if (pid == 0) exec_child(plan);
  RunResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has gone
    }
  }
  close(master);
  return wait_for(pid, result);
}

// The separator follows every item, the last included, as in output that ends each record; an
// empty list gives an empty string.
std::string lines(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const std::string& item : items) {
    out += item;
    out += separator;
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> timed_paths(const ResultList& list) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const ImageEntry& e : list.entries()) {
    // Joins seconds and nanoseconds into one count: 300 s and 1 ns become 300'000'000'001.
    out.emplace_back(list.path(e), e.status.mtime_sec * 1'000'000'000 + e.status.mtime_nsec);
  }
  return out;
}

bool enough_descriptors_for_deep_trees() {
  struct rlimit files;
  // The hard limit decides, not the soft one, because exec_child raises the soft limit as far as
  // the hard one lets it.
  return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max >= kDeepTreeDescriptors;
}

// With only 0, 1 and 2 open, the listing shows those and its own descriptor, so 4 less 1 gives 3.
// Entries starting with a dot are not descriptors. A result of 0 also stands for a directory that
// could not be opened.
std::size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // less the one listing them
}

// Builds a launcher for RunOptions, to which plan_exec adds the program and its arguments. The
// trace goes to /dev/null so that it does not mix with the program's error output, and timeout
// kills a run that an injected failure leaves hanging for 60 seconds.
std::vector<std::string> failing_calls(const std::string& strace, const std::string& inject) {
  return {"/usr/bin/timeout", "-s", "KILL", "60", strace, "-f", "-o", "/dev/null", "-e",
          "inject=" + inject};
}

// Takes the first match from left to right, as a shell would, but skips empty and relative
// entries: "/a::b:/c" tries /a and then /c. An empty result means not found.
std::string find_command(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // a relative entry depends on the cwd
    std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Narrows the calling thread to the first CPU it may use, so from CPUs 2 to 5 it keeps 2. Threads
// it starts meanwhile inherit that. The affinity belongs to the thread, so the object must be
// destroyed on the thread that made it.
OneCpu::OneCpu() {
  if (sched_getaffinity(0, sizeof all_, &all_) != 0) std::abort();
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all_)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::abort();
}

OneCpu::~OneCpu() {
  sched_setaffinity(0, sizeof all_, &all_);
}

bool io_uring_allowed() {
  struct {
    unsigned values[30];  // struct io_uring_params, which only needs to be large enough
  } params = {};
  // Setting up a real ring of one entry is the test, since a kernel may know the call and still
  // refuse it by policy. The parameters start as zeros because the kernel rejects reserved fields
  // that are not.
  const long fd = syscall(SYS_io_uring_setup, 1, &params);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// Reads the table of strace -c, whose columns are time share, seconds, microseconds per call,
// calls, errors and name. The errors column may be blank, so a row has five or six words, but the
// count stays fourth and the name last: "50.00 0.000120 3 40 2 openat" gives 40. A call without a
// row gives 0.
long strace_calls(const std::string& summary, const std::string& call) {
  std::istringstream lines(summary);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (words.size() >= 5 && words.back() == call) return std::stol(words[3]);
  }
  return 0L;
}

}  // namespace snapwalk::test
