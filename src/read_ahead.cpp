#include "read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "cgroup_limits.hpp"
#include "entry_rules.hpp"
#include "listing.hpp"
#include "mounts.hpp"
#include "stat_ring.hpp"

namespace snapwalk {

namespace {

// A directory read-ahead knows: its place in read-ahead's table, or none.
enum class NodeId : std::uint32_t { kNone = UINT32_MAX };
constexpr NodeId kNone = NodeId::kNone;

// Looked up in every directory read ahead: a control character, then 8 hex digits new for
// each start, so no tree is expected to hold it (one that does just answers a little
// early). The kernel remembers a name it did not find, and a look-up of that name again
// would read nothing: a name of an earlier run would find the directories whose blocks
// have left the cache since "in the cache", bring none of them in, and come back fast.
constexpr std::size_t kAbsentNameSize = 9;

// A look-up's path, from the directory above: a name, "/", the absent name and a number,
// and the NUL.
constexpr std::size_t kLookUpBytes = NAME_MAX + 1 + kAbsentNameSize + 10 + 1;

enum class State : unsigned char {
  kKnown,      // found in its parent's listing
  kLookingUp,  // its first look-up is out
  kFetching,   // more look-ups are out, for the rest of its blocks
  kInCache,    // in the cache, with subdirectories: to be listed
  kToHear,     // in the cache: the walk's own listing names its one subdirectory
  kListed,     // listed; its subdirectories are its children
  kLeaf,       // in the cache, without subdirectories: nothing more to do
  kDead,       // nothing to read: gone, not a directory, a link, a mount, not searchable
};

// The directories read-ahead knows, as a tree in listing order: those of the walk's descent
// it read ahead from, and those ahead of the walk below them. A node with children holds a
// descriptor of its directory, from which their look-ups and opens start. A node the walk
// has passed is taken out of the tree at once, and freed (its descriptor closed) once no
// look-up in flight names it or starts from it: until then its id names it alone.
class AheadTree {
 public:
  struct Node {
    NodeId parent;
    NodeId first_child;
    NodeId last_child;
    NodeId next_sibling;
    NodeId cursor;            // where the walk stands in it: the next child it may enter
    int fd;                   // held while its subdirectories are ahead, or -1
    std::uint16_t in_flight;  // look-ups out that name it or start from it
    std::uint16_t fetching;   // look-ups of kFetching still out
    State state;
    unsigned char subdirectories;  // as far as its link count tells: 0, 1, or 2 for more
    bool passed;                   // out of the tree: freed once nothing is in flight
    unsigned char name_size;
    char name[NAME_MAX + 1];

    std::string_view name_view() const { return {name, name_size}; }
  };

  ~AheadTree() { clear(); }

  // Nodes at most, made once, and descriptors held at once.
  void bound(std::size_t nodes, unsigned descriptors) {
    if (!nodes_) nodes_ = std::make_unique_for_overwrite<Node[]>(nodes);
    capacity_ = std::max(capacity_, nodes);
    held_capacity_ = descriptors;
  }

  Node& operator[](NodeId n) { return nodes_[static_cast<std::uint32_t>(n)]; }
  const Node& operator[](NodeId n) const { return nodes_[static_cast<std::uint32_t>(n)]; }

  // A node for the directory `name` found in the listing of `parent` (none: the walk's
  // first directory), whose last child it becomes; none when the bound is reached.
  NodeId add(NodeId parent, std::string_view name) {
    if (live_ >= capacity_) return kNone;
    NodeId n;
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      n = static_cast<NodeId>(made_++);
    }
    ++live_;
    Node& node = (*this)[n];
    node.parent = parent;
    node.first_child = node.last_child = node.next_sibling = node.cursor = kNone;
    node.fd = -1;
    node.in_flight = node.fetching = 0;
    node.state = State::kKnown;
    node.subdirectories = 0;
    node.passed = false;
    node.name_size = static_cast<unsigned char>(name.size());
    if (!name.empty()) std::memcpy(node.name, name.data(), name.size());  // the root's is none
    node.name[name.size()] = '\0';
    if (parent == kNone) return n;
    Node& p = (*this)[parent];
    (p.last_child == kNone ? p.first_child : (*this)[p.last_child].next_sibling) = n;
    p.last_child = n;
    return n;
  }

