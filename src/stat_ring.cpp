#include "stat_ring.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "cgroup_limits.hpp"
#include "status.hpp"

#if SNAPWALK_HAVE_URING
#include <liburing.h>
#endif

namespace snapwalk {

bool StatRing::poll_thread_pays(std::optional<double> cpu_limit) {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
  double usable = CPU_COUNT(&cpus);
  if (cpu_limit) usable = std::min(usable, *cpu_limit);
  return usable >= kPollThreadCpus;
}

#if SNAPWALK_HAVE_URING

namespace {

// A wait interrupted this many times in a row counts as failed.
constexpr int kInterruptRetries = 64;
// A submit the kernel is too busy for is tried this many times, taking answers in between.
constexpr int kBusyRetries = 8;

// What io_uring_enter answers when it could not do its work just now: busy with answers
// not yet taken, briefly short of memory, or interrupted.
bool transient(int r) {
  return r == -EAGAIN || r == -EBUSY || r == -EINTR;
}

// Registers an empty table of `entries` files with the ring, through the system call
// itself: liburing's io_uring_register_files_sparse raises the process's soft limit on
// descriptors when the kernel refuses a table larger than that limit, which would let the
// walk hold more listings open than the user allowed. Refused here, the table is done
// without.
bool register_file_table(io_uring& ring, unsigned entries) {
  io_uring_rsrc_register table{};
  table.nr = entries;
  table.flags = IORING_RSRC_REGISTER_SPARSE;
  return io_uring_register(static_cast<unsigned>(ring.ring_fd), IORING_REGISTER_FILES2, &table,
                           sizeof table) >= 0;
}

// How a ring was set up: whether the kernel posts completions only when asked to, and
// whether it then says in the ring when there are some to ask for; whether a kernel thread
// of the ring's own takes the queries from it.
struct RingKind {
  bool deferred = false;
  bool flags_completions = false;
  bool polled = false;
};

// Sets `ring` up with `entries` entries; 0, or the negative error number. With
// `poll_thread`, a thread of the ring's own in the kernel takes the queries and hands them
// to the workers, at no call of the caller's. Else, or where that is refused (before Linux
// 5.11 it takes privileges): with `deferred`, one issuer, and completions handled only when
// the caller asks for them, the cheapest ring for a single-threaded caller (Linux 6.1),
// which also flags when there are completions to ask for; a plain one before that, or
// without `deferred`.
int init_ring(io_uring& ring, unsigned entries, bool poll_thread, bool deferred, RingKind& kind) {
  int r = -EINVAL;
  if (poll_thread) {
    io_uring_params params{};
    params.flags = IORING_SETUP_SQPOLL;
    params.sq_thread_idle = StatRing::kPollIdleMs;
    r = io_uring_queue_init_params(entries, &ring, &params);
    kind.polled = r == 0;
    if (kind.polled) return 0;
  }
  constexpr unsigned kDeferred = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  for (const unsigned flags : {kDeferred | IORING_SETUP_TASKRUN_FLAG, kDeferred, 0u}) {
    if (!deferred && flags != 0) continue;
    io_uring_params params{};
    params.flags = flags;
    r = io_uring_queue_init_params(entries, &ring, &params);
    kind.deferred = (flags & IORING_SETUP_DEFER_TASKRUN) != 0;
    kind.flags_completions = (flags & IORING_SETUP_TASKRUN_FLAG) != 0;
    if (r != -EINVAL) break;
  }
  return r;
}

// How a ring is to be set up, and the storage it reads, if known.
struct RingWish {
  bool poll_thread;
  bool deferred;
  std::optional<dev_t> storage;
  const SystemRoots& roots;
};

// Sets `ring` up as init_ring does, its threads kept off the CPUs that take the interrupts
// of the storage it reads where that leaves enough (storage_interrupts.hpp): its poll
// thread starts where the calling thread is, which is kept there only while the ring is
// set up, and its workers (or, without a poll thread, the caller's) are told so from the
// first on. `kept` says what they keep to; none where they run anywhere.
int init_ring_off_interrupts(io_uring& ring, unsigned entries, const RingWish& wish, RingKind& kind,
                             std::optional<cpu_set_t>& kept) {
  kept.reset();
  std::optional<cpu_set_t> off;
  cpu_set_t allowed;
  if (wish.storage && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    off = cpus_away_from(allowed, storage_interrupt_cpus(*wish.storage, wish.roots));
  }
  ThreadPlacement placement;
  if (off) placement.keep_to(*off);
  const int r = init_ring(ring, entries, wish.poll_thread, wish.deferred, kind);
  placement.restore();
  if (r == 0 && off && io_uring_register_iowq_aff(&ring, sizeof *off, &*off) == 0) kept = off;
  return r;
}

// The queries' slots, kSlots per share in a row (the first share's first, so that each
// share touches only its own pages), and what each share owns of them. Mapped rather than
// allocated: when the ring fails with queries in flight, the kernel may still write their
// answers, so the slots are then left mapped for the rest of the process instead of being
// handed back to the allocator.
struct Slots {
  // kFree first: a slot's page as mapped (zeroes) is a page of free slots.
  enum class Stage : unsigned char { kFree, kQueued, kInFlight, kAnswered };
  enum class Query : unsigned char { kStatus, kLookUp, kOpen };
  struct Slot {
    struct statx answer;
    std::uint64_t tag;
    int result;  // as the kernel posts it: 0, or the negative error number
    Stage stage;
    Query query;
    char name[NAME_MAX + 1];  // a status query's or an open's name, which the kernel reads
  };
  // What is a share's own: its free slots, the slots whose answer is there and not yet
  // taken, and how many of its queries are submitted and not yet answered.
  struct Own {
    std::vector<unsigned> free;  // slot numbers
    std::vector<unsigned> answered;
    std::size_t answered_next = 0;
    unsigned in_flight = 0;
  };
  static constexpr unsigned kCount = StatRing::kSlots * StatRing::kParties;
  static constexpr std::size_t kBytes = sizeof(Slot) * kCount;

