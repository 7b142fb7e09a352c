#include "batch_stat.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#if SNAPWALK_HAVE_URING
#include <liburing.h>
#endif

namespace snapwalk {

#if SNAPWALK_HAVE_URING

struct StatBatch::Impl {
  enum class State { kNotTried, kReady, kRefused };
  State state = State::kNotTried;
  bool broken = false;  // a submit or a wait failed: queue nothing more
  io_uring ring{};

  struct Slot {
    struct statx answer;
    int result;
  };
  std::unique_ptr<Slot[]> slots;
  std::vector<unsigned> free;         // slot numbers
  std::vector<unsigned> unsubmitted;  // queued since the last submit, in queue order
  std::vector<unsigned> answered;     // slots whose answer has arrived, not yet taken
  std::size_t answered_next = 0;
  unsigned in_flight = 0;  // submitted and not yet answered

  bool set_up() {
    // One issuer, and completions handled only when this thread asks for them: the
    // cheapest ring for a single-threaded caller (Linux 6.1); a plain one before that.
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int r = io_uring_queue_init_params(kSlots, &ring, &params);
    if (r == -EINVAL) {
      params = io_uring_params{};
      r = io_uring_queue_init_params(kSlots, &ring, &params);
    }
    if (r < 0) return false;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    const bool has_statx = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_STATX);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!has_statx) {
      io_uring_queue_exit(&ring);
      return false;
    }
    slots = std::make_unique<Slot[]>(kSlots);
    for (unsigned i = kSlots; i > 0; --i) free.push_back(i - 1);
    return true;
  }

  // Records the answers the kernel has ready, waiting for one first when `wait`.
  bool reap(bool wait) {
    io_uring_cqe* cqe = nullptr;
    if (wait) {
      int r;
      while ((r = io_uring_wait_cqe(&ring, &cqe)) == -EINTR) {
      }
      if (r < 0) return false;
    }
    unsigned seen = 0;
    unsigned head;
    io_uring_for_each_cqe(&ring, head, cqe) {
      Slot& slot = slots[cqe->user_data];
      slot.result = cqe->res;
      answered.push_back(static_cast<unsigned>(cqe->user_data));
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
    in_flight -= seen;
    return true;
  }

  void submit() {
    std::size_t handed = 0;
    int retries = 0;
    while (handed < unsubmitted.size()) {
      const int r = io_uring_submit(&ring);
      if (r > 0) {
        handed += static_cast<std::size_t>(r);
        in_flight += static_cast<unsigned>(r);
        continue;
      }
      // Busy with answers not yet taken, or briefly short of memory: make room, try again.
      if ((r == -EAGAIN || r == -EBUSY || r == -EINTR || r == 0) && retries++ < 8 &&
          reap(in_flight > 0)) {
        continue;
      }
      broken = true;
      break;
    }
    // What the kernel did not take is answered by the synchronous call instead.
    for (std::size_t i = handed; i < unsubmitted.size(); ++i) {
      slots[unsubmitted[i]].result = -ECANCELED;
      answered.push_back(unsubmitted[i]);
    }
    unsubmitted.clear();
  }

  void shut_down() {
    if (state != State::kReady) return;
    submit();
    // The kernel writes answers into the slots: let every one arrive before they go.
    while (in_flight > 0 && reap(true)) {
    }
    io_uring_queue_exit(&ring);
    state = State::kRefused;
  }

  ~Impl() { shut_down(); }
};

StatBatch::StatBatch() : impl_(std::make_unique<Impl>()) {}
StatBatch::~StatBatch() = default;

bool StatBatch::available() {
  Impl& d = *impl_;
  if (d.state == Impl::State::kNotTried) {
    d.state = d.set_up() ? Impl::State::kReady : Impl::State::kRefused;
  }
  return ready();
}

bool StatBatch::ready() const {
  return impl_->state == Impl::State::kReady && !impl_->broken;
}

bool StatBatch::refused() const {
  return impl_->state == Impl::State::kRefused || impl_->broken;
}

unsigned StatBatch::free_slots() const {
  return ready() ? static_cast<unsigned>(impl_->free.size()) : 0;
}

std::optional<unsigned> StatBatch::queue(int dirfd, const char* name, unsigned mask) {
  Impl& d = *impl_;
  if (!available() || d.free.empty()) return std::nullopt;
  io_uring_sqe* sqe = io_uring_get_sqe(&d.ring);
  if (sqe == nullptr) {
    d.submit();
    sqe = d.broken ? nullptr : io_uring_get_sqe(&d.ring);
    if (sqe == nullptr) return std::nullopt;
  }
  const unsigned slot = d.free.back();
  d.free.pop_back();
  Impl::Slot& s = d.slots[slot];
  s.result = 0;
  io_uring_prep_statx(sqe, dirfd, name, AT_SYMLINK_NOFOLLOW, mask, &s.answer);
  io_uring_sqe_set_data64(sqe, slot);
  d.unsubmitted.push_back(slot);
  return slot;
}

void StatBatch::submit() {
  if (!impl_->unsubmitted.empty()) impl_->submit();
}

std::optional<StatBatch::Answer> StatBatch::next_answer(bool wait) {
  Impl& d = *impl_;
  if (d.state != Impl::State::kReady) return std::nullopt;
  d.submit();
  if (d.answered_next == d.answered.size()) {
    d.answered.clear();
    d.answered_next = 0;
    if (d.in_flight == 0) return std::nullopt;
    // With deferred task running the kernel posts answers only when asked to.
    if (!wait) io_uring_get_events(&d.ring);
    if (!d.reap(wait)) {
      d.broken = true;
      return std::nullopt;
    }
    if (d.answered.empty()) return std::nullopt;
  }
  const unsigned slot = d.answered[d.answered_next++];
  Impl::Slot& s = d.slots[slot];
  Answer answer{slot, s.result, {}};
  if (s.result == 0) answer.status = s.answer;
  d.free.push_back(slot);
  return answer;
}

unsigned StatBatch::unanswered() const {
  const Impl& d = *impl_;
  if (d.state != Impl::State::kReady) return 0;
  return kSlots - static_cast<unsigned>(d.free.size());
}

void StatBatch::shut_down() {
  impl_->shut_down();
}

#else  // no liburing: every query is made synchronously

struct StatBatch::Impl {};
StatBatch::StatBatch() = default;
StatBatch::~StatBatch() = default;
bool StatBatch::available() {
  return false;
}
bool StatBatch::ready() const {
  return false;
}
bool StatBatch::refused() const {
  return true;
}
unsigned StatBatch::free_slots() const {
  return 0;
}
std::optional<unsigned> StatBatch::queue(int, const char*, unsigned) {
  return std::nullopt;
}
void StatBatch::submit() {}
std::optional<StatBatch::Answer> StatBatch::next_answer(bool) {
  return std::nullopt;
}
unsigned StatBatch::unanswered() const {
  return 0;
}
void StatBatch::shut_down() {}

#endif

}  // namespace snapwalk
