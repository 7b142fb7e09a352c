/*
 * Turns the running count of bytes read from storage into start and end decisions, one sample of
 * opened directories at a time. begin_walk sets the baselines, and directory_opened then compares
 * each full sample with them and moves them on. A kStart takes effect through started, which stops
 * the watch and empties the window of samples; a kEnd resumes the watch here.
 */
#include "read_ahead_policy.hpp"

#include <algorithm>

namespace snapwalk {

void StartPolicy::begin_walk(std::uint64_t brought_in) {
  watching_ = mode_ == ReadAheadMode::kWhenCold;
  reads_ = 0;
  sample_began_ = mode_ != ReadAheadMode::kNever ? probes_.read_from_storage() : 0;
  sample_time_began_ = mode_ != ReadAheadMode::kNever ? probes_.now_ns() : 0;
  brought_in_began_ = brought_in;
  starts_ = refusals_ = warm_ends_ = 0;
}

StartPolicy::Step StartPolicy::directory_opened(bool reading_ahead, std::uint64_t brought_in) {
  if (mode_ == ReadAheadMode::kNever || (!watching_ && !reading_ahead)) return Step::kNone;
  if (++reads_ < kSampleReads) return Step::kNone;
  reads_ = 0;
  // A count below the baseline gives 0 instead of wrapping round to a huge unsigned number.
  const std::uint64_t brought = brought_in > brought_in_began_ ? brought_in - brought_in_began_ : 0;
  // A lull of read-ahead's (its window full) tells nothing: the sample goes on until it
  // brings a directory in, and what was read meanwhile is set against those.
  if (reading_ahead && brought == 0) return Step::kNone;
  const std::uint64_t now = probes_.read_from_storage();
  const std::uint64_t read = now > sample_began_ ? now - sample_began_ : 0;
  // Both baselines move together, and only past the lull check, so a sample prolonged by a lull
  // keeps its bytes and directories matched.
  sample_began_ = now;
  brought_in_began_ = brought_in;
  if (!reading_ahead) {
    const std::uint64_t time = probes_.now_ns();
    const std::uint64_t took = time > sample_time_began_ ? time - sample_time_began_ : 0;
    sample_time_began_ = time;
    // The bar is 256 KiB a sample at first, 512 KiB after one warm end and 1 MiB from the second
    // on.
    if (read < kColdBytes << std::min(warm_ends_, 2u)) return Step::kNone;
    // 16 directories at 3 ms each: slow from 48 ms a sample.
    slow_storage_ = took >= kSampleReads * kSlowDirectoryNs;
    return Step::kStart;
  }
  samples_[next_] = {read, brought};
  next_ = (next_ + 1) % kWarmSamples;
  seen_ = std::min(seen_ + 1, kWarmSamples);
  Sample total;
  for (const Sample& sample : samples_) {
    total.bytes += sample.bytes;
    total.brought_in += sample.brought_in;
  }
  // No verdict before the window is full. With 400 directories brought in over 24 samples,
  // read-ahead ends below 400 KiB read.
  if (seen_ < kWarmSamples || total.bytes >= total.brought_in * kWarmBytesPerDirectory) {
    return Step::kNone;
  }
  ++warm_ends_;
  watching_ = true;
  sample_time_began_ = probes_.now_ns();  // the watch times its samples from here
  return Step::kEnd;
}

void StartPolicy::started() {
  ++starts_;
  watching_ = false;
  // Samples of an earlier run must not count towards ending this one.
  samples_ = {};
  next_ = seen_ = 0;
}

}  // namespace snapwalk
