/*
 * Keeps a fixed table of opens in flight, with each slot's index as its ring tag, so answers
 * arriving out of order still find their record. A slot is freed only once its answer is in;
 * otherwise a late descriptor would land in a reused slot.
 */
#include "opens_ahead.hpp"

#include <unistd.h>

#include <cerrno>

namespace snapwalk {

void OpensAhead::begin_walk(bool on) {
  end_walk();
  on_ = on && ring_.open();
}

void OpensAhead::end_walk() {
  drop_from(0);
  levels_.clear();
  on_ = false;
}

bool OpensAhead::give_back() {
  const bool any = out_count_ > 0;
  drop_from(0);
  on_ = false;
  return any;
}

bool OpensAhead::queue(unsigned level, int dirfd, const char* name, std::size_t at) {
  std::size_t slot = 0;
  while (outs_[slot].used) ++slot;  // out_count_ < kMost: one is free
  // On refusal nothing is counted, and since fill has already scanned past this record, take later
  // finds none for it.
  if (!ring_.queue_open(dirfd, name, kSubdirectoryFlags, slot)) return false;
  outs_[slot] = Out{.level = level, .at = at, .used = true, .answered = false, .opened = {}};
  ++out_count_;
  // The level exists: fill, the caller, goes through level_at first.
  ++levels_[level].out;
  return true;
}

std::optional<Opened> OpensAhead::take_out(unsigned level, std::size_t at) {
  for (std::size_t slot = 0; slot < kMost; ++slot) {
    const Out& out = outs_[slot];
    if (!out.used || out.level != level || out.at != at) continue;
    take_answers(slot);
    const Opened opened = outs_[slot].opened;
    outs_[slot].opened = Opened{};  // the walk's now
    release(slot);
    return opened;
  }
  return std::nullopt;
}

// Answers for other slots met while waiting are stored too, so taking those later needs no wait.
void OpensAhead::take_answers(std::size_t slot) {
  while (!outs_[slot].answered) {
    const std::optional<StatRing::Answer> answer = ring_.next_answer(true);
    if (!answer) {
      // None is left unanswered (the ring answers each once): taken as not made.
      outs_[slot].answered = true;
      outs_[slot].opened = Opened{.error = ECANCELED};
      return;
    }
    Out& out = outs_[answer->tag];
    out.answered = true;
    out.opened = answer->error == 0 ? Opened{.fd = answer->fd} : Opened{.error = answer->error};
  }
}

void OpensAhead::drop_from(unsigned level) {
  for (std::size_t slot = 0; slot < kMost; ++slot) {
    if (!outs_[slot].used || outs_[slot].level < level) continue;
    // An open still out has no descriptor to close yet, so its answer is awaited.
    take_answers(slot);
    if (outs_[slot].opened.ok()) ::close(outs_[slot].opened.fd);
    release(slot);
  }
}

void OpensAhead::release(std::size_t slot) {
  // The level is read before the slot is reset.
  --levels_[outs_[slot].level].out;
  --out_count_;
  outs_[slot] = Out{};
}

}  // namespace snapwalk
