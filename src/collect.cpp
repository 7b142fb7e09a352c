#include "collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "deferred_queries.hpp"
#include "descriptor_pins.hpp"
#include "listing.hpp"
#include "mounts.hpp"
#include "opens_ahead.hpp"
#include "output.hpp"
#include "read_ahead.hpp"
#include "stat_ring.hpp"
#include "status.hpp"
#include "storage_interrupts.hpp"
#include "text.hpp"

namespace snapwalk {

namespace {

// What a walk tells read-ahead, and when read-ahead runs: from the first directory on
// where it always does, else once the walk's first reads of a directory show a cold cache;
// either way until the reads show a warm one. Every call is cheap while it does not run.
class WalkReadAhead {
 public:
  WalkReadAhead(const CollectOptions& options, StatRing& ring)
      : ring_(ring),
        read_ahead_(ring, options.read_ahead_budget),
        policy_(options.read_ahead, options.probes),
        dohidden_(options.dohidden) {}

  void begin_walk() {
    policy_.begin_walk(read_ahead_.brought_in());
    listed_before_ = read_ahead_.listed();
    brought_in_before_ = read_ahead_.brought_in();
  }
  // The walk has opened a directory and made it the top listing: read-ahead starts at the
  // first directory where it always does, else where the walk's reads show a cold cache,
  // and runs until they show a warm one.
  void opened(ListingStack& listings) {
    place_thread();
    if (policy_.always() && listings.levels().size() == 1) {
      if (read_ahead_.start(descriptors_of(listings), {}, dohidden_, false)) policy_.started();
      return;
    }
    switch (policy_.directory_opened(read_ahead_.running(), read_ahead_.brought_in())) {
      case StartPolicy::Step::kNone:
        return;
      case StartPolicy::Step::kStart:
        // Where storage is slow, a ring still to be set up suits it (StatRing).
        if (policy_.slow_storage()) ring_.for_slow_storage();
        if (read_ahead_.start(descriptors_of(listings), listings.top_below_root(), dohidden_,
                              true)) {
          policy_.started();
        } else {
          policy_.refused();  // nothing to read ahead from here (a chain), or no way to
        }
        return;
      case StartPolicy::Step::kEnd:
        finish();  // warm from here on: the walk reads on by itself
        return;
    }
  }
  // What an open of a subdirectory takes (DirectoryOpener::subdirectory), made only by
  // `entering`: no subdirectory is opened before read-ahead has heard of it.
  class Entering {
   public:
    const char* name() const { return name_; }

   private:
    friend class WalkReadAhead;
    explicit Entering(const char* name) : name_(name) {}
    const char* name_;
  };
  // The walk is about to open the subdirectory `name` of the top listing: should its
  // look-up still be out, read-ahead waits for it, so that the open finds it in the cache.
  [[nodiscard]] Entering entering(ListingStack& listings, std::string_view name) {
    read_ahead_.descending(listings.depth(), name);
    return Entering(name.data());
  }
  // The top listing's block just read, before the next read replaces it. Read-ahead hears
  // of the walk at every descent; a long listing tells it more often.
  void block_read(ListingStack& listings) {
    read_ahead_.heard(listings.depth(), listings.block(), listings.top_fd());
    if (listings.block_bytes() > ListingStack::kBlockSize / 2) read_ahead_.pump();
  }
  bool give_way() {
    placement_.restore();
    return read_ahead_.give_way();
  }
  void end_walk() { finish(); }

  ReadAheadActivity last_walk() const {
    return {policy_.starts(),
            policy_.refusals(),
            policy_.warm_ends(),
            read_ahead_.listed() - listed_before_,
            read_ahead_.brought_in() - brought_in_before_,
            ring_.polled()};
  }

 private:
  // While read-ahead runs and the walk's thread is busy, the thread keeps off the CPUs that
  // take the storage's interrupts, as the ring's threads do (StatRing::reads_storage_of);
  // waiting, it runs anywhere (BusyThread).
  void place_thread() {
    if (!busy_.due()) return;
    const std::optional<cpu_set_t> kept = ring_.threads_kept_to();
    if (kept && read_ahead_.running() && busy_.busy(BusyThread::now())) {
      placement_.keep_to(*kept);
    } else {
      placement_.restore();
    }
  }
  void finish() {
    placement_.restore();
    read_ahead_.finish();
  }

  // The descriptors of the walk's open listings, its first directory's first.
  std::span<const int> descriptors_of(ListingStack& listings) {
    fds_.clear();
    for (const Listing& listing : listings.levels()) fds_.push_back(listing.fd);
    return fds_;
  }

