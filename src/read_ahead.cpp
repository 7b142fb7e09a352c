#include "read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "cgroup_limits.hpp"
#include "directory_records.hpp"
#include "entry_rules.hpp"
#include "listing.hpp"
#include "stat_ring.hpp"

namespace snapwalk {

namespace {

constexpr std::uint32_t kNone = DirectoryRecords::kNone;
using State = AheadState;

// Looked up in every directory read ahead: a control character, then 8 hex digits new for
// each start, so no tree is expected to hold it (one that does just answers a little
// early). The kernel remembers a name it did not find, and a look-up of that name again
// would read nothing: a name of an earlier run would find the directories whose blocks
// have left the cache since "in the cache", bring none of them in, and come back fast.
constexpr std::size_t kAbsentNameSize = 9;

// The longest path a look-up or an open takes, with its NUL: the walk's own limit.
constexpr std::size_t kPathBytes = ListingStack::kMaxPath + 1;

// Read-ahead pays where many directories can be in flight at once. A tree that offers no
// more than one at a time for this many descents in a row (a chain of single directories)
// is left to the walk: there every step would wait on the one before, as the walk does.
constexpr unsigned kNarrowDescents = 32;

// Look-ups for the blocks of one directory at most, past its first.
constexpr unsigned kMostNames = 96;

// Directories past the walk's cursor that a descent is matched against.
constexpr unsigned kMatchReach = 16;

// Descriptors of directories ahead held open at most: as many as the window has
// directories.
constexpr unsigned kHeldDescriptors = 256;

// A listing read in one block fits the pool.
static_assert(ListingPool::kMaxItem >= ListingStack::kBlockSize);

// Answers taken or moves of the walk between two fills of the window.
constexpr unsigned kEventsPerFill = 8;

// Opens the directory `path` below `dir_fd` for listing, through no link and never out
// of `dir_fd`.
Opened open_beneath(int dir_fd, const char* path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  return fd >= 0 ? Opened{.fd = static_cast<int>(fd)} : Opened{.error = errno};
}

// The clock that file systems take their change times from.
struct timespec coarse_now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// What a directory's status tells read-ahead.
struct Shape {
  bool directory;
  std::uint64_t links;
  std::uint64_t size;
  std::uint64_t block_size;
};

// The look-ups in flight through read-ahead's share of the ring, each of this start's absent name
// in a directory ahead, from the nearest directory above it whose descriptor is held (which the
// look-up pins until its answers are taken), else from the walk's first directory. Where
// that is the directory just above and the ring has a poll thread, the directory's status
// is queried after its first look-up, by the ring, and the look-up is answered with both:
// a status call fewer for the walk's thread. (Without a poll thread the query after a
// look-up is issued from this thread once the look-up is answered, and wakes a worker of
// its own: on a warm `-n /usr` that cost the walk's thread twice what the status call it
// saved did.)
class AheadLookUps {
 public:
  AheadLookUps(StatRing& ring, const Probes& probes)
      : probes_(probes), ring_(ring, StatRing::Party::kReadAhead) {}

  struct Flight {
    std::uint32_t node;
    std::uint32_t generation;  // the record's when the look-up was queued
    std::uint32_t from;        // the held descriptor it starts from, or kNone
    bool first;                // the directory's first look-up (else one for more blocks)
    bool with_status;          // answered twice: the look-up, and a status query after it
    unsigned char awaiting;    // answers still to come
    int look_up_error;
    int status_error;
    Shape shape;  // where the status query answered
    std::int64_t queued_at;
    char path[kPathBytes];  // which the ring reads
  };
  // Marks the tag of a status query; the rest of it is the flight's number.
  static constexpr std::uint64_t kStatusTag = std::uint64_t{1} << 32;

  static std::size_t bytes(unsigned in_flight) {
    return sizeof(Flight) * in_flight + StatRing::memory_bytes();
  }

  // Room for `in_flight` look-ups at once, made once.
  void set_up(unsigned in_flight) {
    if (!flights_) flights_ = std::make_unique_for_overwrite<Flight[]>(in_flight);
    room_ = in_flight;
    free_.clear();
    for (std::uint32_t i = in_flight; i > 0; --i) free_.push_back(i - 1);
  }

