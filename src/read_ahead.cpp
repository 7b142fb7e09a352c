#include "read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "entry_rules.hpp"
#include "held_descriptors.hpp"
#include "listing.hpp"
#include "listing_pool.hpp"
#include "memory_limit.hpp"
#include "stat_ring.hpp"

namespace snapwalk {

namespace {

// Looked up in every directory read ahead: a control character, then 8 hex digits new for
// each start, so no tree is expected to hold it (one that does just answers a little
// early). The kernel remembers a name it did not find, and a look-up of that name again
// would read nothing: a name of an earlier run would find the directories whose blocks
// have left the cache since "in the cache", bring none of them in, and come back fast.
constexpr std::size_t kAbsentNameSize = 9;

constexpr std::uint32_t kNone = UINT32_MAX;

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

// Descriptors of directories ahead kept open at most: as many as the window has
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

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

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

struct ReadAhead::Impl {
  enum class State : unsigned char {
    kKnown,      // found in its parent's listing
    kLookingUp,  // its first look-up is out
    kFetching,   // more look-ups are out, for the rest of its blocks
    kInCache,    // in the cache, with subdirectories: to be listed
    kListed,     // listed here; its subdirectories are its children
    kLeaf,       // in the cache, without subdirectories: nothing more to do
    kDead,       // nothing to read: gone, not a directory, a link, not searchable
  };
  // A directory known ahead of the walk. Children in listing order, as the walk meets them.
  struct Node {
    std::uint32_t parent;
    std::uint32_t first_child;
    std::uint32_t last_child;
    std::uint32_t next_sibling;
    std::uint32_t generation;  // tells an answer for a node since forgotten
    std::uint32_t held;        // its descriptor in `held`, or kNone
    std::uint32_t listing;     // its listing in `listings`, for the walk, or kNone
    std::uint32_t listing_size;
    std::uint16_t fetching;   // look-ups of kFetching still out
    bool has_subdirectories;  // as far as its link count tells
    // Whether its listing may be handed to the walk, and what its status said before it
    // was listed: the walk takes the listing only where its own descriptor of the
    // directory still says the same.
    bool may_hand_over;
    dev_t dev;
    ino_t ino;
    struct timespec changed;
    State state;
    unsigned char name_size;
    char name[NAME_MAX + 1];
  };
  // Where the walk stands, one per open listing from the one read-ahead started in: its
  // node (kNone where read-ahead does not know it) and the next child the walk may enter.
  struct Level {
    std::uint32_t node;
    std::uint32_t cursor;
  };
  // A look-up in flight: its node as it was, the held descriptor it starts from (kNone:
  // the root), and the path the ring reads.
  struct Flight {
    std::uint32_t node;
    std::uint32_t generation;
    std::uint32_t from;
    bool first;  // the directory's first look-up (else one for more of its blocks)
    std::int64_t queued_at;
    char path[kPathBytes];
  };

  std::size_t budget;
  std::size_t max_nodes = 0;
  std::vector<Node> nodes;  // reserved once, so records never move and memory is bounded
  std::vector<std::uint32_t> free_nodes;
  std::vector<Level> levels;
  std::vector<std::uint32_t> stack;  // scratch of `fill` and `forget`
  std::unique_ptr<Flight[]> flights;
  std::vector<std::uint32_t> free_flights;
  std::optional<ListingStack> reader;  // the walk's listing reader, one level deep
  ListingPool listings;
  std::optional<StatRing> ring;
  int root = -1;
  dev_t root_dev = 0;
  bool root_kept_by_kernel = false;  // its file system's directories: see above
  bool dohidden = false;
  bool stopped = false;     // given way for the rest of this walk
  unsigned narrow = 0;      // descents in a row with at most one directory ahead
  unsigned last_ahead = 0;  // directories the last fill found ahead
  unsigned events = 0;      // answers taken and moves of the walk since the last fill
  HeldDescriptors held;     // descriptors of directories ahead and of the walk's own
  const Probes& probes;
  WarmTest warm_test;  // whether its answers come back as from a warm cache
  std::size_t listed = 0;
  std::size_t brought_in = 0;
  char path[kPathBytes];
  char absent_name[kAbsentNameSize];  // this start's