  // Takes `n` and everything below it out of the tree (out of its parent's children where
  // it is the first of them).
  void forget(NodeId n) {
    const NodeId parent = (*this)[n].parent;
    if (parent != kNone && (*this)[parent].first_child == n) {
      Node& p = (*this)[parent];
      p.first_child = (*this)[n].next_sibling;
      if (p.last_child == n) p.last_child = kNone;
    }
    stack_.assign(1, n);
    while (!stack_.empty()) {
      const NodeId at = stack_.back();
      stack_.pop_back();
      for (NodeId c = (*this)[at].first_child; c != kNone; c = (*this)[c].next_sibling) {
        stack_.push_back(c);
      }
      (*this)[at].passed = true;
      if ((*this)[at].in_flight == 0) free_node(at);
    }
  }

  // Frees every node, nothing being in flight.
  void clear() {
    for (std::uint32_t n = 0; n < made_; ++n) let_go(static_cast<NodeId>(n));
    made_ = 0;
    live_ = 0;
    free_.clear();
  }

  // A look-up in flight names `n` or starts from it, or has been answered.
  void pin(NodeId n) { ++(*this)[n].in_flight; }
  void unpin(NodeId n) {
    if (--(*this)[n].in_flight == 0 && (*this)[n].passed) free_node(n);
  }

  // Holds `fd`, open on the directory of `n` (or -1), for its children; where as many are
  // held as may be, or there is none, it is closed and the children are forgotten: read-ahead
  // knows nothing below `n` then.
  void hold(NodeId n, int fd) {
    if (fd >= 0 && held_ < held_capacity_) {
      (*this)[n].fd = fd;
      ++held_;
      return;
    }
    if (fd >= 0) close(fd);
    while ((*this)[n].first_child != kNone) forget((*this)[n].first_child);
  }
  void let_go(NodeId n) {
    if ((*this)[n].fd < 0) return;
    close((*this)[n].fd);
    (*this)[n].fd = -1;
    --held_;
  }
  unsigned held() const { return held_; }

  // The descriptor the look-ups and opens of `n` start from: its parent's.
  int parent_fd(NodeId n) const { return (*this)[(*this)[n].parent].fd; }

 private:
  void free_node(NodeId n) {
    let_go(n);
    free_.push_back(n);
    --live_;
  }

  std::unique_ptr<Node[]> nodes_;
  std::size_t capacity_ = 0;
  std::uint32_t made_ = 0;
  std::size_t live_ = 0;
  std::vector<NodeId> free_;
  std::vector<NodeId> stack_;  // scratch of `forget`
  unsigned held_ = 0;
  unsigned held_capacity_ = 0;
};

using Node = AheadTree::Node;

// Subdirectories a directory has by its link count: 2 plus its subdirectories where the
// file system keeps it (1 where it does not: some, as far as read-ahead can tell).
unsigned char subdirectories(std::uint64_t links) {
  return links == 2 ? 0 : links == 3 ? 1 : 2;
}

// What a directory's status tells read-ahead.
struct Shape {
  bool directory;
  std::uint64_t links;
  std::uint64_t size;
  std::uint64_t block_size;
};

// The look-ups in flight through read-ahead's share of the ring, each of this start's
// absent name in a directory ahead, from the directory above it (which the look-up pins
// until its answers are taken). Where the ring has a poll thread, the directory's status
// is queried after its first look-up, by the ring, and the look-up is answered with both:
// a status call fewer for the walk's thread (cold `-n`, 9 rounds: /usr 619 against 675 ms
// without, photos 238/256, kernel source 175/185). (Without a poll thread the query after
// a look-up is issued from this thread once the look-up is answered, and wakes a worker of
// its own: on a warm `-n /usr` that cost the walk's thread twice what the status call it
// saved did.)
class AheadLookUps {
 public:
  explicit AheadLookUps(LookUpRing& ring) : ring_(ring) {}