  StatRing& ring_;
  ReadAhead read_ahead_;
  std::vector<int> fds_;  // scratch of `descriptors_of`
  StartPolicy policy_;
  BusyThread busy_;
  ThreadPlacement placement_;
  bool dohidden_;
  // What read-ahead had listed and brought in when the walk began.
  std::size_t listed_before_ = 0;
  std::size_t brought_in_before_ = 0;
};

// The one warning, for a file whose extension is not UTF-8. While the ring may be in use,
// a target's warnings are held until its walk is over, so that a walk made again does not
// repeat them. Whether to hold is decided when the walk starts and kept to its end: files
// deferred before the ring failed may still call for the walk again.
class Warnings {
 public:
  explicit Warnings(int fd) : fd_(fd) {}

  void begin_target(bool hold) { hold_ = hold; }
  // The target's walk is made again: what it warned about is warned about again.
  void walk_again() { held_.clear(); }
  void end_target() {
    if (!held_.empty()) write_all_fd(fd_, held_);
    held_.clear();
    hold_ = false;
  }

  void not_utf8(std::string_view extension, std::string_view file_path) {
    std::string lossy_scratch;
    std::string quote_scratch;
    std::string line = "Cannot read non-utf-8 file extension: ";
    line += shell_quote(lossy_text(extension, lossy_scratch), quote_scratch);
    line += " on ";
    line += shell_quote(lossy_text(file_path, lossy_scratch), quote_scratch);
    line += '\n';
    if (hold_) {
      held_ += line;
      return;
    }
    // Dropped when it cannot be written: the listing itself still goes on.
    write_all_fd(fd_, line);
  }

 private:
  int fd_;
  bool hold_ = false;
  std::string held_;
};

// A regular file, `name` in the list's `directory` (or a whole path), `file_path`: listed
// when its extension is in the set, warned about when it is not UTF-8.
void register_file(ResultList& list, Warnings& warnings, std::uint32_t directory,
                   std::string_view name, std::string_view file_path, const NameVerdict& verdict,
                   FileStatus st) {
  if (verdict.verdict == ExtensionVerdict::kInSet) {
    list.append(directory, name, st);
  } else if (verdict.verdict == ExtensionVerdict::kNotUtf8) {
    warnings.not_utf8(verdict.extension, file_path);
  }
}

// A target that is a regular file, `path` (`target` with a NUL): its second query takes its
// snapshot.
void register_file_target(ResultList& list, Warnings& warnings, const ExtensionSet& extensions,
                          StatusCall& status, std::string_view target, const char* path) {
  const StatusResult snapshot = status.query(AT_FDCWD, path, true);
  if (!snapshot.ok()) return;
  const std::string_view name = target.substr(target.rfind('/') + 1);  // npos + 1: all
  register_file(list, warnings, ResultList::kWholePath, target, target,
                classify_name(name, extensions), snapshot.snapshot.status);
}

// An open (`open`, which returns an Opened), except that a limit on descriptors hit while
// the ring holds some (its own, read-ahead's, and finished listings with answers to come)
// gives them all back (`give_back`, whether it freed any) and tries again: the walk reaches
// exactly as deep as with one query at a time and no read-ahead.
template <class Open, class GiveBack>
Opened open_giving_way(Open open, GiveBack give_back) {
  Opened opened = open();
  if (opened.out_of_descriptors() && give_back()) opened = open();
  return opened;
}

Opened opened_from(int fd) {
  return fd >= 0 ? Opened{.fd = fd} : Opened{.error = errno};
}

// Whether the top listing's types are its entries' own: no mount point in it, as the mount
// table says. The table is looked at once in each block of the listing that would trust a
// type, and again where the walk comes back from a subdirectory (the kernel flags a
// change, and the look costs one poll).
bool top_types_trusted(MountPlacement& mounts, ListingStack& listings) {
  return mounts.types_trusted(listings.top().walk.mount, listings.levels().front().fd,
                              listings.top_below_root());
}

// The top listing's directory in the result list, kept there at its first file.
std::uint32_t top_directory(ResultList& list, ListingStack& listings) {
  std::uint32_t& id = listings.top().walk.list_directory;
  if (id == ResultList::kWholePath) {
    id = list.add_directory(listings.top_prefix()).value_or(ResultList::kWholePath);
  }
  return id;
}

// Which entries of the top listing the walk handles, and which of them it enters as
// directories by their listed type alone.
class EntryChoice {
 public:
  EntryChoice(const CollectOptions& options, const ListingStack& listings)
      : options_(options), listings_(listings) {}