  bool budget_fitted = false;  // to the memory limit, once

  Impl(std::size_t b, const Probes& p) : budget(b), probes(p) {}

  // Directories looked up or listed ahead at most, and look-ups in flight: kWindow and
  // kInFlight, or less under a memory limit.
  unsigned window = kWindow;
  unsigned in_flight = kInFlight;

  // Its look-ups in flight, its listing reader and its ring.
  std::size_t fixed_bytes() const {
    return sizeof(Flight) * in_flight + ListingStack::kOneLevelBytes + StatRing::memory_bytes();
  }
  // Half of what the budget leaves goes to listings kept for the walk.
  std::size_t listing_bytes() const { return (budget - fixed_bytes()) / 2; }

  bool set_up() {
    if (!budget_fitted) {
      const std::size_t given = budget;
      budget = budget_under(given, cgroup_memory_limit());
      window = share_of(kWindow, budget, given);
      in_flight = share_of(kInFlight, budget, given);
      budget_fitted = true;
    }
    if (budget < fixed_bytes() + sizeof(Node) * 4) return false;
    if (!flights) {
      listings.set_capacity(listing_bytes());
      max_nodes = (budget - fixed_bytes() - listing_bytes()) / sizeof(Node);
      nodes.reserve(max_nodes);
      flights = std::make_unique_for_overwrite<Flight[]>(in_flight);
      reader.emplace();
    }
    free_flights.clear();
    for (std::uint32_t i = in_flight; i > 0; --i) free_flights.push_back(i - 1);
    // A quarter of the descriptors the process may have, and at most kHeldDescriptors.
    struct rlimit files;
    const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
    held.reset(static_cast<unsigned>(std::min<rlim_t>(limit / 4, kHeldDescriptors)));
    return true;
  }

  // A name no earlier start looked up: the clock and the process, mixed.
  void new_absent_name() {
    std::uint64_t mix = static_cast<std::uint64_t>(Probes::system_clock(nullptr)) ^
                        (static_cast<std::uint64_t>(getpid()) << 40);
    mix ^= mix >> 29;
    mix *= 0xbf58476d1ce4e5b9u;
    mix ^= mix >> 32;
    absent_name[0] = '\x01';
    for (std::size_t i = 1; i < kAbsentNameSize; ++i, mix >>= 4) {
      absent_name[i] = "0123456789abcdef"[mix & 15];
    }
  }

  bool open_ring() {
    ring.emplace();
    return ring->open();
  }

  // Whether at least two directories are known ahead of the walk (in the listings it
  // stands in, after where it stands).
  bool room_ahead() const {
    unsigned known = 0;
    for (const Level& level : levels) {
      for (std::uint32_t at = level.cursor; at != kNone; at = nodes[at].next_sibling) {
        if (++known >= 2) return true;
      }
    }
    return false;
  }

  // A new record, or kNone when the budget holds no more.
  std::uint32_t new_node(std::uint32_t parent, std::string_view name) {
    std::uint32_t n;
    if (!free_nodes.empty()) {
      n = free_nodes.back();
      free_nodes.pop_back();
    } else if (nodes.size() < max_nodes) {
      n = static_cast<std::uint32_t>(nodes.size());
      nodes.emplace_back();
      nodes[n].generation = 0;
    } else {
      return kNone;
    }
    Node& node = nodes[n];
    node.parent = parent;
    node.first_child = node.last_child = node.next_sibling = kNone;
    node.held = kNone;
    node.listing = kNone;
    node.may_hand_over = false;
    node.state = State::kKnown;
    node.name_size = static_cast<unsigned char>(name.size());
    if (!name.empty()) std::memcpy(node.name, name.data(), name.size());  // the root's is none
    node.name[name.size()] = '\0';
    return n;
  }

  // Forgets `n` and everything below it.
  void forget(std::uint32_t n) {
    stack.clear();
    stack.push_back(n);
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      for (std::uint32_t c = nodes[at].first_child; c != kNone; c = nodes[c].next_sibling) {
        stack.push_back(c);
      }
      ++nodes[at].generation;
      release_descriptor(at);
      release_listing(at);
      free_nodes.push_back(at);
    }
  }