  struct Flight {
    NodeId node;
    bool first;              // the directory's first look-up (else one for more blocks)
    bool with_status;        // answered twice: the look-up, and a status query after it
    unsigned char awaiting;  // answers still to come
    int look_up_error;
    int status_error;
    Shape shape;              // where the status query answered
    char path[kLookUpBytes];  // which the ring reads
  };
  // Marks the tag of a status query; the rest of it is the flight's number.
  static constexpr std::uint64_t kStatusTag = std::uint64_t{1} << 32;

  static std::size_t bytes(unsigned in_flight) {
    return sizeof(Flight) * in_flight + StatRing::memory_bytes();
  }

  // Room for `in_flight` look-ups at once, made once.
  void set_up(unsigned in_flight) {
    if (!flights_) flights_ = std::make_unique_for_overwrite<Flight[]>(in_flight);
    free_.clear();
    for (std::uint32_t i = in_flight; i > 0; --i) free_.push_back(i - 1);
  }

  // A name no earlier start looked up: the clock and the process, mixed.
  void new_absent_name() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mix = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
                        static_cast<std::uint64_t>(now.tv_nsec);
    mix ^= static_cast<std::uint64_t>(getpid()) << 40;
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
  // read-ahead would list for nothing.
  bool open_ring() { return ring_.open(); }
  LookUpRing& ring() { return ring_; }
  bool ready() const { return ring_.ready(); }

  // Hands a look-up in `n` to the ring: of the absent name, numbered `more` past the first
  // look-up; false when it could not be (the ring is full or failed).
  bool look_up(AheadTree& tree, NodeId n, unsigned more) {
    if (free_.empty()) return false;
    const std::uint32_t f = free_.back();
    Flight& flight = flights_[f];
    const int from = tree.parent_fd(n);
    char* end = static_cast<char*>(std::memcpy(flight.path, tree[n].name, tree[n].name_size)) +
                tree[n].name_size;
    *end++ = '/';
    end = static_cast<char*>(std::memcpy(end, absent_name_, kAbsentNameSize)) + kAbsentNameSize;
    for (unsigned rest = more; rest > 0; rest /= 10) *end++ = static_cast<char>('0' + rest % 10);
    *end = '\0';
    flight.with_status =
        more == 0 && ring_.polled() &&
        ring_.queue_look_up_then_status(from, flight.path, tree[n].name, f, f | kStatusTag);
    if (!flight.with_status && !ring_.queue_look_up(from, flight.path, f)) return false;
    free_.pop_back();
    flight.awaiting = flight.with_status ? 2 : 1;
    flight.node = n;
    tree.pin(n);
    tree.pin(tree[n].parent);
    flight.first = more == 0;
    if (more == 0) tree[n].state = State::kLookingUp;
    return true;
  }

  // What a look-up's answers say of its directory, once all are in; none before, or where
  // the walk has passed it since.
  struct Answered {
    NodeId node;
    bool first;
    bool read;    // its blocks came in: the absent name was looked up (or, oddly, found)
    Shape shape;  // its status, where `shaped`: the ring's query of it answered
    bool shaped;
  };
  std::optional<Answered> take(AheadTree& tree, const StatRing::Answer& answer) {
    const auto f = static_cast<std::uint32_t>(answer.tag & ~kStatusTag);
    Flight& flight = flights_[f];
    const bool current = !tree[flight.node].passed;
    if ((answer.tag & kStatusTag) != 0) {
      flight.status_error = answer.error;
      const struct statx& st = answer.status;
      flight.shape = {S_ISDIR(st.stx_mode), st.stx_nlink, st.stx_size, st.stx_blksize};
    } else {
      flight.look_up_error = answer.error;
    }
    if (--flight.awaiting > 0) return std::nullopt;
    free_.push_back(f);
    tree.unpin(tree[flight.node].parent);
    tree.unpin(flight.node);
    if (!current) return std::nullopt;
    // Any other answer (gone, not a directory, a link or a mount on the way, the ring
    // failed) means nothing to read.
    const bool read = flight.look_up_error == ENOENT || flight.look_up_error == 0;
    return Answered{flight.node, flight.first, read, flight.shape,
                    flight.with_status && flight.status_error == 0};
  }

