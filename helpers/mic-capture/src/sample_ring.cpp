#include "sample_ring.h"

#include <algorithm>

namespace orvix::mic {

SampleRing::SampleRing(std::int64_t capacity)
    : capacity_(capacity),
      lock_(std::make_unique<std::mutex>()),
      storage_(std::make_unique<float[]>(static_cast<std::size_t>(capacity))) {}

void SampleRing::write(const float* samples, std::int64_t n) {
  std::lock_guard guard(*lock_);
  // Only the last `capacity_` samples of a larger write can survive.
  if (n > capacity_) {
    samples += n - capacity_;
    n = capacity_;
  }
  const std::int64_t overflow = count_ + n - capacity_;
  if (overflow > 0) {
    readIndex_ = (readIndex_ + overflow) % capacity_;
    count_ -= overflow;
  }
  std::int64_t at = (readIndex_ + count_) % capacity_;
  const std::int64_t first = std::min(n, capacity_ - at);
  std::copy(samples, samples + first, storage_.get() + at);
  std::copy(samples + first, samples + n, storage_.get());
  count_ += n;
}

void SampleRing::take(std::vector<float>& out) {
  std::lock_guard guard(*lock_);
  out.resize(static_cast<std::size_t>(count_));
  const std::int64_t first = std::min(count_, capacity_ - readIndex_);
  std::copy(storage_.get() + readIndex_, storage_.get() + readIndex_ + first, out.begin());
  std::copy(storage_.get(), storage_.get() + (count_ - first), out.begin() + first);
  readIndex_ = 0;
  count_ = 0;
}

void SampleRing::clear() {
  std::lock_guard guard(*lock_);
  readIndex_ = 0;
  count_ = 0;
}

}  // namespace orvix::mic
