#include "soxr_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace orvix::audio {

namespace {

constexpr std::uint32_t kMaxChannels = 64;

// Where channel c's samples of a buffer are: sample f of channel c is ptr[c][f * stride].
template <typename T>
struct Channels {
  T* ptr[kMaxChannels] = {};
  std::size_t stride = 1;
};

template <typename T, typename Buffer>
Channels<T> channelsOf(Buffer& buffer) {
  Channels<T> out;
  const AudioFormat& format = buffer.format();
  for (std::uint32_t c = 0; c < format.channelCount; ++c) {
    const std::uint32_t index = format.interleaved ? 0 : c;
    T* base;
    if constexpr (std::is_same_v<std::remove_const_t<T>, float>) {
      base = buffer.floatChannelData(index);
    } else {
      base = buffer.int16ChannelData(index);
    }
    out.ptr[c] = format.interleaved ? base + c : base;
  }
  out.stride = format.interleaved ? format.channelCount : 1;
  return out;
}

inline float toFloat(float s) {
  return s;
}
inline float toFloat(std::int16_t s) {
  return static_cast<float>(s) / 32768.0f;
}

inline std::int16_t toInt16(float x) {
  const float v = x * 32768.0f;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::lrint(v));
}

// Appends `frames` frames of `in` to `dest` as interleaved float frames of `outChannels`: the
// same channels, or all channels averaged when `outChannels` is 1.
template <typename T>
void toResamplerFrames(const Channels<const T>& in, std::uint32_t inChannels,
                       std::uint32_t outChannels, std::size_t frames, float* dest) {
  if (outChannels == inChannels) {
    for (std::size_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < inChannels; ++c)
        *dest++ = toFloat(in.ptr[c][f * in.stride]);
    return;
  }
  const float count = static_cast<float>(inChannels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::uint32_t c = 0; c < inChannels; ++c)
      sum += toFloat(in.ptr[c][f * in.stride]);
    *dest++ = sum / count;
  }
}

template <typename T>
void fromResamplerFrames(const float* src, std::uint32_t channels, std::size_t frames,
                         const Channels<T>& out) {
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float x = *src++;
      if constexpr (std::is_same_v<T, float>) {
        out.ptr[c][f * out.stride] = x;
      } else {
        out.ptr[c][f * out.stride] = toInt16(x);
      }
    }
  }
}

// soxr takes a null input pointer as the end of the input, so feeding "nothing more for now"
// needs a real address.
const float kNoInput[1] = {0.0f};

}  // namespace

std::unique_ptr<SoxrConverter> SoxrConverter::create(const AudioFormat& input,
                                                     const AudioFormat& output) {
  if (!input.valid() || !output.valid()) return nullptr;
  if (output.channelCount != input.channelCount && output.channelCount != 1) return nullptr;
  // High quality (20-bit precision, linear phase, passband to 0.913 of the lower Nyquist
  // frequency), which soxr runs in single precision; interleaved float32 on both sides.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(input.sampleRate, output.sampleRate, output.channelCount, &error,
                                 &io, &quality, &runtime);
  if (!resampler) return nullptr;
  if (error) {
    soxr_delete(resampler);
    return nullptr;
  }
  return std::unique_ptr<SoxrConverter>(new SoxrConverter(input, output, resampler));
}

SoxrConverter::SoxrConverter(const AudioFormat& input, const AudioFormat& output, soxr* resampler)
    : input_(input), output_(output), channels_(output.channelCount), resampler_(resampler) {}

SoxrConverter::~SoxrConverter() {
  soxr_delete(resampler_);
}

double SoxrConverter::delay() const {
  return soxr_delay(resampler_);
}

const char* SoxrConverter::engine() const {
  return soxr_engine(resampler_);
}

void SoxrConverter::reset() {
  soxr_clear(resampler_);
  keptBegin_ = keptEnd_ = 0;
  phase_ = Phase::Streaming;
}

void SoxrConverter::keep(const PCMBuffer& buffer) {
  const std::size_t frames = buffer.frameLength();
  // Move what is left to the front, then grow only when the buffer does not fit.
  if (keptBegin_ > 0) {
    std::copy(kept_.begin() + keptBegin_ * channels_, kept_.begin() + keptEnd_ * channels_,
              kept_.begin());
    keptEnd_ -= keptBegin_;
    keptBegin_ = 0;
  }
  const std::size_t needed = (keptEnd_ + frames) * channels_;
  if (kept_.size() < needed) kept_.resize(needed);
  float* dest = kept_.data() + keptEnd_ * channels_;
  if (input_.commonFormat == CommonFormat::Float32) {
    toResamplerFrames(channelsOf<const float>(buffer), input_.channelCount, channels_, frames,
                      dest);
  } else {
    toResamplerFrames(channelsOf<const std::int16_t>(buffer), input_.channelCount, channels_,
                      frames, dest);
  }
  keptEnd_ += frames;
}