  // A name no earlier start looked up: the clock and the process, mixed.
  void new_absent_name() {
    std::uint64_t mix = static_cast<std::uint64_t>(Probes::system_clock(nullptr)) ^
                        (static_cast<std::uint64_t>(getpid()) << 40);
    mix ^= mix >> 29;
    mix *= 0xbf58476d1ce4e5b9u;
    mix ^= mix >> 32;
    absent_name_[0] = '\x01';
    for (std::size_t i = 1; i < kAbsentNameSize; ++i, mix >>= 4) {
      absent_name_[i] = "0123456789abcdef"[mix & 15];
    }
  }

  // Sets the ring up where nobody has yet. Each look-up wakes one of the kernel's workers:
  // where CPUs are to spare (StatRing::poll_thread_pays), a thread of the ring's own does
  // that instead of the walk's. Whether it takes look-ups: without them (a limit on
  // descriptors below the ring's table of files, a kernel without openat2 in io_uring)
  // read-ahead would hold descriptors and list for nothing.
  bool open_ring() { return ring_.open() && ring_.takes_look_ups(); }
  StatRing::Share& ring() { return ring_; }
  bool ready() const { return ring_.state() == StatRing::State::kReady; }

  // Hands a look-up in `n` to the ring: of the absent name, numbered `more` past the first
  // look-up; false when it could not be (the ring is full or failed). A path too long
  // leaves `n` dead.
  bool look_up(DirectoryRecords& records, std::uint32_t n, int root, unsigned more) {
    if (free_.empty()) return false;
    const std::uint32_t f = free_.back();
    Flight& flight = flights_[f];
    const DirectoryRecords::Base base = records.base_of(n, root);
    const std::optional<std::size_t> size =
        records.path_from(base.node, n, flight.path, kPathBytes, kAbsentNameSize + 12);
    if (!size) {
      records[n].ahead.state = State::kDead;
      return more == 0;
    }
    char* end = flight.path + *size;
    *end++ = '/';
    end = static_cast<char*>(std::memcpy(end, absent_name_, kAbsentNameSize)) + kAbsentNameSize;
    for (unsigned rest = more; rest > 0; rest /= 10) *end++ = static_cast<char>('0' + rest % 10);
    *end = '\0';
    flight.with_status =
        more == 0 && base.node != kNone && records[n].parent == base.node && ring_.polled() &&
        ring_.queue_look_up_then_status(base.fd, flight.path, records[n].name, f, f | kStatusTag);
    if (!flight.with_status && !ring_.queue_look_up(base.fd, flight.path, f)) return false;
    free_.pop_back();
    flight.awaiting = flight.with_status ? 2 : 1;
    flight.from = base.node == kNone ? kNone : records[base.node].held;
    if (flight.from != kNone) records.descriptors().pin(flight.from);
    flight.node = n;
    flight.generation = records[n].generation;
    flight.first = more == 0;
    flight.queued_at = more == 0 ? probes_.now() : 0;
    if (more == 0) records[n].ahead.state = State::kLookingUp;
    return true;
  }

  // What a look-up's answers say of its directory, once all are in; none before, or where
  // its record was forgotten since.
  struct Answered {
    std::uint32_t node;
    bool first;
    bool read;    // its blocks came in: the absent name was looked up (or, oddly, found)
    Shape shape;  // its status, where `shaped`: the ring's query of it answered
    bool shaped;
  };
  std::optional<Answered> take(DirectoryRecords& records, const StatRing::Answer& answer) {
    const auto f = static_cast<std::uint32_t>(answer.tag & ~kStatusTag);
    Flight& flight = flights_[f];
    const bool current = records[flight.node].generation == flight.generation;
    if ((answer.tag & kStatusTag) != 0) {
      flight.status_error = answer.error;
      const struct statx& st = answer.status;
      flight.shape = {S_ISDIR(st.stx_mode), st.stx_nlink, st.stx_size, st.stx_blksize};
    } else {
      flight.look_up_error = answer.error;
      if (flight.first && current) warm_test.answered(probes_.now() - flight.queued_at);
    }
    if (--flight.awaiting > 0) return std::nullopt;
    free_.push_back(f);
    if (flight.from != kNone) records.descriptors().unpin(flight.from);
    if (!current) return std::nullopt;
    // Any other answer (gone, not a directory, a link on the way, the ring failed) means
    // nothing to read.
    const bool read = flight.look_up_error == ENOENT || flight.look_up_error == 0;
    return Answered{flight.node, flight.first, read, flight.shape,
                    flight.with_status && flight.status_error == 0};
  }

