#include "read_ahead_policy.hpp"

#include <algorithm>
#include <numeric>

namespace snapwalk {

void StartPolicy::begin_walk() {
  watching_ = mode_ == ReadAheadMode::kWhenCold;
  reads_ = 0;
  sample_began_ = mode_ != ReadAheadMode::kNever ? probes_.read_from_storage() : 0;
  starts_ = refusals_ = warm_ends_ = 0;
}

StartPolicy::Step StartPolicy::directory_opened(bool reading_ahead) {
  if (mode_ == ReadAheadMode::kNever || (!watching_ && !reading_ahead)) return Step::kNone;
  if (++reads_ < kSampleReads) return Step::kNone;
  reads_ = 0;
  const std::uint64_t now = probes_.read_from_storage();
  const std::uint64_t read = now > sample_began_ ? now - sample_began_ : 0;
  sample_began_ = now;
  if (!reading_ahead) {
    return read >= kColdBytes << std::min(warm_ends_, 2u) ? Step::kStart : Step::kNone;
  }
  samples_[next_] = read;
  next_ = (next_ + 1) % kWarmSamples;
  seen_ = std::min(seen_ + 1, kWarmSamples);
  const std::uint64_t total = std::accumulate(samples_.begin(), samples_.end(), std::uint64_t{0});
  if (seen_ < kWarmSamples || total >= kWarmSamples * kWarmBytes) return Step::kNone;
  ++warm_ends_;
  watching_ = true;
  return Step::kEnd;
}

void StartPolicy::started() {
  ++starts_;
  watching_ = false;
  samples_ = {};
  next_ = seen_ = 0;
}

}  // namespace snapwalk
