// Sample-rate and format conversion on libsoxr (high quality, single-precision float).
//
// Every converter runs one soxr stream resampler over interleaved float32 frames of the output's
// channel count: input (float32 or int16, interleaved or not) is turned into such frames as it is
// handed over, averaging all channels into one when the output is mono, and the resampler's output
// is turned into the output format (int16: x * 32768 rounded to nearest and clamped, no dither).
//
// Input-block protocol, as this converter carries it out:
// - convert() first feeds the input kept from earlier calls and takes whatever output the
//   resampler has ready; while the output still has room it asks the block for more, with a
//   packet count of the input frames that would fill the rest of the output.
// - HaveData: the buffer's frames are taken over whole (what the output has no room for is kept
//   for the next call) and the loop goes on. An empty buffer is simply asked past.
// - NoDataNow: returns what was produced, with InputRanDry. Nothing is lost.
// - EndOfStream: the resampler's delay line is flushed into the output. When the output fills
//   before the flush completes, convert() returns HaveData and the next call goes on with the
//   flush without asking the block again; EndOfStream is returned by the call that completes it
//   (possibly with no frames, when the previous call's output ended exactly with the stream).
//   Every later call returns EndOfStream with no frames, again without asking the block, until
//   reset().
// - A buffer in another format than inputFormat() (or a null buffer announced as HaveData), or an
//   output buffer in another format than outputFormat(), gives Error with no frames: any output
//   already produced during that call is dropped, so the stream has a gap and the caller should
//   reset() before going on.
//
// Lengths: a stream of N input frames ended by EndOfStream gives exactly
// floor(N * outRate / inRate + 0.5) output frames, however it was cut into buffers and whatever
// the output buffers' sizes; the samples do not depend on the cutting either. Equal rates are an
// exact copy (soxr passes the samples through unfiltered).
//
// Real-time use: the kept input and the output scratch only grow, to the largest sizes seen, and
// soxr's own buffers reach their sizes within the first few dozen calls of a steady stream, so
// after that convert() does not allocate. A converter is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvix/platform/audio_convert.h"

struct soxr;  // libsoxr's resampler (soxr_t)

namespace orvix::audio {

class SoxrConverter final : public FormatConverter {
 public:
  // Null when a format is not valid, the channel pair is not supported or soxr refuses the rates.
  static std::unique_ptr<SoxrConverter> create(const AudioFormat& input, const AudioFormat& output);
  ~SoxrConverter() override;
  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

  const AudioFormat& inputFormat() const override { return input_; }
  const AudioFormat& outputFormat() const override { return output_; }
  ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) override;
  void reset() override;

  // The resampler's current delay in output frames: the signal handed over but not yet output
  // (filter delay plus what waits for the next processing block; kept input not included).
  double delay() const;
  // soxr's name for the engine in use, e.g. "cr32s" (single-precision, SIMD).
  const char* engine() const;

 private:
  enum class Phase { Streaming, Flushing, Ended };

  SoxrConverter(const AudioFormat& input, const AudioFormat& output, soxr* resampler);

  std::size_t keptFrames() const { return keptEnd_ - keptBegin_; }
  // Turns the buffer's frames into resampler frames at the end of the kept input.
  void keep(const PCMBuffer& buffer);
  // Feeds kept input and collects ready output into scratch_ from frame `produced` up to
  // `capacity`, advancing `produced`; false on a resampler error.
  bool run(std::size_t& produced, std::size_t capacity);
  // Flushes the delay line into scratch_ the same way, moving to Ended once it is empty; false on
  // a resampler error.
  bool flush(std::size_t& produced, std::size_t capacity);
  // Writes scratch_'s first `frames` frames into `output` in the output format.
  void deliver(PCMBuffer& output, std::size_t frames) const;

  AudioFormat input_;
  AudioFormat output_;
  std::uint32_t channels_;  // channels through the resampler: the output's
  soxr* resampler_;
  Phase phase_ = Phase::Streaming;
  std::vector<float> kept_;  // interleaved frames of channels_, valid in [keptBegin_, keptEnd_)
  std::size_t keptBegin_ = 0;
  std::size_t keptEnd_ = 0;
  std::vector<float> scratch_;  // interleaved output frames of channels_
};

class SoxrConverters final : public FormatConverters {
 public:
  std::unique_ptr<FormatConverter> make(const AudioFormat& input,
                                        const AudioFormat& output) override;
};

}  // namespace orvix::audio