  // Takes every answer of its own left, unheard but for the pins it lets go of; the ring
  // stays.
  void finish(DirectoryRecords& records) {
    while (const auto answer = ring_.next_answer(true)) take(records, *answer);
  }

  // Look-ups out.
  unsigned out() const { return room_ - static_cast<unsigned>(free_.size()); }

  const Probes& probes() const { return probes_; }
  WarmTest warm_test;  // whether the answers come back as from a warm cache

 private:
  const Probes& probes_;
  std::unique_ptr<Flight[]> flights_;
  unsigned room_ = 0;
  std::vector<std::uint32_t> free_;
  StatRing::Share ring_;
  char absent_name_[kAbsentNameSize];  // this start's
};

// What read-ahead does with a directory once its first look-up is in: its status tells
// how many more look-ups bring the rest of its blocks in and whether it has
// subdirectories, which only then is it opened and listed for, to be looked up in turn.
class AheadLister {
 public:
  AheadLister(DirectoryRecords& records, AheadLookUps& look_ups)
      : records_(records), look_ups_(look_ups) {}

  void set_up() {
    if (!reader_) reader_.emplace();
  }
  // A start from the walk's first directory, open on `root`.
  void begin(int root, bool dohidden) {
    root_ = root;
    dohidden_ = dohidden;
    struct stat st;
    root_kept_by_kernel_ = fstat(root, &st) == 0 && kernel_keeps_directories(root);
    root_dev_ = root_kept_by_kernel_ ? st.st_dev : 0;
  }

  bool examine(std::uint32_t n, const Shape* known);
  bool list(std::uint32_t n);

  std::size_t listed() const { return listed_; }

 private:
  int shape_of(std::uint32_t n, Shape& shape);
  Opened open_node(std::uint32_t n);
  void list_open(std::uint32_t n, int fd);
  void read_children(std::uint32_t n, int fd);
  static unsigned names_for_blocks(std::uint64_t blocks);