  // Hidden entries cost nothing: no status query, and a hidden directory is not entered.
  bool handled(std::string_view name) const {
    if (name == "." || name == "..") return false;
    if (!options_.dohidden && is_hidden(name)) return false;
    return listings_.fits(name);
  }
  TypeRule rule_of(const struct dirent64& entry) const {
    return options_.trust_type_hints ? type_rule(entry.d_type) : TypeRule::kQuery;
  }
  // Entered by its type.
  bool operator()(const struct dirent64& entry) const {
    return rule_of(entry) == TypeRule::kDescend && handled(entry.d_name);
  }

 private:
  const CollectOptions& options_;
  const ListingStack& listings_;
};

// How the walk opens its directories and reads their blocks: on a share, the opens go
// ahead through the ring (OpensAhead), a few of each block of a listing once it is read. Where no
// descriptor is left, the others give theirs back (the opens ahead and read-ahead first, to take
// their answers before the deferred queries close the ring, then the queries, then the mount
// table's) and the open is tried again.
class DirectoryOpener {
 public:
  DirectoryOpener(ListingStack& listings, const EntryChoice& choice, OpensAhead& opens_ahead,
                  WalkReadAhead& read_ahead, DeferredQueries<StatRing::Share>& queries,
                  MountPlacement& mounts)
      : listings_(listings),
        choice_(choice),
        opens_ahead_(opens_ahead),
        read_ahead_(read_ahead),
        queries_(queries),
        mounts_(mounts) {}

  // Opens the subdirectory `name` of the top listing. While the walk takes end marks,
  // nothing was mounted in or below its first directory when it began, and the open crosses
  // no mount point: one it would cross was mounted since, on a file system whose listings
  // may mark nothing, so the walk takes no end mark from then on, and crosses it. That
  // costs no poll of the mount table at each directory (145 k in a run over the repos tree).
  // An open that fails otherwise than for want of the entry or of a directory there
  // (openat2 not to be had, say) is made again as the walk makes it without end marks,
  // which go too: the walk lists what it would without them.
  Opened subdirectory(const WalkReadAhead::Entering& entering) {
    const char* name = entering.name();
    if (opens_ahead_.on()) {
      const std::string_view block = listings_.block();
      const std::size_t at = listings_.offset(name) - listings_.offset(block.data());
      const std::optional<Opened> ahead =
          opens_ahead_.take(level(), listings_.top_fd(), block, at, choice_);
      // One that failed for want of the entry, of a directory there or of permission
      // stands; any other failure (no descriptor left, the ring's end) is made again.
      if (ahead && (ahead->ok() || ahead->error == ENOENT || ahead->error == ENOTDIR ||
                    ahead->error == EACCES)) {
        return *ahead;
      }
    }
    const int dirfd = listings_.top_fd();
    if (listings_.trusts_end_marks()) {
      // As the walk opens one, but EXDEV where a mount point lies there.
      const Opened opened =
          open_giving_way([&] { return open_directory(dirfd, name, O_NOFOLLOW, RESOLVE_NO_XDEV); },
                          [this] { return give_back(); });
      if (opened.ok() || opened.error == ENOENT || opened.error == ENOTDIR) return opened;
      listings_.trust_end_marks(false);
    }
    return open(dirfd, name, kSubdirectoryFlags);
  }

  // Reads the top listing's next block and tells those that go by it, before the next
  // read replaces it; false at the listing's end.
  bool read_block() {
    if (!listings_.read_block()) return false;
    // A mount may have been made on an entry of this block since the last one was read.
    listings_.top().walk.mount.look_again();
    if (opens_ahead_.on()) {
      opens_ahead_.block_read(level(), listings_.top_fd(), listings_.block(), choice_);
    }
    read_ahead_.block_read(listings_);
    return true;
  }
  // The walk leaves the top listing.
  void leave_listing() { opens_ahead_.leave(level()); }

  // Opens `name` in `dirfd` with `flags`.
  Opened open(int dirfd, const char* name, int flags) {
    return open_giving_way([&] { return opened_from(openat(dirfd, name, flags)); },
                           [this] { return give_back(); });
  }

 private:
  // Whether any descriptor was given back.
  bool give_back() {
    const bool ahead = opens_ahead_.give_back();
    const bool released = read_ahead_.give_way() || ahead;
    const bool queries_released = queries_.release_descriptors();
    return mounts_.release_descriptor() || queries_released || released;
  }