  Slot* slots = nullptr;
  Own own[StatRing::kParties];

  // Submitted and not yet answered, of every share.
  unsigned in_flight() const {
    unsigned sum = 0;
    for (const Own& share : own) sum += share.in_flight;
    return sum;
  }

  bool map() {
    void* memory =
        mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    slots = static_cast<Slot*>(memory);
    for (unsigned i = kCount; i > 0; --i) owner(i - 1).free.push_back(i - 1);
    return true;
  }
  // Once no answer is to come: the slots go, and the answers not taken (an open's
  // descriptor is closed).
  void unmap() {
    for (unsigned i = 0; i < kCount; ++i) {
      if (slots[i].stage == Stage::kAnswered && slots[i].query == Query::kOpen &&
          slots[i].result >= 0) {
        ::close(slots[i].result);
      }
    }
    munmap(slots, kBytes);
    slots = nullptr;
    for (Own& share : own) {
      share.answered.clear();
      share.answered_next = 0;
    }
  }

  Slot& operator[](unsigned n) { return slots[n]; }
  Own& owner(unsigned slot) { return own[slot / StatRing::kSlots]; }
  Own& of(StatRing::Party party) { return own[static_cast<unsigned>(party)]; }
  const Own& of(StatRing::Party party) const { return own[static_cast<unsigned>(party)]; }