  DirectoryRecords& records_;
  AheadLookUps& look_ups_;
  std::optional<ListingStack> reader_;  // the walk's listing reader, one level deep
  int root_ = -1;
  bool dohidden_ = false;
  bool root_kept_by_kernel_ = false;  // its file system's directories: see the header
  dev_t root_dev_ = 0;
  std::size_t listed_ = 0;
  char path_[kPathBytes];
};

// The first look-up of `n` is in: its inode and a first block are in the cache. Its status
// (from the cache) tells how many blocks it has and, by its link count, whether it has
// subdirectories: a directory's count is 2 plus its subdirectories where the file system
// keeps it (1 where it does not). A directory of several blocks is hashed on most file
// systems, and a look-up reads only the block its name hashes to: more names, spread over
// the hashes, bring the other blocks in at once. `known` is its status where the ring
// answered a query of it. False when read-ahead has to give way.
bool AheadLister::examine(std::uint32_t n, const Shape* known) {
  Shape shape{};
  if (known != nullptr) {
    shape = *known;
  } else if (const int error = shape_of(n, shape); error != 0) {
    records_[n].ahead.state = State::kDead;
    return error != EMFILE && error != ENFILE;
  }
  if (!shape.directory) {
    records_[n].ahead.state = State::kDead;
    return true;
  }
  DirectoryRecord& record = records_[n];
  record.ahead.has_subdirectories = shape.links != 2;
  const std::uint64_t blocks = shape.block_size > 0 ? shape.size / shape.block_size : 1;
  const unsigned more = blocks > 2 ? names_for_blocks(blocks) : 0;
  record.ahead.fetching = 0;
  for (unsigned i = 1; i <= more && look_ups_.look_up(records_, n, root_, i); ++i) {
    ++record.ahead.fetching;
  }
  if (record.ahead.fetching > 0) {
    record.ahead.state = State::kFetching;
  } else if (record.ahead.has_subdirectories) {
    return list(n);
  } else {
    record.ahead.state = State::kLeaf;
  }
  return true;
}

// The status of the directory of `n`, which holds no descriptor: from the directory above
// (one name, no link followed), else through an open that follows no link and stays below
// the walk's first directory. 0, or the error number where none was to be had.
int AheadLister::shape_of(std::uint32_t n, Shape& shape) {
  const DirectoryRecords::Base base = records_.base_of(n, root_);
  struct stat st;
  if (records_[n].parent == base.node) {
    if (fstatat(base.fd, records_[n].name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  } else {
    const Opened opened = open_node(n);
    if (!opened.ok()) return opened.error;
    const int error = fstat(opened.fd, &st) == 0 ? 0 : errno;
    close(opened.fd);
    if (error != 0) return error;
  }
  shape = {S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_nlink),
           static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blksize)};
  return 0;
}

// Opens the directory of `n`, which holds no descriptor, from the nearest one held above
// it.
Opened AheadLister::open_node(std::uint32_t n) {
  const DirectoryRecords::Base base = records_.base_of(n, root_);
  return records_.path_from(base.node, n, path_, kPathBytes, 0) ? open_beneath(base.fd, path_)
                                                                : Opened{.error = ENAMETOOLONG};
}

// Lists the directory of `n` for its subdirectories, which become its children; false
// when no descriptor was to be had, where read-ahead gives way to the walk.
bool AheadLister::list(std::uint32_t n) {
  if (records_[n].held != kNone) {
    list_open(n, records_.descriptors().fd(records_[n].held));
    return true;
  }
  const Opened opened = open_node(n);
  if (!opened.ok()) {
    records_[n].ahead.state = State::kDead;
    return !opened.out_of_descriptors();
  }
  list_open(n, opened.fd);
  return true;
}

// Lists `fd`, open on the directory of `n` and not read yet; held from then on while `n`
// has subdirectories to look up from it, else closed.
void AheadLister::list_open(std::uint32_t n, int fd) {
  ++listed_;
  DirectoryRecord& record = records_[n];
  record.ahead.state = State::kListed;
  // A change to the directory after this moment, while or after it is listed, gives it a
  // change time of this moment or later, which its status below cannot show: the listing
  // is handed over only where that status is older, and the walk's still the same. Older
  // by whole seconds: a file system that keeps whole seconds (ext2/3/4 with 128-byte
  // inodes) gives a change later in this second the same time as one before this moment.
  const struct timespec before = coarse_now();
  struct stat st;
  record.ahead.may_hand_over = root_kept_by_kernel_ && fstat(fd, &st) == 0 &&
                               st.st_dev == root_dev_ && st.st_ctim.tv_sec < before.tv_sec;
  if (record.ahead.may_hand_over) {
    record.ahead.dev = st.st_dev;
    record.ahead.ino = st.st_ino;
    record.ahead.changed = st.st_ctim;
  }
  read_children(n, fd);
  if (records_[n].first_child == kNone) {
    if (records_[n].held == kNone) close(fd);
    records_.let_go(n);
  } else if (records_[n].held == kNone) {
    records_.hold(n, fd);
  }
}

void AheadLister::read_children(std::uint32_t n, int fd) {
  ListingStack& listing = *reader_;
  listing.push(fd);
  std::size_t blocks = 0;
  while (listing.read_block()) {
    ++blocks;
    while (!listing.block_done()) {
      const struct dirent64* entry = listing.next();
      const std::string_view name(entry->d_name);
      if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
      if (!dohidden_ && is_hidden(name)) continue;
      // The budget spent: the rest is the walk's alone.
      if (records_.add(n, name) == kNone) break;
    }
  }
  // A listing read whole in one block is kept for the walk, which then reads none itself
  // where the directory has not changed since; the block of a longer one was overwritten.
  // The walk lists that itself, from the cache, on its own descriptor.
  if (blocks == 1 && records_[n].ahead.may_hand_over) records_.keep_listing(n, listing.block());
  listing.pop();
}

// Names to look up in a directory of `blocks` blocks (one holds the index) so that every
// leaf block is most likely read: L (ln L + 1) for L leaves, as for collecting coupons,
// less the first look-up, and at most kMostNames.
unsigned AheadLister::names_for_blocks(std::uint64_t blocks) {
  const double leaves = static_cast<double>(blocks - 1);
  const double names = leaves * (std::log(leaves) + 1.0);
  return static_cast<unsigned>(std::min(names, double{kMostNames}));
}

// Whether read-ahead knows the children of the directory of `n`: it is listed, or a leaf.
bool children_known(const DirectoryRecords& records, std::uint32_t n) {
  return records[n].ahead.state == State::kListed || records[n].ahead.state == State::kLeaf;
}

// Where the walk stands, kept in read-ahead's part of the record of each directory of its
// descent (`DirectoryRecord::Ahead::cursor`): the next child the walk may enter, kNone where
// read-ahead does not know its children. The window is what lies after those cursors, in
// the walk's order.
class AheadWindow {
 public:
  // The walk stands in the directory of `n` from now on.
  static void push(DirectoryRecords& records, std::uint32_t n) {
    records[n].ahead.cursor = children_known(records, n) ? records[n].first_child : kNone;
  }