  // Where look-ups and opens of `n` start: the nearest of `n` and the directories above it
  // whose descriptor is held (a look-up pins it), else the walk's first directory. A
  // directory held stays what it was when it was opened: moved or replaced since, the
  // look-ups below it still start from it, and stay beneath it. What they bring in only
  // warms the cache: the walk opens every directory itself, by its name, and takes a
  // listing only of the directory it opened.
  struct Base {
    int fd;
    std::uint32_t held;  // kNone: the root
    std::uint32_t node;  // kNone: the root
  };
  Base base_of(std::uint32_t n) const {
    for (std::uint32_t at = n; at != kNone; at = nodes[at].parent) {
      if (nodes[at].held != kNone) return {held.fd(nodes[at].held), nodes[at].held, at};
    }
    return {root, kNone, kNone};
  }

  // The path of `n` from `base` (kNone: the root), in `out`; its length, or none when it
  // would not fit with `extra` more bytes. "." for the base itself.
  std::optional<std::size_t> path_from(std::uint32_t base, std::uint32_t n, char* out,
                                       std::size_t extra) const {
    std::size_t size = 0;
    for (std::uint32_t at = n; at != base && nodes[at].parent != kNone; at = nodes[at].parent) {
      size += nodes[at].name_size + 1u;
    }
    if (size == 0) {
      if (extra + 2 > kPathBytes) return std::nullopt;
      out[0] = '.';
      out[1] = '\0';
      return 1;
    }
    --size;  // no "/" before the first name
    if (size + extra + 1 > kPathBytes) return std::nullopt;
    std::size_t end = size;
    out[end] = '\0';
    for (std::uint32_t at = n; at != base && nodes[at].parent != kNone; at = nodes[at].parent) {
      end -= nodes[at].name_size;
      std::memcpy(out + end, nodes[at].name, nodes[at].name_size);
      if (end > 0) out[--end] = '/';
    }
    return size;
  }

  // Holds `fd`, open on the directory of `n`, for the look-ups and opens below it; where
  // the set is full it is closed, and they start further up. The walk never takes one: it
  // opens every directory itself, by its name, when it gets there.
  void keep_descriptor(std::uint32_t n, int fd) {
    nodes[n].held = held.hold(fd);
    if (nodes[n].held == kNone) close(fd);
  }
  void release_descriptor(std::uint32_t n) {
    if (nodes[n].held == kNone) return;
    held.let_go(nodes[n].held);
    nodes[n].held = kNone;
  }

  // Listings of directories ahead, for the walk, in the space the budget leaves them.
  bool keep_listing(std::uint32_t n, std::string_view bytes) {
    const std::optional<std::uint32_t> at = listings.put(bytes);
    if (!at) return false;
    nodes[n].listing = *at;
    nodes[n].listing_size = static_cast<std::uint32_t>(bytes.size());
    return true;
  }
  void release_listing(std::uint32_t n) {
    if (nodes[n].listing == kNone) return;
    listings.drop(nodes[n].listing);
    nodes[n].listing = kNone;
  }

  // Opens the directory of `n`, which holds no descriptor, from the nearest one held above
  // it; where that fails, `n` is dead.
  Opened open_node(std::uint32_t n) {
    const Base base = base_of(n);
    const Opened opened = path_from(base.node, n, path, 0) ? open_beneath(base.fd, path)
                                                           : Opened{.error = ENAMETOOLONG};
    if (!opened.ok()) nodes[n].state = State::kDead;
    return opened;
  }

  // Lists the directory of `n` for its subdirectories, which become its children; false
  // when no descriptor was to be had, where read-ahead gives way to the walk.
  bool list(std::uint32_t n) {
    if (nodes[n].held != kNone) {
      list_open(n, held.fd(nodes[n].held));
      return true;
    }
    const Opened opened = open_node(n);
    if (!opened.ok()) return !opened.out_of_descriptors();
    list_open(n, opened.fd);
    return true;
  }