  void mark_in_flight(unsigned slot) {
    slots[slot].stage = Stage::kInFlight;
    ++owner(slot).in_flight;
  }
  // The kernel's answer to a query in flight.
  void land(unsigned slot, int result) {
    --owner(slot).in_flight;
    answer(slot, result);
  }
  void answer(unsigned slot, int result) {
    slots[slot].result = result;
    slots[slot].stage = Stage::kAnswered;
    owner(slot).answered.push_back(slot);
  }
  // Every query without an answer gets ECANCELED; none is in flight any more.
  void cancel_all() {
    for (unsigned i = 0; i < kCount; ++i) {
      if (slots[i].stage == Stage::kQueued || slots[i].stage == Stage::kInFlight) {
        answer(i, -ECANCELED);
      }
    }
    for (Own& share : own) share.in_flight = 0;
  }
};

}  // namespace

struct StatRing::Impl {
  // Submission entries: two shares' slots. Entries are handed over as they are queued,
  // whenever the ring is full (`take_slot`), and the kernel's ring of completions, twice
  // as long, holds an answer for every slot of every share.
  static constexpr unsigned kEntries = 2 * StatRing::kSlots;
  static_assert(2 * kEntries >= Slots::kCount);
  State state = State::kUnopened;
  io_uring ring{};
  // Look-ups open into the ring's own table of files (one entry per slot), never into
  // the process's descriptors, so that they take no descriptor the walk may need; the
  // table is registered at the first look-up.
  enum class LookUps : unsigned char { kUntried, kReady, kRefused } look_ups = LookUps::kUntried;
  bool has_openat2 = false;
  // What every look-up asks for; the kernel reads it when the look-up is submitted.
  open_how look_up_how{.flags = O_PATH | O_NOFOLLOW,
                       .mode = 0,
                       .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV};

  Slots table;
  std::vector<unsigned> unsubmitted;  // queued since the last submit, in queue order
  RingKind kind;
  std::optional<cpu_set_t> threads_kept_to;  // what its threads keep to, off interrupts

  // Whether answers may be waiting in the kernel, to be posted by a call into it: always
  // so with deferred completions the kernel does not flag.
  bool completions_pending() const {
    if (!kind.deferred) return false;
    if (!kind.flags_completions) return true;
    return (IO_URING_READ_ONCE(*ring.sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0;
  }

  bool set_up(bool poll_thread, bool deferred, std::optional<dev_t> storage,
              const SystemRoots& roots) {
    if (init_ring_off_interrupts(ring, kEntries, {poll_thread, deferred, storage, roots}, kind,
                                 threads_kept_to) < 0) {
      return false;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    const bool has_statx = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_STATX);
    has_openat2 = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT2);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!has_statx || !table.map()) {
      io_uring_queue_exit(&ring);
      return false;
    }
    return true;
  }

  // The ring cannot be used any more: every query without an answer gets ECANCELED, and
  // the ring is closed. The slots stay mapped (see above).
  void fail() {
    table.cancel_all();
    unsubmitted.clear();
    io_uring_queue_exit(&ring);
    state = State::kFailed;
  }

  // Records the answers the kernel has posted, waiting for one first when `wait`; false
  // when waiting failed.
  bool reap(bool wait) {
    io_uring_cqe* cqe = nullptr;
    if (wait) {
      int r = io_uring_wait_cqe(&ring, &cqe);
      for (int retries = 0; r == -EINTR && retries < kInterruptRetries; ++retries) {
        r = io_uring_wait_cqe(&ring, &cqe);
      }
      if (r < 0) return false;
    }
    unsigned seen = 0;
    unsigned head;
    io_uring_for_each_cqe(&ring, head, cqe) {
      const auto slot = static_cast<unsigned>(cqe->user_data);
      ++seen;
      if (slot >= Slots::kCount || table[slot].stage != Slots::Stage::kInFlight) continue;
      table.land(slot, cqe->res);
    }
    io_uring_cq_advance(&ring, seen);
    return true;
  }