  // The child named `name` of the directory of `level`, which the walk is about to enter,
  // or kNone; the cursor moves past it, and the children before it, which the walk has
  // passed, are forgotten. The walk enters them in the order read-ahead knows them; a few
  // it may pass over (an open that failed). A name not among the next `reach` is one
  // read-ahead does not know (past its budget, or of a type the listing did not give):
  // the cursor stays.
  static std::uint32_t match(DirectoryRecords& records, std::uint32_t level, std::string_view name,
                             unsigned reach) {
    std::uint32_t found = kNone;
    std::uint32_t at = records[level].ahead.cursor;
    for (unsigned seen = 0; at != kNone && seen < reach; at = records[at].next_sibling, ++seen) {
      if (records[at].name_view() == name) {
        found = at;
        break;
      }
    }
    if (found == kNone) return kNone;
    records[level].ahead.cursor = records[found].next_sibling;
    while (records[level].first_child != found) records.forget(records[level].first_child);
    return found;
  }

  // Whether at least two directories are known ahead of the walk.
  static bool room_ahead(const DirectoryRecords& records, std::span<const Listing> walk) {
    unsigned known = 0;
    for (const Listing& level : walk) {
      for (std::uint32_t at = records[level.record].ahead.cursor; at != kNone;
           at = records[at].next_sibling) {
        if (++known >= 2) return true;
      }
    }
    return false;
  }

  // Calls `visit` on the directories ahead in the walk's order, nearest first, until it
  // says kStop; after kBelow, the children of the one visited come next (as they are
  // then).
  enum class Step { kNext, kBelow, kStop };
  template <class Visit>
  void for_each_ahead(const DirectoryRecords& records, std::span<const Listing> walk, Visit visit) {
    for (std::size_t l = walk.size(); l-- > 0;) {
      stack_.clear();
      std::uint32_t at = records[walk[l].record].ahead.cursor;
      while (at != kNone) {
        const Step step = visit(at);
        if (step == Step::kStop) return;
        if (step == Step::kBelow && records[at].first_child != kNone) {
          if (records[at].next_sibling != kNone) stack_.push_back(records[at].next_sibling);
          at = records[at].first_child;
          continue;
        }
        at = records[at].next_sibling;
        if (at == kNone && !stack_.empty()) {
          at = stack_.back();
          stack_.pop_back();
        }
      }
    }
  }