  unsigned level() const { return static_cast<unsigned>(listings_.depth()); }

  ListingStack& listings_;
  const EntryChoice& choice_;
  OpensAhead& opens_ahead_;
  WalkReadAhead& read_ahead_;
  DeferredQueries<StatRing::Share>& queries_;
  MountPlacement& mounts_;
};

}  // namespace

struct Collector::Impl {
  ResultList& list;
  const ExtensionSet& extensions;
  CollectOptions options;
  StatusCall status;
  MountPlacement mounts;
  ListingStack listings;
  // The open directories' descriptors; one ring, a share of it each for the deferred
  // queries, the opens ahead and read-ahead's look-ups.
  DescriptorPins descriptors;
  StatRing ring;
  StatRing::Share query_share{ring, StatRing::Party::kQueries};
  DeferredQueries<StatRing::Share> queries{query_share, status, list, descriptors};
  StatRing::Share open_share{ring, StatRing::Party::kOpens};
  OpensAhead opens_ahead{open_share};
  WalkReadAhead read_ahead{options, ring};
  EntryChoice choice{options, listings};
  DirectoryOpener opener{listings, choice, opens_ahead, read_ahead, queries, mounts};
  Warnings warnings{options.warning_fd};
  // The mount table's generation when the walk began.
  std::uint32_t walk_generation = 0;

  Impl(ResultList& l, const ExtensionSet& e, CollectOptions o)
      : list(l), extensions(e), options(o), mounts(o.mount_table) {}

  // A target: two following queries, as for every target. The first tells a regular file,
  // the second takes its snapshot or, for anything else, tells a directory.
  void register_target(std::string_view target) {
    std::string& path = listings.path();
    path.assign(target);
    const StatusResult first = status.query(AT_FDCWD, path.c_str(), true);
    if (first.ok() && S_ISREG(first.snapshot.type)) {
      register_file_target(list, warnings, extensions, status, target, path.c_str());
      return;
    }
    const StatusResult second = status.query(AT_FDCWD, path.c_str(), true);
    if (!second.ok() || !S_ISDIR(second.snapshot.type)) return;
    const std::size_t start = list.size();
    queries.begin_walk(options.need_mtime && options.batch_queries);
    warnings.begin_target(queries.accepting());
    if (walk_tree(target, second.snapshot.mount_id)) {
      // A file of the listing was a directory when queried: the walk should have entered
      // it there. Walk the target again with one query at a time, as if for the first time.
      list.truncate(start);
      warnings.walk_again();
      queries.begin_walk(false);
      walk_tree(target, second.snapshot.mount_id);
    }
    warnings.end_target();
  }

  // Walks the directory `target` depth first, in listing order, one open listing per level
  // of the descent. Whether the walk must be made again with one query at a time.
  bool walk_tree(std::string_view target, std::uint64_t mount_id) {
    listings.path().assign(target);
    read_ahead.begin_walk();
    const Opened root =
        opener.open(AT_FDCWD, listings.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!root.ok()) return false;
    const int fd = root.fd;
    const FileSystemTraits fs = file_system_traits(fd);
    if (fs.remote) {
      ring.no_poll_thread();
    } else {
      ring.reads_storage_of(fd, options.system);
    }
    queries.on_a_share(fs.remote);
    const MountTrust trust = mounts.place_root(fd, mount_id);
    // The file system's end marks hold for every listing where nothing is mounted in or
    // below the target, as long as the mount table stays as it was (descend).
    listings.trust_end_marks(fs.marks_listing_end && trust.types && !trust.mounts_below);
    // Where the walk opens each subdirectory with openat and knows it one by its type.
    opens_ahead.begin_walk(fs.remote && options.trust_type_hints && !listings.trusts_end_marks());
    walk_generation = mounts.generation();
    push_listing(fd, mounts.entered(trust, options.trust_type_hints));
    while (!listings.empty()) {
      if (listings.block_done()) {
        queries.block_ends(listings.top(), listings.name_at(0));
        if (!opener.read_block()) {
          leave_listing();
          continue;
        }
      }
      register_entry(*listings.next());
    }
    read_ahead.end_walk();
    opens_ahead.end_walk();
    return queries.end_walk();
  }

