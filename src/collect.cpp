#include "collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "deferred_queries.hpp"
#include "listing.hpp"
#include "mounts.hpp"
#include "output.hpp"
#include "read_ahead.hpp"
#include "stat_ring.hpp"
#include "status.hpp"
#include "text.hpp"

namespace snapwalk {

struct Collector::Impl {
  ResultList& list;
  const ExtensionSet& extensions;
  CollectOptions options;
  StatusCall status;
  MountPlacement mounts;
  ListingStack listings;
  StatRing ring;
  DeferredQueries<StatRing> queries{ring, status, list};
  ReadAhead read_ahead;
  // When this walk times its reads, starts read-ahead and watches again.
  StartPolicy policy;
  // Directories read-ahead had listed when this walk began.
  std::size_t listed_before_walk = 0;

  // While the ring may be in use, a target's warnings are held until its walk is over, so
  // that a walk made again does not repeat them. Decided when the walk starts and kept to
  // its end: files deferred before the ring failed may still call for the walk again.
  bool hold_warnings = false;
  std::string held_warnings;

  Impl(ResultList& l, const ExtensionSet& e, CollectOptions o)
      : list(l),
        extensions(e),
        options(o),
        mounts(o.mount_table),
        read_ahead(o.read_ahead_budget, options.probes),
        policy(o.read_ahead, options.probes) {}

  // A target: two following queries, as for every target. The first tells a regular file,
  // the second takes its snapshot or, for anything else, tells a directory.
  void register_target(std::string_view target) {
    std::string& path = listings.path();
    path.assign(target);
    const StatusResult first = status.query(AT_FDCWD, path.c_str(), true);
    if (first.ok() && S_ISREG(first.snapshot.type)) {
      const StatusResult snapshot = status.query(AT_FDCWD, path.c_str(), true);
      if (!snapshot.ok()) return;
      const std::size_t slash = target.rfind('/');
      const std::string_view name =
          slash == std::string_view::npos ? target : target.substr(slash + 1);
      register_file(target, classify_name(name, extensions), snapshot.snapshot.status);
      return;
    }
    const StatusResult second = status.query(AT_FDCWD, path.c_str(), true);
    if (!second.ok() || !S_ISDIR(second.snapshot.type)) return;
    const std::size_t start = list.size();
    queries.begin_walk(options.need_mtime && options.batch_queries);
    hold_warnings = queries.accepting();
    if (walk_tree(target, second.snapshot.mount_id)) {
      // A file of the listing was a directory when queried: the walk should have entered
      // it there. Walk the target again with one query at a time, as if for the first time.
      list.truncate(start);
      held_warnings.clear();
      queries.begin_walk(false);
      walk_tree(target, second.snapshot.mount_id);
    }
    if (!held_warnings.empty()) write_all_fd(options.warning_fd, held_warnings);
    held_warnings.clear();
    hold_warnings = false;
  }

  // Walks the directory `target` depth first, in listing order, one open listing per level
  // of the descent. Whether the walk must be made again with one query at a time.
  bool walk_tree(std::string_view target, std::uint64_t mount_id) {
    listings.path().assign(target);
    policy.begin_walk();
    listed_before_walk = read_ahead.listed();
    const std::int64_t started = policy.opening();
    const Opened root =
        open_dir(AT_FDCWD, listings.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!root.ok()) return false;
    const int fd = root.fd;
    push_listing(fd, mounts.place_root(fd, mount_id), started);
    if (policy.always() &&
        read_ahead.start(fd, {}, std::span<const int>(&fd, 1), options.dohidden, false)) {
      policy.started();
    }
    while (!listings.empty()) {
      if (listings.block_done()) {
        queries.block_ends(listings.top(), listings.name_at(0));
        if (!listings.read_block()) {
          leave_listing();
          continue;
        }
        if (listings.top().opened_at != 0) first_block_read();
        // Read-ahead hears of the walk at every descent; a long listing tells it more often.
        if (listings.block_bytes() > ListingStack::kBlockSize / 2) read_ahead.pump();
      }
      register_entry(*listings.next());
    }
    read_ahead.finish();
    return queries.end_walk();
  }

  // The top listing's first block is in: its time tells whether the cache is cold, and
  // then read-ahead runs ahead of the rest of the walk.
  void first_block_read() {
    Listing& top = listings.top();
    const std::int64_t opened_at = top.opened_at;
    top.opened_at = 0;
    if (!policy.first_block(opened_at, listings.block_bytes())) return;
    std::vector<int> fds;
    listings.descriptors(fds);
    if (read_ahead.start(listings.root_fd(), listings.below_root(), fds, options.dohidden, true,
                         policy.reads_counted())) {
      policy.started();
    } else {
      // Nothing to read ahead from here (a chain), or no way to: tried again later.
      policy.refused();
    }
  }