bool SoxrConverter::run(std::size_t& produced, std::size_t capacity) {
  while (produced < capacity) {
    const std::size_t room = capacity - produced;
    const std::size_t available = keptFrames();
    const float* in = available > 0 ? kept_.data() + keptBegin_ * channels_ : kNoInput;
    std::size_t used = 0;
    std::size_t made = 0;
    // soxr takes at most about `room` output frames' worth of input per call, so the rest stays
    // kept here rather than piling up inside the resampler.
    if (soxr_process(resampler_, in, available, &used, scratch_.data() + produced * channels_, room,
                     &made)) {
      return false;
    }
    keptBegin_ += used;
    produced += made;
    if (used == 0 && made == 0) break;
    if (keptFrames() == 0 && made < room) break;  // all input in, all ready output out
  }
  return true;
}

bool SoxrConverter::flush(std::size_t& produced, std::size_t capacity) {
  const std::size_t room = capacity - produced;
  std::size_t made = 0;
  if (soxr_process(resampler_, nullptr, 0, nullptr, scratch_.data() + produced * channels_, room,
                   &made)) {
    return false;
  }
  produced += made;
  // soxr writes less than asked only once its delay line is empty.
  if (made < room) phase_ = Phase::Ended;
  return true;
}

void SoxrConverter::deliver(PCMBuffer& output, std::size_t frames) const {
  if (output_.commonFormat == CommonFormat::Float32) {
    fromResamplerFrames(scratch_.data(), channels_, frames, channelsOf<float>(output));
  } else {
    fromResamplerFrames(scratch_.data(), channels_, frames, channelsOf<std::int16_t>(output));
  }
  output.setFrameLength(static_cast<std::uint32_t>(frames));
}

ConverterOutputStatus SoxrConverter::convert(PCMBuffer& output, const ConverterInputBlock& input) {
  output.setFrameLength(0);
  if (output.format() != output_) return ConverterOutputStatus::Error;
  if (phase_ == Phase::Ended) return ConverterOutputStatus::EndOfStream;

  const std::size_t capacity = output.frameCapacity();
  if (scratch_.size() < capacity * channels_) scratch_.resize(capacity * channels_);
  std::size_t produced = 0;
  const auto finish = [&](ConverterOutputStatus status) {
    deliver(output, produced);
    return status;
  };

  while (true) {
    if (phase_ == Phase::Flushing) {
      if (!flush(produced, capacity)) return ConverterOutputStatus::Error;
      return finish(phase_ == Phase::Ended ? ConverterOutputStatus::EndOfStream
                                           : ConverterOutputStatus::HaveData);
    }
    if (!run(produced, capacity)) return ConverterOutputStatus::Error;
    // Full output, or input the resampler would not take (it always takes some while the output
    // has room, so the second case is a safeguard against spinning).
    if (produced == capacity || keptFrames() > 0) return finish(ConverterOutputStatus::HaveData);

    const double wanted = std::ceil(static_cast<double>(capacity - produced) * input_.sampleRate /
                                    output_.sampleRate);
    const auto packets = static_cast<std::uint32_t>(
        std::clamp(wanted, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    ConverterInputStatus status = ConverterInputStatus::NoDataNow;
    const PCMBuffer* buffer = input(packets, status);
    switch (status) {
      case ConverterInputStatus::HaveData:
        if (!buffer || buffer->format() != input_) return ConverterOutputStatus::Error;
        keep(*buffer);
        break;
      case ConverterInputStatus::NoDataNow:
        return finish(ConverterOutputStatus::InputRanDry);
      case ConverterInputStatus::EndOfStream:
        phase_ = Phase::Flushing;
        break;
      default:
        return ConverterOutputStatus::Error;
    }
  }
}

std::unique_ptr<FormatConverter> SoxrConverters::make(const AudioFormat& input,
                                                      const AudioFormat& output) {
  return SoxrConverter::create(input, output);
}

}  // namespace orvix::audio