 private:
  std::vector<std::uint32_t> stack_;  // scratch of `for_each_ahead`
};

}  // namespace

bool kernel_keeps_directories(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The window's pieces, and when to fill it.
struct ReadAhead::Impl {
  std::size_t budget;
  bool budget_fitted = false;  // to the memory limit, once
  // Directories looked up or listed ahead at most, and look-ups in flight: kWindow and
  // kInFlight, or less under a memory limit.
  unsigned window_size = kWindow;
  unsigned in_flight = kInFlight;

  DirectoryRecords& records;  // the walk's
  AheadLookUps look_ups;
  AheadLister lister{records, look_ups};
  AheadWindow window;
  int root = -1;
  bool started = false;     // since the last finish: there is something to forget
  bool stopped = false;     // given way for the rest of this walk
  unsigned narrow = 0;      // descents in a row with at most one directory ahead
  unsigned last_ahead = 0;  // directories the last fill found ahead
  unsigned events = 0;      // answers taken and moves of the walk since the last fill
  std::size_t brought_in = 0;

  Impl(StatRing& ring, DirectoryRecords& r, std::size_t b, const Probes& p)
      : budget(b), records(r), look_ups(ring, p) {}

  // Its look-ups in flight, its listing reader and its share of the ring.
  std::size_t fixed_bytes() const {
    return AheadLookUps::bytes(in_flight) + ListingStack::kOneLevelBytes;
  }
  // Half of what the budget leaves goes to listings kept for the walk.
  std::size_t listing_bytes() const { return (budget - fixed_bytes()) / 2; }

  bool set_up();
  bool take(const StatRing::Answer& answer);
  bool fill(std::span<const Listing> walk);
  void pump(std::span<const Listing> walk);
  std::uint32_t enter(std::span<Listing> walk, std::string_view name);
  void list_if_due(std::uint32_t n);
  bool bootstrap(std::span<Listing> walk, std::string_view below_root);
  void finish();
};

bool ReadAhead::Impl::set_up() {
  if (!budget_fitted) {
    const std::size_t given = budget;
    budget = budget_under(given, cgroup_memory_limit());
    window_size = share_of(kWindow, budget, given);
    in_flight = share_of(kInFlight, budget, given);
    budget_fitted = true;
  }
  if (budget < fixed_bytes() + sizeof(DirectoryRecord) * 4) return false;
  // A quarter of the descriptors the process may have, and at most kHeldDescriptors.
  struct rlimit files;
  const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
  records.bound_read_ahead((budget - fixed_bytes() - listing_bytes()) / sizeof(DirectoryRecord),
                           listing_bytes(),
                           static_cast<unsigned>(std::min<rlim_t>(limit / 4, kHeldDescriptors)));
  look_ups.set_up(in_flight);
  lister.set_up();
  return true;
}

// One answer; false when read-ahead has to give way.
bool ReadAhead::Impl::take(const StatRing::Answer& answer) {
  const std::optional<AheadLookUps::Answered> answered = look_ups.take(records, answer);
  if (!answered) return true;
  DirectoryRecord& record = records[answered->node];
  if (answered->first && record.ahead.state == State::kLookingUp) {
    if (!answered->read) {
      record.ahead.state = State::kDead;
      return true;
    }
    ++brought_in;
    return lister.examine(answered->node, answered->shaped ? &answered->shape : nullptr);
  }
  if (!answered->first && record.ahead.state == State::kFetching && --record.ahead.fetching == 0) {
    record.ahead.state = record.ahead.has_subdirectories ? State::kInCache : State::kLeaf;
  }
  return true;
}

// Looks up and lists directories in the walk's order from where it stands, until the
// window is full; false when read-ahead has to give way.
bool ReadAhead::Impl::fill(std::span<const Listing> walk) {
  using Step = AheadWindow::Step;
  unsigned ahead = 0;
  bool ok = true;
  bool full = false;
  window.for_each_ahead(records, walk, [&](std::uint32_t at) {
    Step step = Step::kNext;
    switch (records[at].ahead.state) {
      case State::kKnown:
        if (!look_ups.look_up(records, at, root, 0)) {
          full = true;  // the ring is full: the rest waits
          return Step::kStop;
        }
        break;
      case State::kInCache:
        if (!lister.list(at)) {
          ok = false;
          return Step::kStop;
        }
        step = Step::kBelow;
        break;
      case State::kListed:
        step = Step::kBelow;
        break;
      case State::kDead:
        return Step::kNext;
      case State::kLookingUp:
      case State::kFetching:
      case State::kLeaf:
        break;
    }
    return ++ahead >= window_size ? Step::kStop : step;
  });
  // A ring full of look-ups is no narrow tree, however near the walk they lie: where the
  // walk outran the answers, what is out counts as ahead too.
  last_ahead = full ? std::max(ahead, look_ups.out()) : ahead;
  return ok;
}

void ReadAhead::Impl::pump(std::span<const Listing> walk) {
  if (stopped) return;
  bool ok = true;
  while (const auto answer = look_ups.ring().next_answer(false)) {
    ok = take(*answer) && ok;
    ++events;
  }
  if (!ok || look_ups.warm_test.warm() || !look_ups.ready()) {
    stopped = true;
    return;
  }
  // A fill walks the window from where the walk stands: worth it once a few answers are
  // in or the walk has moved a few directories on. (On a warm cache every answer is in
  // at once; a fill at each would cost more than the walk.)
  if (events < kEventsPerFill) return;
  events = 0;
  if (narrow >= kNarrowDescents || !fill(walk)) {
    stopped = true;
    return;
  }
  look_ups.ring().submit();
}

std::uint32_t ReadAhead::Impl::enter(std::span<Listing> walk, std::string_view name) {
  const std::uint32_t n = AheadWindow::match(records, walk.back().record, name, kMatchReach);
  ++events;
  narrow = last_ahead <= 1 ? narrow + 1 : 0;
  // Not looked up yet (the window is full of what lies before it): now.
  if (n != kNone && !stopped && records[n].ahead.state == State::kKnown &&
      look_ups.look_up(records, n, root, 0)) {
    look_ups.ring().submit();
  }
  // Its look-up is out: the walk would wait in its own open for the same reads, so take
  // the answers (and refill the window) until that one is in.
  while (
      n != kNone && !stopped &&
      (records[n].ahead.state == State::kLookingUp || records[n].ahead.state == State::kFetching)) {
    const auto answer = look_ups.ring().next_answer(true);
    if (!answer) break;
    if (!take(*answer)) stopped = true;
    pump(walk);
  }
  list_if_due(n);
  return n;
}

// The directory of `n` (or kNone), which the walk is entering: listed first if it has to
// be.
void ReadAhead::Impl::list_if_due(std::uint32_t n) {
  if (n != kNone && !stopped && records[n].ahead.state == State::kInCache && !lister.list(n)) {
    stopped = true;
  }
}

// Read-ahead's part of the records of the walk's open listings, which `below_root` names.
// Each is listed from the walk's own descriptor of it (opened afresh, for an offset of its
// own), which costs no walk of its path, however deep, and held for the look-ups below it.
// Listing one finds the next, where the walk stands, among its subdirectories: the walk's
// own record stands for that one, and where it is not found, read-ahead knows nothing below.
bool ReadAhead::Impl::bootstrap(std::span<Listing> walk, std::string_view below_root) {
  bool known = true;
  for (std::size_t level = 0; level < walk.size(); ++level) {
    const std::uint32_t at = walk[level].record;
    if (level > 0 && known) {
      const std::size_t slash = below_root.find('/');
      const std::string_view name = below_root.substr(0, slash);
      below_root =
          slash == std::string_view::npos ? std::string_view{} : below_root.substr(slash + 1);
      // Wherever the walk is among its siblings.
      const std::uint32_t listed =
          AheadWindow::match(records, walk[level - 1].record, name, UINT_MAX);
      known = listed != kNone;
      if (known) records.forget(listed);
    }
    if (known) {
      const int fd = openat(walk[level].fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return false;
      if (fd >= 0) records.hold(at, fd);
      records[at].ahead.state = State::kInCache;  // the walk has opened it
    }
    list_if_due(at);
    AheadWindow::push(records, at);
    if (level == 0 && !children_known(records, at)) return false;
  }
  return !stopped;
}

void ReadAhead::Impl::finish() {
  look_ups.finish(records);
  // No look-up is in flight any more: every descriptor read-ahead held goes, pinned or not.
  if (started) records.forget_read_ahead();
  started = false;
  if (root >= 0) close(root);
  root = -1;
  stopped = false;
  look_ups.warm_test.begin(look_ups.probes(), false, false);
  narrow = 0;
  last_ahead = 0;
  events = 0;
}

ReadAhead::ReadAhead(StatRing& ring, DirectoryRecords& records, std::size_t budget_bytes,
                     const Probes& probes)
    : impl_(std::make_unique<Impl>(ring, records, budget_bytes, probes)) {}

ReadAhead::~ReadAhead() {
  finish();
}

bool ReadAhead::start(std::span<Listing> walk, std::string_view below_root, bool dohidden,
                      bool until_warm, bool reads_counted) {
  finish();
  Impl& d = *impl_;
  d.started = true;
  if (!d.set_up()) {
    finish();
    return false;
  }
  // A descriptor of its own: the ring's look-ups start from it until their last answer.
  d.root = walk.empty() ? -1 : fcntl(walk.front().fd, F_DUPFD_CLOEXEC, 0);
  if (d.root >= 0) d.lister.begin(d.root, dohidden);
  d.look_ups.warm_test.begin(d.look_ups.probes(), until_warm, reads_counted);
  d.look_ups.new_absent_name();
  // Nothing to do at once from here (a chain of single directories) is not worth a ring.
  if (d.root < 0 || !d.bootstrap(walk, below_root) ||
      (until_warm && !AheadWindow::room_ahead(d.records, walk)) || !d.look_ups.open_ring()) {
    finish();
    return false;
  }
  active_ = true;
  d.events = kEventsPerFill;  // the first fill at once
  d.pump(walk);
  return true;
}

std::uint32_t ReadAhead::enter_known(std::span<Listing> walk, std::string_view name) {
  return impl_->enter(walk, name);
}

void ReadAhead::entered_known(std::span<Listing> walk) {
  AheadWindow::push(impl_->records, walk.back().record);
  impl_->pump(walk);
}

bool ReadAhead::found_warm_known() const {
  return impl_->look_ups.warm_test.warm();
}

namespace {

// Whether `st` is the status of the directory `record` listed, unchanged since.
bool as_listed(const DirectoryRecord& record, const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_dev == record.ahead.dev && st.st_ino == record.ahead.ino &&
         st.st_ctim.tv_sec == record.ahead.changed.tv_sec &&
         st.st_ctim.tv_nsec == record.ahead.changed.tv_nsec;
}

}  // namespace

std::string_view ReadAhead::listing_known(std::uint32_t n, int walk_fd) const {
  const Impl& d = *impl_;
  const std::string_view kept = d.records.listing(n);
  if (kept.empty()) return {};
  // The walk opened it by its name, as it is now: the same directory, unchanged since it
  // was listed, or the walk lists it itself.
  struct stat st;
  return fstat(walk_fd, &st) == 0 && as_listed(d.records[n], st) ? kept : std::string_view{};
}

ReadAhead::HandOver ReadAhead::hand_over_known(std::uint32_t n, int parent_fd, const char* name) {
  Impl& d = *impl_;
  if (d.records[n].held == kNone) return {};
  const std::string_view kept = d.records.listing(n);
  if (kept.empty()) return {};
  const DirectoryRecord& record = d.records[n];
  struct stat st;
  if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !as_listed(record, st)) return {};
  // The walk holds it too from now on: closed once neither holds it and no look-up in
  // flight starts from it.
  const std::uint32_t id = record.held;
  d.records.descriptors().hold(id);
  return {d.records.descriptors().fd(id), id, kept};
}

void ReadAhead::leave_known(std::span<Listing> walk) {
  ++impl_->events;
  // The walk leaves its first directory: its walk is over.
  if (walk.size() == 1) finish();
}

void ReadAhead::pump_now(std::span<const Listing> walk) {
  impl_->pump(walk);
}

void ReadAhead::finish() {
  impl_->finish();
  active_ = false;
}

std::size_t ReadAhead::listed() const {
  return impl_->lister.listed();
}

std::size_t ReadAhead::brought_in() const {
  return impl_->brought_in;
}

}  // namespace snapwalk