  // One entry of the top listing. Where the listing's type can be trusted it stands in
  // for a status query whose answer could not change the result.
  void register_entry(const struct dirent64& entry) {
    const std::string_view name(entry.d_name);
    if (name == "." || name == "..") return;
    // Hidden entries cost nothing: no status query, and a hidden directory is not entered.
    if (!options.dohidden && is_hidden(name)) return;
    if (!listings.fits(name)) return;
    Listing& top = listings.top();
    switch (type_rule(top.trust_types ? entry.d_type : static_cast<unsigned char>(DT_UNKNOWN))) {
      case TypeRule::kSkip:
        return;
      case TypeRule::kDescend:
        // Not a directory after all (replaced since the listing was read): a query decides.
        if (descend(name) == ENOTDIR) register_by_query(name);
        return;
      case TypeRule::kQuery:
        register_by_query(name);
        return;
      case TypeRule::kFileRule:
        break;
    }
    const NameVerdict verdict = classify_name(name, extensions);
    // Unsorted, a listed file needs no query of its own once its directory is known to be
    // searchable. Looking up "." in it tells that (the lookup needs search permission, as
    // the file's query would) without reading any file's inode.
    if (!options.need_mtime && top.searchable == Searchable::kUnknown &&
        verdict.verdict == ExtensionVerdict::kInSet) {
      top.searchable = status.query(top.fd, ".", false).ok() ? Searchable::kYes : Searchable::kNo;
    }
    switch (listed_file_rule(verdict.verdict, options.need_mtime,
                             top.searchable == Searchable::kYes, queries.accepting())) {
      case ListedFile::kSkip:
        return;
      case ListedFile::kList:
        list.append(listings.entry_path(name), FileStatus::not_needed());
        return;
      case ListedFile::kDefer:
        if (const auto index = list.append(listings.entry_path(name), FileStatus::pending())) {
          queries.defer(top, *index, listings.offset(entry.d_name), listings.name_at(0));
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
    listings.top().searchable = Searchable::kYes;
    if (S_ISREG(result.snapshot.type)) {
      register_file(listings.entry_path(name), known ? *known : classify_name(name, extensions),
                    result.snapshot.status);
    } else if (S_ISDIR(result.snapshot.type)) {
      descend(name);
    }
  }

  // A regular file: listed when its extension is in the set, warned about when it is not
  // UTF-8.
  void register_file(std::string_view file_path, const NameVerdict& verdict, FileStatus st) {
    if (verdict.verdict == ExtensionVerdict::kInSet) {
      list.append(file_path, st);
    } else if (verdict.verdict == ExtensionVerdict::kNotUtf8) {
      warn_not_utf8(verdict.extension, file_path);
    }
  }

  void warn_not_utf8(std::string_view extension, std::string_view file_path) {
    std::string lossy_scratch;
    std::string quote_scratch;
    std::string line = "Cannot read non-utf-8 file extension: ";
    line += shell_quote(lossy_text(extension, lossy_scratch), quote_scratch);
    line += " on ";
    line += shell_quote(lossy_text(file_path, lossy_scratch), quote_scratch);
    line += '\n';
    if (hold_warnings) {
      held_warnings += line;
      return;
    }
    // Dropped when it cannot be written: the listing itself still goes on.
    write_all_fd(options.warning_fd, line);
  }

  // Opens the subdirectory `name` of the top listing and makes it the new top; 0, or the
  // error number of the open.
  int descend(std::string_view name) {
    queries.before_descent();
    read_ahead.enter(name);
    if (read_ahead.found_warm()) {
      // Warm from here on, as far as read-ahead can tell: the walk reads on by itself, and
      // watches its reads again.
      read_ahead.finish();
      policy.warm_end();
    }
    const std::int64_t started = policy.opening();
    // Opened by its name as it is now, read ahead or not: a directory replaced, locked or
    // swapped for a link since read-ahead saw it is met as the walk finds it.
    const Opened opened =
        open_dir(listings.top_fd(), name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened.ok()) {
      read_ahead.leave();
      return opened.error;
    }
    const int fd = opened.fd;
    listings.top().searchable = Searchable::kYes;  // the name was looked up in it
    const bool place = listings.top().mounts_below;
    listings.entry_path(name);
    push_listing(
        fd, place ? mounts.place_below(listings.below_root()) : MountTrust{mounts.placed(), false},
        started);
    // Read-ahead listed it already, and it has not changed since: the walk takes that
    // listing.
    listings.preload(read_ahead.listing(fd));
    return 0;
  }

  // openat, except that a limit on descriptors hit while the rings hold some (their own,
  // read-ahead's, and finished listings with answers to come) gives them all back and tries
  // again: the walk reaches exactly as deep as with one query at a time and no read-ahead.
  Opened open_dir(int dirfd, const char* name, int flags) {
    Opened opened{.fd = openat(dirfd, name, flags)};
    opened.error = opened.ok() ? 0 : errno;
    if (opened.out_of_descriptors()) {
      const bool released = queries.release_descriptors();
      if (read_ahead.give_way() || released) {
        opened.fd = openat(dirfd, name, flags);
        opened.error = opened.ok() ? 0 : errno;
      }
    }
    return opened;
  }

  void push_listing(int fd, MountTrust trust, std::int64_t opened_at) {
    Listing& listing = listings.push(fd);
    listing.trust_types = trust.types && options.trust_type_hints;
    listing.mounts_below = trust.mounts_below;
    listing.opened_at = opened_at;
    queries.enter_listing(listing);
  }

  void leave_listing() {
    read_ahead.leave();
    queries.leave_listing(listings.top());  // closes the descriptor, now or at its last answer
    listings.pop();
  }
};

Collector::Collector(ResultList& list, const ExtensionSet& extensions, CollectOptions options)
    : impl_(std::make_unique<Impl>(list, extensions, options)) {}

Collector::~Collector() = default;

void Collector::register_target(std::string_view target) {
  impl_->register_target(target);
}

ReadAheadActivity Collector::last_walk() const {
  const StartPolicy& p = impl_->policy;
  return {p.starts(), p.refusals(), p.warm_ends(),
          impl_->read_ahead.listed() - impl_->listed_before_walk};
}

}  // namespace snapwalk