  // Hands the queued queries to the kernel; false when that failed for good (the ring has
  // then failed).
  bool submit() {
    if (kind.polled) return submit_polled();
    std::size_t handed = 0;
    int retries = 0;
    while (handed < unsubmitted.size()) {
      const int r = io_uring_submit(&ring);
      if (r > 0) {
        for (std::size_t i = handed; i < handed + static_cast<std::size_t>(r); ++i) {
          table.mark_in_flight(unsubmitted[i]);
        }
        handed += static_cast<std::size_t>(r);
        continue;
      }
      // Nothing taken, or a transient refusal: make room, try again.
      if ((transient(r) || r == 0) && retries++ < kBusyRetries && reap(table.in_flight() > 0)) {
        continue;
      }
      fail();
      return false;
    }
    unsubmitted.clear();
    return true;
  }

  // With a poll thread, an entry is the kernel's once it is in the ring, whatever the call
  // says: the call only wakes the thread where it sleeps (and counts the entries it has
  // not taken yet, earlier ones too). A wake refused for a while is tried again, taking
  // the answers that are there in between; refused for good, the ring fails.
  bool submit_polled() {
    for (const unsigned slot : unsubmitted) table.mark_in_flight(slot);
    unsubmitted.clear();
    int r = io_uring_submit(&ring);
    for (int retries = 0; r < 0 && transient(r) && retries < kBusyRetries && reap(false);
         ++retries) {
      r = io_uring_submit(&ring);
    }
    if (r >= 0) return true;
    fail();
    return false;
  }

  // A free slot of `party`'s and a submission entry for a new query, marked queued; none
  // when the ring is not ready or the share is full.
  struct Taken {
    unsigned number;
    io_uring_sqe* sqe;
  };
  std::optional<Taken> take_slot(Party party, std::uint64_t tag, Slots::Query query) {
    std::vector<unsigned>& free = table.of(party).free;
    if (state != State::kReady || free.empty()) return std::nullopt;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      if (!submit()) return std::nullopt;
      sqe = io_uring_get_sqe(&ring);
      if (sqe == nullptr) return std::nullopt;
    }
    const unsigned number = free.back();
    free.pop_back();
    Slots::Slot& s = table[number];
    s.tag = tag;
    s.result = 0;
    s.stage = Slots::Stage::kQueued;
    s.query = query;
    unsubmitted.push_back(number);
    return Taken{number, sqe};
  }

  // Look-ups take the ring's table of files, registered at the first of them.
  bool look_ups_ready() {
    if (state != State::kReady) return false;
    if (look_ups == LookUps::kUntried) {
      look_ups = has_openat2 && register_file_table(ring, StatRing::kSlots) ? LookUps::kReady
                                                                            : LookUps::kRefused;
    }
    return look_ups == LookUps::kReady;
  }
  // A non-following status query of `name` (`size` bytes, at most NAME_MAX) in `dirfd`,
  // the slot's own copy of the name the one the kernel reads.
  void prep_status(const Taken& slot, int dirfd, const char* name, std::size_t size) {
    Slots::Slot& s = table[slot.number];
    std::memcpy(s.name, name, size + 1);
    io_uring_prep_statx(slot.sqe, dirfd, s.name, AT_SYMLINK_NOFOLLOW, kStatusMask, &s.answer);
    io_uring_sqe_set_data64(slot.sqe, slot.number);
  }
  void prep_look_up(const Taken& slot, int dirfd, const char* path, unsigned flags) {
    // A name that is found fills an entry of the table, one per slot of a share (a share's
    // slots are kSlots in a row), which the next look-up there, or the ring's end,
    // replaces: a table of one share's slots is what a limit on descriptors must allow.
    io_uring_prep_openat2_direct(slot.sqe, dirfd, path, &look_up_how,
                                 slot.number % StatRing::kSlots);
    // Straight to a worker: an attempt at submission walks the path only to stop at a name
    // that is not in the cache, which a look-up of a name new to the run never is.
    io_uring_sqe_set_flags(slot.sqe, IOSQE_ASYNC | flags);
    io_uring_sqe_set_data64(slot.sqe, slot.number);
  }