  // One entry of the top listing. Where the listing's type can be trusted it stands in
  // for a status query whose answer could not change the result.
  void register_entry(const struct dirent64& entry) {
    const std::string_view name(entry.d_name);
    if (!choice.handled(name)) return;
    const TypeRule rule = choice.rule_of(entry);
    switch (rule) {
      case TypeRule::kDescend:
        // Only a directory can be mounted on a directory, and the open goes through it. Not
        // a directory after all (replaced since the listing was read): a query decides.
        if (descend(name) == ENOTDIR) register_by_query(name);
        return;
      case TypeRule::kQuery:
        register_by_query(name);
        return;
      case TypeRule::kSkip:
      case TypeRule::kFileRule:
        break;
    }
    // No directory, and only a non-directory can be mounted on it: a name that makes
    // nothing of a file makes nothing of whatever is mounted there either.
    const NameVerdict verdict = classify_name(name, extensions);
    if (!name_matters(verdict.verdict)) return;
    const bool trusted = top_types_trusted(mounts, listings);
    if (rule == TypeRule::kSkip) {
      if (!trusted) register_by_query(name, &verdict);
      return;
    }
    Listing::Walk& top = top_walk();
    // Unsorted, a listed file needs no query of its own once its directory is known to be
    // searchable. Looking up "." in it tells that (the lookup needs search permission, as
    // the file's query would) without reading any file's inode.
    if (trusted && !options.need_mtime && top.searchable == Searchable::kUnknown &&
        verdict.verdict == ExtensionVerdict::kInSet) {
      top.searchable = status.searchable(listings.top_fd()) ? Searchable::kYes : Searchable::kNo;
    }
    // Where the type is not trusted, a deferred query still decides: its answer keeps a
    // regular file and removes anything else.
    switch (listed_file_rule(verdict.verdict, options.need_mtime,
                             trusted && top.searchable == Searchable::kYes, queries.accepting())) {
      case ListedFile::kSkip:
        return;
      case ListedFile::kList:
        list.append(top_directory(list, listings), name, FileStatus::not_needed());
        return;
      case ListedFile::kDefer:
        if (const auto index =
                list.append(top_directory(list, listings), name, FileStatus::pending())) {
          queries.defer(listings.top(), *index, listings.offset(entry.d_name), listings.name_at(0));
        }
        return;
      case ListedFile::kQuery:
        register_by_query(name, &verdict);
        return;
    }
  }

  // The full rule for one entry of the top listing: a status query without following
  // links decides. `known` is the name's verdict where it has been found already.
  void register_by_query(std::string_view name, const NameVerdict* known = nullptr) {
    const StatusResult result = status.query(listings.top_fd(), name.data(), false);
    if (!result.ok()) return;
    top_walk().searchable = Searchable::kYes;
    if (S_ISREG(result.snapshot.type)) {
      register_file(list, warnings, top_directory(list, listings), name, listings.entry_path(name),
                    known ? *known : classify_name(name, extensions), result.snapshot.status);
    } else if (S_ISDIR(result.snapshot.type)) {
      descend(name);
    }
  }

  // Opens the subdirectory `name` of the top listing and makes it the new top; 0, or the
  // error number of the open.
  int descend(std::string_view name) {
    queries.before_descent();
    const Opened opened = opener.subdirectory(read_ahead.entering(listings, name));
    if (!opened.ok()) return opened.error;
    top_walk().searchable = Searchable::kYes;  // the name was looked up in it
    if (mounts.generation() != walk_generation) listings.trust_end_marks(false);
    listings.entry_path(name);
    push_listing(opened.fd, mounts.subdirectory(top_walk().mount, listings.below_root(),
                                                options.trust_type_hints));
    return 0;
  }

  Listing::Walk& top_walk() { return listings.top().walk; }

  void push_listing(int fd, DirectoryTrust trust) {
    Listing& listing = listings.push(fd);
    listing.walk.descriptor = descriptors.add(fd);
    listing.walk.mount = trust;
    queries.enter_listing(listing);
    read_ahead.opened(listings);
  }

  void leave_listing() {
    opener.leave_listing();  // before its descriptor, which opens ahead start from, goes
    // Closed now, or once its last query is in.
    descriptors.release(listings.top().walk.descriptor);
    listings.pop();
    // Back in its parent: a mount may have been made meanwhile.
    if (!listings.empty()) top_walk().mount.look_again();
  }
};

Collector::Collector(ResultList& list, const ExtensionSet& extensions, CollectOptions options)
    : impl_(std::make_unique<Impl>(list, extensions, options)) {}

Collector::~Collector() = default;

void Collector::register_target(std::string_view target) {
  impl_->register_target(target);
}

ReadAheadActivity Collector::last_walk() const {
  return impl_->read_ahead.last_walk();
}

}  // namespace snapwalk