  // Takes every answer of its own left, unheard but for the pins it lets go of; the ring
  // stays.
  void finish(AheadTree& tree) {
    while (const auto answer = ring_.next_answer(true)) take(tree, *answer);
  }

 private:
  std::unique_ptr<Flight[]> flights_;
  std::vector<std::uint32_t> free_;
  LookUpRing& ring_;
  char absent_name_[kAbsentNameSize];  // this start's
};

// What read-ahead does with a directory once its first look-up is in: its status tells
// how many more look-ups bring the rest of its blocks in and whether it has
// subdirectories, which only then is it opened and listed for, to be looked up in turn.
class AheadLister {
 public:
  AheadLister(AheadTree& tree, AheadLookUps& look_ups) : tree_(tree), look_ups_(look_ups) {}

  // A start: hidden directories only with `dohidden`; listings read to their end marks
  // with `end_marks` (ListingStack::trust_end_marks).
  void begin(bool dohidden, bool end_marks) {
    if (!reader_) reader_.emplace();
    reader_->trust_end_marks(end_marks);
    dohidden_ = dohidden;
    singles_walked_ = singles_hidden_ = 0;
  }

  bool examine(NodeId n, const Shape* known);
  bool list(NodeId n);
  void list_open(NodeId n, int fd);
  bool add_children(NodeId n, std::string_view block, unsigned* seen = nullptr);
  State in_cache(const Node& node) const;
  // The one subdirectory of a directory found, walked (not hidden) or not.
  void single_found(bool walked) { ++(walked ? singles_walked_ : singles_hidden_); }

  std::size_t listed() const { return listed_; }

 private:
  int shape_of(NodeId n, Shape& shape);