  // Lists `fd`, open on the directory of `n` and not read yet; held from then on while `n`
  // has subdirectories to look up from it, else closed.
  void list_open(std::uint32_t n, int fd) {
    ++listed;
    nodes[n].state = State::kListed;
    ListingStack& listing = *reader;
    listing.push(fd);
    std::size_t blocks = 0;
    while (listing.read_block()) {
      ++blocks;
      while (!listing.block_done()) {
        const struct dirent64* entry = listing.next();
        const std::string_view name(entry->d_name);
        if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
        if (!dohidden && is_hidden(name)) continue;
        const std::uint32_t child = new_node(n, name);
        if (child == kNone) break;  // the budget is spent: the rest is the walk's alone
        Node& parent = nodes[n];
        if (parent.last_child == kNone) {
          parent.first_child = child;
        } else {
          nodes[parent.last_child].next_sibling = child;
        }
        parent.last_child = child;
      }
    }
    // A listing read whole in one block is kept for the walk, which then reads none
    // itself where the directory has not changed since; the block of a longer one was
    // overwritten. The walk lists that itself, from the cache, on its own descriptor.
    if (blocks == 1 && nodes[n].may_hand_over) keep_listing(n, listing.block());
    listing.pop();
    if (nodes[n].first_child == kNone) {
      if (nodes[n].held == kNone) close(fd);
      release_descriptor(n);
    } else if (nodes[n].held == kNone) {
      keep_descriptor(n, fd);
    }
  }

