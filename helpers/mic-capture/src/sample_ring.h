// A single-producer, single-consumer ring of float samples that overwrites its oldest sample when
// full. The audio thread writes; the worker takes everything at once. One short lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvix::mic {

class SampleRing {
 public:
  explicit SampleRing(std::int64_t capacity);

  // Appends n samples, dropping the oldest ones when the ring is full. Does not allocate.
  void write(const float* samples, std::int64_t n);
  // Moves every held sample, oldest first, into `out` (replacing its contents) and empties the
  // ring. Reuses out's capacity.
  void take(std::vector<float>& out);
  void clear();

  std::int64_t capacity() const { return capacity_; }

 private:
  const std::int64_t capacity_;
  // Allocated separately so that its address never moves.
  std::unique_ptr<std::mutex> lock_;
  std::unique_ptr<float[]> storage_;
  std::int64_t readIndex_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace orvix::mic