  AheadTree& tree_;
  AheadLookUps& look_ups_;
  std::optional<ListingStack> reader_;  // the walk's listing reader, one level deep
  bool dohidden_ = false;
  std::size_t listed_ = 0;
  unsigned singles_walked_ = 0;
  unsigned singles_hidden_ = 0;
};

// The first look-up of `n` is in: its inode and a first block are in the cache. Its status
// (from the cache) tells how many blocks it has and, by its link count, whether it has
// subdirectories: a directory's count is 2 plus its subdirectories where the file system
// keeps it (1 where it does not). A directory of several blocks is hashed on most file
// systems, and a look-up reads only the block its name hashes to: more names, spread over
// the hashes, bring the other blocks in at once. `known` is its status where the ring
// answered a query of it. False when read-ahead has to give way.
bool AheadLister::examine(NodeId n, const Shape* known) {
  Shape shape{};
  if (known != nullptr) {
    shape = *known;
  } else if (const int error = shape_of(n, shape); error != 0) {
    tree_[n].state = State::kDead;
    return error != EMFILE && error != ENFILE;
  }
  Node& node = tree_[n];
  if (!shape.directory) {
    node.state = State::kDead;
    return true;
  }
  node.subdirectories = subdirectories(shape.links);
  const std::uint64_t blocks = shape.block_size > 0 ? shape.size / shape.block_size : 1;
  const unsigned more = ReadAhead::names_for_blocks(blocks);
  node.fetching = 0;
  for (unsigned i = 1; i <= more && look_ups_.look_up(tree_, n, i); ++i) ++node.fetching;
  if (node.fetching > 0) {
    node.state = State::kFetching;
  } else if ((node.state = in_cache(node)) == State::kInCache) {
    return list(n);
  }
  return true;
}

// What is left to do with a directory whose blocks are all in the cache. One listed ahead
// for one subdirectory that the walk passes over (hidden: a `.git` in each repository, a
// folder of thumbnails in each folder of photos) is a pass over all its entries for
// nothing, which the walk makes again: where most met since read-ahead started were
// hidden, such a directory waits for the walk's own listing to name its subdirectory.
// Where the one subdirectory is walked, as in most of /usr's 4,559, hearing them all took
// 1.9x.
State AheadLister::in_cache(const Node& node) const {
  if (node.subdirectories == 0) return State::kLeaf;
  if (node.subdirectories == 1 &&
      singles_hidden_ >= ReadAhead::kHiddenSingles * (singles_walked_ + 1)) {
    return State::kToHear;
  }
  return State::kInCache;
}

// The status of the directory of `n`, from the directory above: 0, or the error number
// where none was to be had.
int AheadLister::shape_of(NodeId n, Shape& shape) {
  struct stat st;
  if (fstatat(tree_.parent_fd(n), tree_[n].name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  shape = {S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_nlink),
           static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blksize)};
  return 0;
}

// Lists the directory of `n` for its subdirectories, which become its children; false
// when no descriptor was to be had, where read-ahead gives way to the walk.
bool AheadLister::list(NodeId n) {
  // Through no link and never out of the directory above or its mount.
  const Opened opened = open_directory(tree_.parent_fd(n), tree_[n].name, 0,
                                       RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV);
  if (!opened.ok()) {
    tree_[n].state = State::kDead;
    return !opened.out_of_descriptors();
  }
  list_open(n, opened.fd);
  return true;
}

// Lists `fd`, open on the directory of `n` and not read yet; held from then on while `n`
// has subdirectories to look up from it (AheadTree::hold), else closed.
void AheadLister::list_open(NodeId n, int fd) {
  ++listed_;
  tree_[n].state = State::kListed;
  ListingStack& listing = *reader_;
  listing.push(fd);
  unsigned seen = 0;
  while (listing.read_block() && add_children(n, listing.block(), &seen)) {
  }
  listing.pop();
  if (tree_[n].subdirectories == 1 && seen == 1) single_found(tree_[n].first_child != kNone);
  if (tree_[n].first_child == kNone) {
    close(fd);
  } else {
    tree_.hold(n, fd);
  }
  tree_[n].cursor = tree_[n].first_child;
}

// Adds the subdirectories that `block` (getdents64 records of the directory of `n`) names
// as children of `n`, counting in `seen` every one it names, hidden ones too; false once
// the budget is spent: the rest is the walk's alone.
bool AheadLister::add_children(NodeId n, std::string_view block, unsigned* seen) {
  for (std::size_t at = 0; at < block.size();) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(block.data() + at);
    at += entry->d_reclen;
    const std::string_view name(entry->d_name);
    if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
    if (seen != nullptr) ++*seen;
    if (!dohidden_ && is_hidden(name)) continue;
    if (tree_.add(n, name) == kNone) return false;
  }
  return true;
}

// Read-ahead's share of a StatRing.
class ShareLookUps final : public LookUpRing {
 public:
  explicit ShareLookUps(StatRing& ring) : share_(ring, StatRing::Party::kReadAhead) {}
  bool open() override { return share_.open() && share_.takes_look_ups(); }
  bool ready() const override { return share_.state() == StatRing::State::kReady; }
  bool polled() const override { return share_.polled(); }
  bool queue_look_up(int dirfd, const char* path, std::uint64_t tag) override {
    return share_.queue_look_up(dirfd, path, tag);
  }
  bool queue_look_up_then_status(int dirfd, const char* path, const char* name,
                                 std::uint64_t look_up_tag, std::uint64_t status_tag) override {
    return share_.queue_look_up_then_status(dirfd, path, name, look_up_tag, status_tag);
  }
  void submit() override { share_.submit(); }
  std::optional<StatRing::Answer> next_answer(bool wait) override {
    return share_.next_answer(wait);
  }

 private:
  StatRing::Share share_;
};

}  // namespace

unsigned ReadAhead::names_for_blocks(std::uint64_t blocks) {
  if (blocks <= 2) return 0;  // the first look-up reads the one leaf
  const double leaves = static_cast<double>(blocks - 1);
  const double names = leaves * (std::log(leaves) + 1.0);
  return static_cast<unsigned>(std::min(names, double{kMostNames}));
}