  // The first look-up of `n` is in: its inode and a first block are in the cache. Its
  // status (from the cache) tells how many blocks it has and, by its link count, whether
  // it has subdirectories: a directory's count is 2 plus its subdirectories where the
  // file system keeps it (1 where it does not). A directory of several blocks is hashed
  // on most file systems, and a look-up reads only the block its name hashes to: more
  // names, spread over the hashes, bring the other blocks in at once. False when read-ahead
  // has to give way.
  bool examine(std::uint32_t n) {
    const Opened opened = open_node(n);
    if (!opened.ok()) return !opened.out_of_descriptors();
    const int fd = opened.fd;
    // A change to the directory after this moment, while or after it is listed, gives it a
    // change time of this moment or later, which its status below cannot show: the listing
    // is handed over only where that status is older, and the walk's still the same.
    const struct timespec before = coarse_now();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      close(fd);
      nodes[n].state = State::kDead;
      return true;
    }
    Node& node = nodes[n];
    node.has_subdirectories = st.st_nlink != 2;
    node.dev = st.st_dev;
    node.ino = st.st_ino;
    node.changed = st.st_ctim;
    node.may_hand_over =
        root_kept_by_kernel && st.st_dev == root_dev && earlier(st.st_ctim, before);
    const std::uint64_t blocks = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_size) /
                                                         static_cast<std::uint64_t>(st.st_blksize)
                                                   : 1;
    const unsigned more = blocks > 2 ? names_for_blocks(blocks) : 0;
    node.fetching = 0;
    // Its other blocks are looked up from its own descriptor, held for its listing (where
    // the set is full, from further up, and it is opened again to be listed); `fd` is then
    // no longer this function's.
    const bool kept = more > 0;
    if (kept) keep_descriptor(n, fd);
    for (unsigned i = 1; i <= more && look_up(n, i); ++i) ++node.fetching;
    if (node.fetching > 0) {
      node.state = State::kFetching;
    } else if (!node.has_subdirectories) {
      node.state = State::kLeaf;
      if (kept) {
        release_descriptor(n);
      } else {
        close(fd);
      }
    } else if (kept) {
      return list(n);
    } else {
      list_open(n, fd);
    }
    return true;
  }

  // Names to look up in a directory of `blocks` blocks (one holds the index) so that every
  // leaf block is most likely read: L (ln L + 1) for L leaves, as for collecting coupons,
  // less the first look-up, and at most kMostNames.
  static unsigned names_for_blocks(std::uint64_t blocks) {
    const double leaves = static_cast<double>(blocks - 1);
    const double names = leaves * (std::log(leaves) + 1.0);
    return static_cast<unsigned>(std::min(names, double{kMostNames}));
  }

  // Hands a look-up in `n` to the ring: of the absent name, numbered `more` past the first
  // look-up; false when it could not be (the ring is full or failed).
  bool look_up(std::uint32_t n, unsigned more = 0) {
    if (free_flights.empty()) return false;
    const std::uint32_t f = free_flights.back();
    Flight& flight = flights[f];
    const Base base = base_of(n);
    const std::optional<std::size_t> size =
        path_from(base.node, n, flight.path, kAbsentNameSize + 12);
    if (!size) {
      nodes[n].state = State::kDead;
      return more == 0;
    }
    char* end = flight.path + *size;
    *end++ = '/';
    end = static_cast<char*>(std::memcpy(end, absent_name, kAbsentNameSize)) + kAbsentNameSize;
    for (unsigned rest = more; rest > 0; rest /= 10) *end++ = static_cast<char>('0' + rest % 10);
    *end = '\0';
    if (!ring->queue_look_up(base.fd, flight.path, f)) return false;
    free_flights.pop_back();
    if (base.held != kNone) held.pin(base.held);
    flight.from = base.held;
    flight.node = n;
    flight.generation = nodes[n].generation;
    flight.first = more == 0;
    flight.queued_at = more == 0 ? probes.now() : 0;
    if (more == 0) nodes[n].state = State::kLookingUp;
    return true;
  }

  // One answer; false when read-ahead has to give way.
  bool take(const StatRing::Answer& answer) {
    const auto f = static_cast<std::uint32_t>(answer.tag);
    free_flights.push_back(f);
    const Flight& flight = flights[f];
    if (flight.from != kNone) held.unpin(flight.from);
    Node& node = nodes[flight.node];
    if (node.generation != flight.generation) return true;
    // The absent name was looked up (or, oddly, found): what it passed through is in the
    // cache. Any other answer (gone, not a directory, a link on the way, the ring failed)
    // means nothing to read.
    const bool read = answer.error == ENOENT || answer.error == 0;
    if (flight.first) warm_test.answered(probes.now() - flight.queued_at);
    if (flight.first && node.state == State::kLookingUp) {
      if (!read) {
        node.state = State::kDead;
        return true;
      }
      ++brought_in;
      return examine(flight.node);
    }
    if (!flight.first && node.state == State::kFetching && --node.fetching == 0) {
      node.state = node.has_subdirectories ? State::kInCache : State::kLeaf;
      if (node.state == State::kLeaf) release_descriptor(flight.node);
    }
    return true;
  }

  // Looks up and lists directories in the walk's order from where it stands, until the
  // window is full; false when read-ahead has to give way.
  bool fill() {
    unsigned ahead = 0;
    struct Ahead {  // what the fill found ahead, whichever way it ends
      unsigned& last;
      unsigned& ahead;
      ~Ahead() { last = ahead; }
    } record{last_ahead, ahead};
    for (std::size_t l = levels.size(); l-- > 0;) {
      stack.clear();
      std::uint32_t at = levels[l].cursor;
      while (at != kNone) {
        Node& node = nodes[at];
        bool below = false;
        switch (node.state) {
          case State::kKnown:
            if (!look_up(at)) return true;  // the ring is full: the rest waits
            ++ahead;
            break;
          case State::kLookingUp:
          case State::kFetching:
          case State::kLeaf:
            ++ahead;
            break;
          case State::kInCache:
            if (!list(at)) return false;
            ++ahead;
            below = true;
            break;
          case State::kListed:
            ++ahead;
            below = true;
            break;
          case State::kDead:
            break;
        }
        if (ahead >= window) return true;
        if (below && nodes[at].first_child != kNone) {
          if (nodes[at].next_sibling != kNone) stack.push_back(nodes[at].next_sibling);
          at = nodes[at].first_child;
          continue;
        }
        at = nodes[at].next_sibling;
        if (at == kNone && !stack.empty()) {
          at = stack.back();
          stack.pop_back();
        }
      }
    }
    return true;
  }

  void pump() {
    if (stopped) return;
    bool ok = true;
    while (const auto answer = ring->next_answer(false)) {
      ok = take(*answer) && ok;
      ++events;
    }
    if (!ok || warm_test.warm() || ring->state() != StatRing::State::kReady) {
      stopped = true;
      return;
    }
    // A fill walks the window from where the walk stands: worth it once a few answers are
    // in or the walk has moved a few directories on. (On a warm cache every answer is in
    // at once; a fill at each would cost more than the walk.)
    if (events < kEventsPerFill) return;
    events = 0;
    if (narrow >= kNarrowDescents || !fill()) {
      stopped = true;
      return;
    }
    ring->submit();
  }

  // The child named `name` of the directory the walk stands in, which the walk is about to
  // enter, or kNone; the cursor moves past it, and the children before it, which the walk
  // has passed, are forgotten.
  std::uint32_t match(std::string_view name, unsigned reach = kMatchReach) {
    Level& level = levels.back();
    if (level.node == kNone) return kNone;
    // The walk enters them in the order read-ahead knows them; a few it may pass over
    // (an open that failed). A name not among the next few is one read-ahead does not know
    // (past its budget, or of a type the listing did not give): the cursor stays.
    std::uint32_t found = kNone;
    std::uint32_t at = level.cursor;
    for (unsigned seen = 0; at != kNone && seen < reach; at = nodes[at].next_sibling, ++seen) {
      if (std::string_view(nodes[at].name, nodes[at].name_size) == name) {
        found = at;
        break;
      }
    }
    if (found == kNone) return kNone;
    level.cursor = nodes[found].next_sibling;
    Node& parent = nodes[level.node];
    while (parent.first_child != found) {
      const std::uint32_t passed = parent.first_child;
      parent.first_child = nodes[passed].next_sibling;
      forget(passed);
    }
    return found;
  }

  // A new level for the walk in `n` (or kNone): listed first if it has to be.
  void push_level(std::uint32_t n) {
    if (n != kNone && !stopped && nodes[n].state == State::kInCache && !list(n)) stopped = true;
    const bool known =
        n != kNone && (nodes[n].state == State::kListed || nodes[n].state == State::kLeaf);
    levels.push_back(Level{known ? n : kNone, known ? nodes[n].first_child : kNone});
  }

  void enter(std::string_view name) {
    const std::uint32_t n = match(name);
    ++events;
    narrow = last_ahead <= 1 ? narrow + 1 : 0;
    // Not looked up yet (the window is full of what lies before it): now.
    if (n != kNone && !stopped && nodes[n].state == State::kKnown && look_up(n)) ring->submit();
    // Its look-up is out: the walk would wait in its own open for the same reads, so take
    // the answers (and refill the window) until that one is in.
    while (n != kNone && !stopped &&
           (nodes[n].state == State::kLookingUp || nodes[n].state == State::kFetching)) {
      const auto answer = ring->next_answer(true);
      if (!answer) break;
      if (!take(*answer)) stopped = true;
      pump();
    }
    push_level(n);
    pump();
  }

  void leave() {
    ++events;
    const Level level = levels.back();
    levels.pop_back();
    if (level.node == kNone) return;
    // The walk is done with it (it is its parent's first child by now): forgotten.
    const std::uint32_t parent = nodes[level.node].parent;
    if (parent != kNone) {
      Node& p = nodes[parent];
      if (p.first_child == level.node) {
        p.first_child = nodes[level.node].next_sibling;
        if (p.last_child == level.node) p.last_child = kNone;
      }
    }
    forget(level.node);
  }

  // Read-ahead's nodes for the walk's open listings, which `below_root` names.
  // Each is listed from the walk's own descriptor of it (opened afresh, for an offset of
  // its own), which costs no walk of its path, however deep.
  bool bootstrap(std::string_view below_root, std::span<const int> walk_fds) {
    const std::uint32_t n = new_node(kNone, {});
    if (n == kNone) return false;
    std::size_t level = 0;
    for (std::uint32_t at = n;;) {
      if (at != kNone) {
        const int fd = level < walk_fds.size()
                           ? openat(walk_fds[level], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : -1;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return false;
        if (fd >= 0) keep_descriptor(at, fd);
        nodes[at].state = State::kInCache;  // the walk has opened it
      }
      push_level(at);
      if (level == 0 && levels.back().node == kNone) return false;
      if (below_root.empty()) break;
      const std::size_t slash = below_root.find('/');
      const std::string_view name = below_root.substr(0, slash);
      below_root =
          slash == std::string_view::npos ? std::string_view{} : below_root.substr(slash + 1);
      if (name.empty()) break;
      at = match(name, UINT_MAX);  // the walk stands in it: wherever it is in the list
      ++level;
    }
    return !stopped;
  }

  void finish() {
    if (ring) {
      while (ring->next_answer(true)) {
      }
      ring->close();
      ring.reset();
    }
    // No look-up is in flight any more: every descriptor held goes, pinned or not.
    held.close_all();
    for (std::uint32_t n = 0; n < nodes.size(); ++n) release_listing(n);
    nodes.clear();
    free_nodes.clear();
    listings.clear();
    levels.clear();
    if (root >= 0) close(root);
    root = -1;
    stopped = false;
    warm_test.begin(probes, false, false);
    narrow = 0;
    last_ahead = 0;
    events = 0;
  }
};