  void close() {
    if (state == State::kReady) {
      // The kernel writes answers into the slots: let every one arrive before they go.
      if (!submit()) return;
      while (table.in_flight() > 0) {
        if (!reap(true)) {
          fail();
          return;
        }
      }
      io_uring_queue_exit(&ring);
      table.unmap();
    }
    if (state != State::kFailed) state = State::kClosed;
  }

  ~Impl() { close(); }
};

std::size_t StatRing::memory_bytes() {
  return (Slots::kBytes + sizeof(Impl)) / kParties + 3 * kSlots * sizeof(unsigned);
}

StatRing::StatRing() : impl_(std::make_unique<Impl>()) {}
StatRing::~StatRing() = default;

StatRing::State StatRing::state() const {
  return impl_->state;
}

bool StatRing::open(bool poll_thread) {
  Impl& d = *impl_;
  if (d.state == State::kUnopened) {
    d.state =
        d.set_up(poll_thread, deferred_wanted_, storage_, roots_) ? State::kReady : State::kRefused;
  }
  return d.state == State::kReady;
}

bool StatRing::polled() const {
  return impl_->kind.polled;
}

std::optional<cpu_set_t> StatRing::threads_kept_to() const {
  if (impl_->state != State::kReady) return std::nullopt;
  return impl_->threads_kept_to;
}

void StatRing::reads_storage_of(int fd, SystemRoots roots) {
  struct stat st;
  if (state() != State::kUnopened || fstat(fd, &st) != 0) return;
  storage_ = st.st_dev;
  roots_ = std::move(roots);
}

bool StatRing::takes_look_ups() {
  return impl_->look_ups_ready();
}

bool StatRing::open() {
  if (state() != State::kUnopened) return open(false);
  return open(poll_thread_wanted_ && poll_thread_pays(cgroup_cpu_limit()));
}

unsigned StatRing::free_slots(Party party) const {
  return impl_->state == State::kReady ? static_cast<unsigned>(impl_->table.of(party).free.size())
                                       : 0;
}

bool StatRing::queue(Party party, int dirfd, const char* name, std::uint64_t tag) {
  Impl& d = *impl_;
  const std::size_t size = strnlen(name, NAME_MAX + 1);
  if (size > NAME_MAX) return false;
  const auto slot = d.take_slot(party, tag, Slots::Query::kStatus);
  if (!slot) return false;
  d.prep_status(*slot, dirfd, name, size);
  return true;
}

bool StatRing::queue_look_up(Party party, int dirfd, const char* path, std::uint64_t tag) {
  Impl& d = *impl_;
  if (!d.look_ups_ready()) return false;
  const auto slot = d.take_slot(party, tag, Slots::Query::kLookUp);
  if (!slot) return false;
  d.prep_look_up(*slot, dirfd, path, 0);
  return true;
}

bool StatRing::queue_look_up_then_status(Party party, int dirfd, const char* path, const char* name,
                                         std::uint64_t look_up_tag, std::uint64_t status_tag) {
  Impl& d = *impl_;
  const std::size_t size = strnlen(name, NAME_MAX + 1);
  if (size > NAME_MAX || !d.look_ups_ready() || d.table.of(party).free.size() < 2) return false;
  // Both entries in one submit, so that the kernel sees the link whole.
  if (io_uring_sq_space_left(&d.ring) < 2 && (!d.submit() || io_uring_sq_space_left(&d.ring) < 2)) {
    return false;
  }
  // With two slots and two entries free, neither take can fail.
  const auto look_up = d.take_slot(party, look_up_tag, Slots::Query::kLookUp);
  const auto status = d.take_slot(party, status_tag, Slots::Query::kStatus);
  // Hard-linked: the status query is issued once the look-up is answered, whatever its
  // answer.
  d.prep_look_up(*look_up, dirfd, path, IOSQE_IO_HARDLINK);
  d.prep_status(*status, dirfd, name, size);
  return true;
}