// Where the walk stands in read-ahead's tree: the node of each of its listings, its first
// directory first, or none where read-ahead does not know it; and the directories ahead of
// it, in its order.
class WalkPlace {
 public:
  explicit WalkPlace(AheadTree& tree) : tree_(tree) {}

  std::size_t depth() const { return levels_.size(); }
  NodeId at(std::size_t level) const { return levels_[level]; }
  void push(NodeId n) { levels_.push_back(n); }
  void clear() { levels_.clear(); }

  // The walk, `depth` listings deep, is about to enter `name` in the last: the node it
  // enters, or none. It has left what lay deeper.
  NodeId enter(std::size_t depth, std::string_view name) {
    levels_.resize(depth, kNone);
    const NodeId n = depth > 0 && levels_.back() != kNone ? match(levels_.back(), name) : kNone;
    levels_.push_back(n);
    return n;
  }

  // The child named `name` of `parent`, which the walk is about to enter, or none; the
  // parent's cursor moves past it, and the children before it, which the walk has passed,
  // are forgotten. The walk enters them in the order read-ahead knows them; a few it may
  // pass over (an open that failed). A name it does not know (past its budget, or of a
  // type the listing did not give) comes after all it knows, in the listing's order, where
  // the search is short: the cursor stays.
  NodeId match(NodeId parent, std::string_view name) {
    NodeId found = kNone;
    for (NodeId at = tree_[parent].cursor; at != kNone; at = tree_[at].next_sibling) {
      if (tree_[at].name_view() == name) {
        found = at;
        break;
      }
    }
    if (found == kNone) return kNone;
    tree_[parent].cursor = tree_[found].next_sibling;
    while (tree_[parent].first_child != found) tree_.forget(tree_[parent].first_child);
    return found;
  }