ReadAhead::ReadAhead(std::size_t budget_bytes, const Probes& probes)
    : impl_(std::make_unique<Impl>(budget_bytes, probes)) {}

ReadAhead::~ReadAhead() {
  finish();
}

bool ReadAhead::start(int root_fd, std::string_view below_root, std::span<const int> walk_fds,
                      bool dohidden, bool until_warm, bool reads_counted) {
  finish();
  Impl& d = *impl_;
  if (!d.set_up()) {
    finish();
    return false;
  }
  // A descriptor of its own: the ring's look-ups start from it until their last answer.
  d.root = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  struct stat root_status;
  d.root_kept_by_kernel =
      d.root >= 0 && fstat(d.root, &root_status) == 0 && kernel_keeps_directories(d.root);
  d.root_dev = d.root_kept_by_kernel ? root_status.st_dev : 0;
  d.dohidden = dohidden;
  d.warm_test.begin(d.probes, until_warm, reads_counted);
  d.new_absent_name();
  // Nothing to do at once from here (a chain of single directories) is not worth a ring.
  if (d.root < 0 || !d.bootstrap(below_root, walk_fds) || (until_warm && !d.room_ahead()) ||
      !d.open_ring()) {
    finish();
    return false;
  }
  active_ = true;
  d.events = kEventsPerFill;  // the first fill at once
  d.pump();
  return true;
}

