/*
 * Decides when a walk starts reading ahead and when the cache is warm enough to stop. While
 * watching, StartPolicy feeds each directory's first read to two detectors, and either can call
 * for a start, which ends the watching until a refusal or warm end resumes it. WarmTest judges
 * read-ahead's answers in whole windows.
 */
#include "read_ahead_policy.hpp"

namespace snapwalk {

void WarmTest::begin(const Probes& probes, bool until_warm, bool reads_counted) {
  probes_ = &probes;
  until_warm_ = until_warm;
  reads_counted_ = reads_counted;
  warm_ = false;
  answers_ = slow_ = 0;
  window_began_ = reads_counted ? probes.read_from_storage() : 0;
  by_reads_ = WarmByReads();
}

bool WarmTest::answered(std::int64_t waited_ns) {
  if (!until_warm_ || warm_) return warm_;
  if (waited_ns > ColdCacheDetector::kSlowBaseNs) ++slow_;
  if (++answers_ < kWindowAnswers) return false;
  if (reads_counted_) {
    const std::uint64_t read = probes_->read_from_storage();
    warm_ = by_reads_.window_read(read - window_began_);
    window_began_ = read;
  } else {
    // Of 64 answers, 7 slow ones still count as warm and 8 do not.
    warm_ = slow_ < kMostSlow;
  }
  answers_ = slow_ = 0;
  return warm_;
}

void StartPolicy::begin_walk() {
  watching_ = mode_ == ReadAheadMode::kWhenCold;
  detector_ = ColdCacheDetector();
  reads_called_cold_ = next_start_at_ = 0;
  starts_ = refusals_ = warm_ends_ = 0;
  read_when_watching_ = watching_ ? probes_.read_from_storage() : 0;
  by_reads_ = ColdByReads(read_when_watching_);
}

bool StartPolicy::first_block(std::int64_t opened_at, std::size_t bytes) {
  if (!watching_) return false;
  // Both told of every read, so that each is where it would be alone.
  const bool by_time = detector_.directory_read(probes_.now() - opened_at, bytes);
  const bool by_reads = by_reads_.directory_read([this] { return probes_.read_from_storage(); });
  if (!by_time && !by_reads) return false;
  if (++reads_called_cold_ < next_start_at_) return false;
  watching_ = false;
  return true;
}

void StartPolicy::refused() {
  watching_ = ++refusals_ < kStartTries;
  // Uses the count just raised: a first refusal at cold read 1 gives 1 + (16 << 1) = 33, so reads
  // 2 to 32 start nothing.
  next_start_at_ = reads_called_cold_ + (kStartBackOff << refusals_);
}

void StartPolicy::warm_end() {
  // Only a walk that watched starts read-ahead until warm.
  watching_ = true;
  detector_ = ColdCacheDetector(++warm_ends_);
  // A fresh baseline keeps what read-ahead itself read out of the new detector's first sample.
  read_when_watching_ = probes_.read_from_storage();
  by_reads_ = ColdByReads(read_when_watching_, warm_ends_);
}

}  // namespace snapwalk