bool StatRing::queue_open(Party party, int dirfd, const char* name, int flags, std::uint64_t tag) {
  Impl& d = *impl_;
  const std::size_t size = strnlen(name, NAME_MAX + 1);
  if (size > NAME_MAX) return false;
  const auto slot = d.take_slot(party, tag, Slots::Query::kOpen);
  if (!slot) return false;
  Slots::Slot& s = d.table[slot->number];
  std::memcpy(s.name, name, size + 1);
  io_uring_prep_openat(slot->sqe, dirfd, s.name, flags, 0);
  // Straight to a worker, as a look-up (prep_look_up): the open waits for the file system.
  io_uring_sqe_set_flags(slot->sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data64(slot->sqe, slot->number);
  return true;
}

void StatRing::submit() {
  if (impl_->state == State::kReady && !impl_->unsubmitted.empty()) impl_->submit();
}

std::optional<StatRing::Answer> StatRing::next_answer(Party party, bool wait) {
  Impl& d = *impl_;
  Slots::Own& own = d.table.of(party);
  while (own.answered_next == own.answered.size()) {
    own.answered.clear();
    own.answered_next = 0;
    if (d.state != State::kReady) return std::nullopt;
    // A failed submit answers what was out: those answers are taken next.
    if (!d.unsubmitted.empty() && !d.submit()) continue;
    if (own.in_flight == 0) return std::nullopt;
    // With deferred task running the kernel posts answers only when asked to.
    if (!wait && d.completions_pending()) {
      const int r = io_uring_get_events(&d.ring);
      if (r < 0 && !transient(r)) d.fail();
    }
    // A wait may bring the other share's answer only: it is kept for it, and this one
    // waits again.
    if (d.state == State::kReady && !d.reap(wait)) d.fail();
    if (!wait && own.answered.empty()) return std::nullopt;
  }
  const unsigned slot = own.answered[own.answered_next++];
  Slots::Slot& s = d.table[slot];
  Answer answer{s.tag, s.result < 0 ? -s.result : 0, {}};
  if (s.result == 0 && s.query == Slots::Query::kStatus) answer.status = s.answer;
  if (s.result >= 0 && s.query == Slots::Query::kOpen) answer.fd = s.result;
  s.stage = Slots::Stage::kFree;
  // After a failure nothing is queued again, and the slots stay where the kernel may
  // still write.
  if (d.state == State::kReady) own.free.push_back(slot);
  return answer;
}

void StatRing::close() {
  impl_->close();
}

#else  // no liburing: every query is made synchronously

struct StatRing::Impl {};
std::size_t StatRing::memory_bytes() {
  return 0;
}
StatRing::StatRing() = default;
StatRing::~StatRing() = default;
StatRing::State StatRing::state() const {
  return State::kRefused;
}
bool StatRing::open(bool) {
  return false;
}
bool StatRing::open() {
  return false;
}
bool StatRing::polled() const {
  return false;
}
void StatRing::reads_storage_of(int, SystemRoots) {}
std::optional<cpu_set_t> StatRing::threads_kept_to() const {
  return std::nullopt;
}
bool StatRing::takes_look_ups() {
  return false;
}
unsigned StatRing::free_slots(Party) const {
  return 0;
}
bool StatRing::queue(Party, int, const char*, std::uint64_t) {
  return false;
}
bool StatRing::queue_look_up(Party, int, const char*, std::uint64_t) {
  return false;
}
bool StatRing::queue_look_up_then_status(Party, int, const char*, const char*, std::uint64_t,
                                         std::uint64_t) {
  return false;
}
bool StatRing::queue_open(Party, int, const char*, int, std::uint64_t) {
  return false;
}
void StatRing::submit() {}
std::optional<StatRing::Answer> StatRing::next_answer(Party, bool) {
  return std::nullopt;
}
void StatRing::close() {}

#endif

}  // namespace snapwalk