void ReadAhead::enter_known(std::string_view name) {
  impl_->enter(name);
}

bool ReadAhead::found_warm_known() const {
  return impl_->warm_test.warm();
}

std::string_view ReadAhead::listing_known(int walk_fd) const {
  const Impl& d = *impl_;
  const std::uint32_t n = d.levels.back().node;
  if (n == kNone || d.nodes[n].listing == kNone) return {};
  const Impl::Node& node = d.nodes[n];
  // The walk opened it by its name, as it is now: the same directory, unchanged since it
  // was listed, or the walk lists it itself.
  struct stat st;
  if (fstat(walk_fd, &st) != 0 || st.st_dev != node.dev || st.st_ino != node.ino ||
      st.st_ctim.tv_sec != node.changed.tv_sec || st.st_ctim.tv_nsec != node.changed.tv_nsec) {
    return {};
  }
  return {d.listings.bytes_at(node.listing), node.listing_size};
}

void ReadAhead::leave_known() {
  impl_->leave();
  if (impl_->levels.empty()) finish();
}

void ReadAhead::pump_now() {
  impl_->pump();
}

void ReadAhead::finish() {
  impl_->finish();
  active_ = false;
}

std::size_t ReadAhead::listed() const {
  return impl_->listed;
}

std::size_t ReadAhead::brought_in() const {
  return impl_->brought_in;
}

}  // namespace snapwalk