  // Whether at least two directories are known ahead of the walk.
  bool room_ahead() const {
    unsigned known = 0;
    for (const NodeId level : levels_) {
      if (level == kNone) continue;
      for (NodeId at = tree_[level].cursor; at != kNone; at = tree_[at].next_sibling) {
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
  void for_each_ahead(Visit visit) {
    for (std::size_t l = levels_.size(); l-- > 0;) {
      if (levels_[l] == kNone) continue;
      scratch_.clear();
      NodeId at = tree_[levels_[l]].cursor;
      while (at != kNone) {
        const Step step = visit(at);
        if (step == Step::kStop) return;
        if (step == Step::kBelow && tree_[at].first_child != kNone) {
          if (tree_[at].next_sibling != kNone) scratch_.push_back(tree_[at].next_sibling);
          at = tree_[at].first_child;
          continue;
        }
        at = tree_[at].next_sibling;
        if (at == kNone && !scratch_.empty()) {
          at = scratch_.back();
          scratch_.pop_back();
        }
      }
    }
  }

 private:
  AheadTree& tree_;
  std::vector<NodeId> levels_;
  std::vector<NodeId> scratch_;  // of `for_each_ahead`
};

// The window's pieces, where the walk stands in it, and when to fill it.
struct ReadAhead::Impl {
  std::size_t budget;
  bool budget_fitted = false;  // to the memory limit, once
  // Directories looked up or listed ahead at most, and look-ups in flight: kWindow and
  // kInFlight, or less under a memory limit.
  unsigned window_size = kWindow;
  unsigned in_flight = kInFlight;

  AheadTree tree;
  AheadLookUps look_ups;
  AheadLister lister{tree, look_ups};
  WalkPlace place{tree};
  bool stopped = false;  // given way for the rest of this walk
  unsigned events = 0;   // answers taken and moves of the walk since the last fill
  std::size_t brought_in = 0;

  Impl(LookUpRing& ring, std::size_t b) : budget(b), look_ups(ring) {}

  // Its look-ups in flight, its listing reader and its share of the ring.
  std::size_t fixed_bytes() const {
    return AheadLookUps::bytes(in_flight) + ListingStack::kOneLevelBytes;
  }

  bool set_up();
  bool bootstrap(std::span<const int> walk, std::string_view below_root);
  bool take(const StatRing::Answer& answer);
  bool fill();
  void pump();
  void descending(std::size_t depth, std::string_view name);
  void heard(std::size_t depth, std::string_view block, int fd);
  void list_if_due(NodeId n);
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
  if (budget < fixed_bytes() + sizeof(Node) * 4) return false;
  // A quarter of the descriptors the process may have, and at most kHeldDescriptors.
  struct rlimit files;
  const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
  tree.bound((budget - fixed_bytes()) / sizeof(Node),
             static_cast<unsigned>(std::min<rlim_t>(limit / 4, kHeldDescriptors)));
  look_ups.set_up(in_flight);
  return true;
}

// The nodes of the walk's open listings, which `below_root` names. Each is listed from a
// descriptor of read-ahead's own on the walk's (opened afresh, for an offset of its own),
// which costs no walk of its path, however deep, and held for the look-ups below it.
// Listing one finds the next, where the walk stands, among its subdirectories; where it is
// not found, read-ahead knows nothing below.
bool ReadAhead::Impl::bootstrap(std::span<const int> walk, std::string_view below_root) {
  NodeId above = kNone;
  for (std::size_t level = 0; level < walk.size(); ++level) {
    NodeId n = kNone;
    if (level == 0) {
      n = tree.add(kNone, {});
    } else if (above != kNone) {
      const std::size_t slash = below_root.find('/');
      n = place.match(above, below_root.substr(0, slash));
      below_root =
          slash == std::string_view::npos ? std::string_view{} : below_root.substr(slash + 1);
    }
    place.push(n);
    above = n;
    if (n == kNone) continue;
    const int fd = openat(walk[level], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return false;
    if (fd >= 0) {
      lister.list_open(n, fd);
    } else {
      tree[n].state = State::kDead;
    }
  }
  return true;
}

// One answer; false when read-ahead has to give way.
bool ReadAhead::Impl::take(const StatRing::Answer& answer) {
  const std::optional<AheadLookUps::Answered> answered = look_ups.take(tree, answer);
  if (!answered) return true;
  Node& node = tree[answered->node];
  if (answered->first && node.state == State::kLookingUp) {
    if (!answered->read) {
      node.state = State::kDead;
      return true;
    }
    ++brought_in;
    return lister.examine(answered->node, answered->shaped ? &answered->shape : nullptr);
  }
  if (!answered->first && node.state == State::kFetching && --node.fetching == 0) {
    node.state = lister.in_cache(node);
  }
  return true;
}

// Looks up and lists directories in the walk's order from where it stands, until the
// window is full; false when read-ahead has to give way.
bool ReadAhead::Impl::fill() {
  unsigned ahead = 0;
  bool ok = true;
  using Step = WalkPlace::Step;
  place.for_each_ahead([&](NodeId at) {
    Step step = Step::kNext;
    switch (tree[at].state) {
      case State::kKnown:
        if (!look_ups.look_up(tree, at, 0)) return Step::kStop;  // the ring is full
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
      case State::kToHear:
      case State::kLeaf:
        break;
    }
    return ++ahead >= window_size ? Step::kStop : step;
  });
  return ok;
}

void ReadAhead::Impl::pump() {
  if (stopped) return;
  bool ok = true;
  while (const auto answer = look_ups.ring().next_answer(false)) {
    ok = take(*answer) && ok;
    ++events;
  }
  if (!ok || !look_ups.ready()) {
    stopped = true;
    return;
  }
  // A fill walks the window from where the walk stands: worth it once a few answers are
  // in or the walk has moved a few directories on.
  if (events < kEventsPerFill) return;
  events = 0;
  if (!fill()) {
    stopped = true;
    return;
  }
  look_ups.ring().submit();
}

void ReadAhead::Impl::descending(std::size_t depth, std::string_view name) {
  const NodeId n = place.enter(depth, name);
  ++events;
  if (n == kNone || stopped) return pump();
  // Not looked up yet (the window is full of what lies before it): now.
  if (tree[n].state == State::kKnown && look_ups.look_up(tree, n, 0)) {
    look_ups.ring().submit();
  }
  // Its look-up is out: the walk would wait in its own open for the same reads, so take
  // the answers (and refill the window) until that one is in.
  while (!stopped && (tree[n].state == State::kLookingUp || tree[n].state == State::kFetching)) {
    const auto answer = look_ups.ring().next_answer(true);
    if (!answer) break;
    if (!take(*answer)) stopped = true;
    pump();
  }
  list_if_due(n);
  pump();
}

// A block the walk read of its deepest listing, `depth` deep, open on `fd`: where
// read-ahead left that directory's one subdirectory to the walk's listing, it takes it
// once a block names it and looks it up, from a descriptor of its own.
void ReadAhead::Impl::heard(std::size_t depth, std::string_view block, int fd) {
  if (stopped || depth == 0 || depth > place.depth()) return;
  const NodeId n = place.at(depth - 1);
  if (n == kNone || tree[n].state != State::kToHear) return;
  unsigned seen = 0;
  lister.add_children(n, block, &seen);
  if (seen == 0) return;  // in a later block
  Node& node = tree[n];
  lister.single_found(node.first_child != kNone);
  node.state = State::kListed;
  if (node.first_child == kNone) return;  // hidden
  tree.hold(n, fcntl(fd, F_DUPFD_CLOEXEC, 0));
  node.cursor = node.first_child;
  events = kEventsPerFill;  // a fill at once
  pump();
}

// The directory of `n`, which the walk is entering: listed first where it has to be, for
// read-ahead to go on below it.
void ReadAhead::Impl::list_if_due(NodeId n) {
  if (!stopped && tree[n].state == State::kInCache && !lister.list(n)) stopped = true;
}

void ReadAhead::Impl::finish() {
  look_ups.finish(tree);
  tree.clear();  // no look-up is in flight any more
  place.clear();
  stopped = false;
  events = 0;
}

ReadAhead::ReadAhead(StatRing& ring, std::size_t budget_bytes)
    : own_ring_(std::make_unique<ShareLookUps>(ring)),
      impl_(std::make_unique<Impl>(*own_ring_, budget_bytes)) {}

ReadAhead::ReadAhead(LookUpRing& ring, std::size_t budget_bytes)
    : impl_(std::make_unique<Impl>(ring, budget_bytes)) {}

ReadAhead::~ReadAhead() {
  finish();
}

bool ReadAhead::start(std::span<const int> walk, std::string_view below_root, bool dohidden,
                      bool when_cold) {
  finish();
  Impl& d = *impl_;
  if (walk.empty()) return false;
  // Its listings take the end marks of the walk's first directory's file system: one a
  // mount below lies on, and marks otherwise, can cost it subdirectories, never the walk.
  const FileSystemTraits fs = file_system_traits(walk.front());
  if (fs.remote || !d.set_up()) return false;
  d.lister.begin(dohidden, fs.marks_listing_end);
  d.look_ups.new_absent_name();
  // Nothing to do at once from here (a chain of single directories) is not worth a ring.
  if (!d.bootstrap(walk, below_root) || (when_cold && !d.place.room_ahead()) ||
      !d.look_ups.open_ring()) {
    finish();
    return false;
  }
  active_ = true;
  d.events = kEventsPerFill;  // the first fill at once
  d.pump();
  return true;
}

void ReadAhead::descending_known(std::size_t depth, std::string_view name) {
  impl_->descending(depth, name);
}

void ReadAhead::pump_known() {
  impl_->pump();
}

void ReadAhead::heard_known(std::size_t depth, std::string_view block, int fd) {
  impl_->heard(depth, block, fd);
}

void ReadAhead::finish() {
  impl_->finish();
  active_ = false;
}

bool ReadAhead::give_way() {
  const bool held = impl_->tree.held() > 0;
  finish();
  return held;
}

std::size_t ReadAhead::listed() const {
  return impl_->lister.listed();
}

std::size_t ReadAhead::brought_in() const {
  return impl_->brought_in;
}

}  // namespace snapwalk
