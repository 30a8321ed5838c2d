#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "src/soxr_converter.h"

namespace orvix::audio {
namespace {

using Status = ConverterOutputStatus;

AudioFormat fmt(double rate, std::uint32_t channels, CommonFormat common = CommonFormat::Float32,
                bool interleaved = false) {
  return AudioFormat{common, rate, channels, interleaved};
}

// A buffer of `format` holding `frames` interleaved float frames (int16: x * 32768, rounded).
std::unique_ptr<PCMBuffer> toBuffer(const AudioFormat& format, const float* frames,
                                    std::size_t count) {
  auto buffer =
      PCMBuffer::make(format, static_cast<std::uint32_t>(std::max<std::size_t>(count, 1)));
  const std::uint32_t ch = format.channelCount;
  for (std::size_t f = 0; f < count; ++f) {
    for (std::uint32_t c = 0; c < ch; ++c) {
      const float x = frames[f * ch + c];
      const std::size_t at = format.interleaved ? f * ch + c : f;
      const std::uint32_t index = format.interleaved ? 0 : c;
      if (format.commonFormat == CommonFormat::Float32) {
        buffer->floatChannelData(index)[at] = x;
      } else {
        buffer->int16ChannelData(index)[at] = static_cast<std::int16_t>(std::lrint(x * 32768.0f));
      }
    }
  }
  buffer->setFrameLength(static_cast<std::uint32_t>(count));
  return buffer;
}

// Appends the buffer's valid frames to `out` as interleaved floats (int16: s / 32768).
void append(const PCMBuffer& buffer, std::vector<float>& out) {
  const AudioFormat& format = buffer.format();
  const std::uint32_t ch = format.channelCount;
  for (std::uint32_t f = 0; f < buffer.frameLength(); ++f) {
    for (std::uint32_t c = 0; c < ch; ++c) {
      const std::size_t at = format.interleaved ? std::size_t{f} * ch + c : f;
      const std::uint32_t index = format.interleaved ? 0 : c;
      out.push_back(format.commonFormat == CommonFormat::Float32
                        ? buffer.floatChannelData(index)[at]
                        : buffer.int16ChannelData(index)[at] / 32768.0f);
    }
  }
}

// The stream cut into pieces whose sizes `pieceAt(k)` gives (k counts the pieces), each handed
// over with convertBlock() into an output of `capacityFor(frames)` frames, as the capture paths
// do; then the end of the stream, flushed into the same kind of output.
template <typename Pieces, typename Capacity>
std::vector<float> convertPieces(FormatConverter& converter, const std::vector<float>& input,
                                 Pieces pieceAt, Capacity capacityFor) {
  const AudioFormat& in = converter.inputFormat();
  const std::size_t frames = input.size() / in.channelCount;
  std::vector<float> out;
  const auto collect = [&](const PCMBuffer& buffer) { append(buffer, out); };
  std::size_t start = 0;
  for (std::size_t k = 0; start < frames; ++k) {
    const std::size_t count = std::min(std::max<std::size_t>(pieceAt(k), 1), frames - start);
    const auto buffer = toBuffer(in, input.data() + start * in.channelCount, count);
    auto output = PCMBuffer::make(converter.outputFormat(), capacityFor(count));
    const Status status = convertBlock(converter, buffer.get(), false, *output, collect);
    if (status != Status::InputRanDry) {
      ADD_FAILURE() << "piece " << k << " ended with status " << static_cast<int>(status);
      return out;
    }
    start += count;
  }
  auto output = PCMBuffer::make(converter.outputFormat(), capacityFor(0));
  const Status status = convertBlock(converter, nullptr, true, *output, collect);
  if (status != Status::EndOfStream) ADD_FAILURE() << "the flush ended with " << int(status);
  return out;
}

// Runs a whole stream through `converter` as a live source would: each piece of `piece` frames
// is handed over with convertBlock(), then the end of the stream. `input` holds interleaved
// frames of the converter's input channel count.
std::vector<float> convertStream(FormatConverter& converter, const std::vector<float>& input,
                                 std::size_t piece, std::uint32_t outCapacity) {
  return convertPieces(
      converter, input, [piece](std::size_t) { return piece; },
      [outCapacity](std::size_t) { return outCapacity; });
}

// The same, the whole stream handed over in one buffer into one output big enough for it all.
std::vector<float> convertOneShot(const AudioFormat& in, const AudioFormat& out,
                                  const std::vector<float>& input) {
  auto converter = SoxrConverter::create(in, out);
  const std::size_t frames = input.size() / in.channelCount;
  const auto capacity = static_cast<std::uint32_t>(frames * out.sampleRate / in.sampleRate + 1000);
  return convertStream(*converter, input, std::max<std::size_t>(frames, 1), capacity);
}

std::size_t expectedFrames(std::size_t inFrames, double inRate, double outRate) {
  return static_cast<std::size_t>(std::floor(inFrames * outRate / inRate + 0.5));
}

std::vector<float> noise(std::size_t samples, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(samples);
  for (float& x : out)
    x = dist(gen);
  return out;
}

// Amplitude of the component at `freq` in channel `c` of interleaved `x`, over frames
// [begin, end) (a DFT bin; exact when the window holds whole periods).
double toneAmplitude(const std::vector<float>& x, std::uint32_t channels, std::uint32_t c,
                     double rate, double freq, std::size_t begin, std::size_t end) {
  double re = 0, im = 0;
  for (std::size_t n = begin; n < end; ++n) {
    const double phase = 2 * std::numbers::pi * freq * static_cast<double>(n) / rate;
    re += x[n * channels + c] * std::cos(phase);
    im += x[n * channels + c] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(end - begin);
}

double rms(const std::vector<float>& x, std::uint32_t channels, std::uint32_t c, std::size_t begin,
           std::size_t end) {
  double sum = 0;
  for (std::size_t n = begin; n < end; ++n)
    sum += double{x[n * channels + c]} * x[n * channels + c];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

// ---- tones ------------------------------------------------------------------------------------

struct ToneCase {
  std::string name;
  AudioFormat in;
  AudioFormat out;
  std::vector<double> inFreq;   // per input channel, 0 for silence; amplitude 0.5
  std::vector<double> outFreq;  // per output channel: the tone expected there
  std::vector<double> outAmp;   // and its amplitude
};

void PrintTo(const ToneCase& t, std::ostream* os) {
  *os << t.name;
}

class ToneTest : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneTest, ComesOutAtItsFrequencyAndLevel) {
  const ToneCase& t = GetParam();
  const std::size_t frames = static_cast<std::size_t>(t.in.sampleRate);  // one second
  std::vector<float> input(frames * t.in.channelCount);
  for (std::size_t n = 0; n < frames; ++n)
    for (std::uint32_t c = 0; c < t.in.channelCount; ++c)
      input[n * t.in.channelCount + c] = static_cast<float>(
          0.5 * std::sin(2 * std::numbers::pi * t.inFreq[c] * n / t.in.sampleRate));

  auto converter = SoxrConverters().make(t.in, t.out);
  ASSERT_TRUE(converter);
  const auto tenMs = static_cast<std::size_t>(t.in.sampleRate / 100);
  const std::vector<float> out = convertStream(*converter, input, tenMs, 256);
  const std::uint32_t ch = t.out.channelCount;
  ASSERT_EQ(out.size() / ch, expectedFrames(frames, t.in.sampleRate, t.out.sampleRate));

  // Half a second of steady output, away from the start-up and end transients.
  const auto begin = static_cast<std::size_t>(t.out.sampleRate / 8);
  const std::size_t end = begin + static_cast<std::size_t>(t.out.sampleRate / 2);
  for (std::uint32_t c = 0; c < ch; ++c) {
    SCOPED_TRACE("output channel " + std::to_string(c));
    const double amp = toneAmplitude(out, ch, c, t.out.sampleRate, t.outFreq[c], begin, end);
    EXPECT_NEAR(amp, t.outAmp[c], t.outAmp[c] * 2e-3);
    // All the channel's energy is in that tone.
    EXPECT_NEAR(rms(out, ch, c, begin, end), t.outAmp[c] / std::sqrt(2.0), t.outAmp[c] * 2e-3);
  }
}

const CommonFormat F = CommonFormat::Float32;
const CommonFormat I = CommonFormat::Int16;

INSTANTIATE_TEST_SUITE_P(
    Soxr, ToneTest,
    ::testing::Values(
        ToneCase{"f48k_to_16k", fmt(48000, 1), fmt(16000, 1), {1000}, {1000}, {0.5}},
        ToneCase{"f44k1_to_16k", fmt(44100, 1), fmt(16000, 1), {3000}, {3000}, {0.5}},
        ToneCase{"f16k_to_16k", fmt(16000, 1), fmt(16000, 1), {2000}, {2000}, {0.5}},
        ToneCase{"f16k_to_48k", fmt(16000, 1), fmt(48000, 1), {2000}, {2000}, {0.5}},
        ToneCase{"i16_48k_to_i16_16k", fmt(48000, 1, I), fmt(16000, 1, I), {1000}, {1000}, {0.5}},
        ToneCase{"i16_interleaved_stereo_to_f_mono_left_only",
                 fmt(44100, 2, I, true),
                 fmt(16000, 1),
                 {1000, 0},
                 {1000},
                 {0.25}},
        ToneCase{"f_split_stereo_to_mono_right_only",
                 fmt(48000, 2),
                 fmt(16000, 1, F, true),
                 {0, 1500},
                 {1500},
                 {0.25}},
        ToneCase{"f_split_stereo_to_i16_interleaved_stereo",
                 fmt(48000, 2),
                 fmt(16000, 2, I, true),
                 {1000, 2500},
                 {1000, 2500},
                 {0.5, 0.5}},
        ToneCase{"f_quad_to_mono_one_channel",
                 fmt(48000, 4, F, true),
                 fmt(16000, 1),
                 {0, 0, 1000, 0},
                 {1000},
                 {0.125}}),
    [](const auto& info) { return info.param.name; });

// ---- stream cutting and lengths ---------------------------------------------------------------

struct CutCase {
  std::string name;
  AudioFormat in;
  AudioFormat out;
  std::size_t frames;
  std::size_t piece;
  std::uint32_t outCapacity;
};

void PrintTo(const CutCase& t, std::ostream* os) {
  *os << t.name;
}

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, PiecesGiveTheOneShotOutputAndLength) {
  const CutCase& t = GetParam();
  // Noise survives an int16 round trip only approximately; quantize it first so that both runs
  // see the same samples.
  std::vector<float> input = noise(t.frames * t.in.channelCount);
  if (t.in.commonFormat == CommonFormat::Int16)
    for (float& x : input)
      x = std::round(x * 32768.0f) / 32768.0f;

  const std::vector<float> whole = convertOneShot(t.in, t.out, input);
  auto converter = SoxrConverter::create(t.in, t.out);
  ASSERT_TRUE(converter);
  const std::vector<float> cut = convertStream(*converter, input, t.piece, t.outCapacity);

  const std::uint32_t ch = t.out.channelCount;
  EXPECT_EQ(whole.size() / ch, expectedFrames(t.frames, t.in.sampleRate, t.out.sampleRate));
  ASSERT_EQ(cut.size(), whole.size());
  for (std::size_t i = 0; i < cut.size(); ++i)
    ASSERT_NEAR(cut[i], whole[i], 1e-6) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Soxr, CutTest,
    ::testing::Values(
        CutCase{"f48k_to_16k_10ms", fmt(48000, 1), fmt(16000, 1), 48007, 480, 160},
        CutCase{"f44k1_to_16k_10ms", fmt(44100, 1), fmt(16000, 1), 44105, 441, 160},
        CutCase{"tiny_pieces_tiny_output", fmt(44100, 1), fmt(16000, 1), 9001, 7, 3},
        CutCase{"half_frame_rounds_up", fmt(32000, 1), fmt(16000, 1), 3201, 100, 1000},
        CutCase{"upsampling", fmt(16000, 1), fmt(48000, 1), 1601, 160, 480},
        CutCase{"i16_stereo_to_mono", fmt(48000, 2, I, true), fmt(16000, 1), 4803, 480, 50},
        CutCase{"split_stereo_kept_apart", fmt(44100, 2), fmt(16000, 2, F, true), 4411, 441, 97},
        CutCase{"equal_rates", fmt(48000, 1), fmt(48000, 1), 4803, 480, 100},
        CutCase{"shorter_than_the_filter", fmt(48000, 1), fmt(16000, 1), 5, 2, 160}),
    [](const auto& info) { return info.param.name; });

// ---- the capture paths' use: every device rate and layout, every way a stream is cut ----------

// Device rates from telephone-band to studio interfaces, 1, 2 and 6 channels (mono, stereo, 5.1)
// down to 16 kHz mono, cut as sources deliver (even 10 ms or 1 ms slices, 100 ms bursts, random
// sizes) into outputs sized as the microphone worker (+256 frames) and the remote-audio path
// (+16 frames) size them. The output must be the one-shot conversion exactly and as long as the
// length rule says: a block lost or given twice anywhere shows.
TEST(SoxrConverterTest, CapturePathsLoseAndRepeatNothingAtAnyRateOrCut) {
  const double rates[] = {8000,  11025, 16000, 22050, 24000, 32000,
                          44100, 48000, 88200, 96000, 192000};
  const std::uint32_t layouts[] = {1, 2, 6};
  struct Cut {
    const char* name;
    double seconds;  // 0: random sizes up to 50 ms
  };
  const Cut cuts[] = {{"10ms", 0.010}, {"1ms", 0.001}, {"100ms", 0.100}, {"random", 0}};
  const std::uint32_t margins[] = {256, 16};
  for (double rate : rates) {
    for (std::uint32_t channels : layouts) {
      const AudioFormat in = fmt(rate, channels, F, true);
      const AudioFormat out = fmt(16000, 1);
      // 0.3 s of a different tone on each channel, and an odd length.
      const std::size_t frames = static_cast<std::size_t>(rate * 0.3) + 7;
      std::vector<float> input(frames * channels);
      for (std::size_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
          input[f * channels + c] = static_cast<float>(
              0.4 * std::sin(2 * std::numbers::pi * (300.0 + 170.0 * c) * f / rate));
      const std::vector<float> whole = convertOneShot(in, out, input);
      ASSERT_EQ(whole.size(), expectedFrames(frames, rate, 16000)) << rate << " Hz";
      for (const Cut& cut : cuts) {
        for (std::uint32_t margin : margins) {
          SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " channels, "
                                            << cut.name << " pieces, output +" << margin);
          auto converter = SoxrConverter::create(in, out);
          ASSERT_TRUE(converter);
          std::mt19937 gen(static_cast<unsigned>(rate) + channels);
          std::uniform_int_distribution<std::size_t> size(1, static_cast<std::size_t>(rate / 20));
          const auto pieceAt = [&](std::size_t) {
            return cut.seconds > 0 ? static_cast<std::size_t>(rate * cut.seconds) : size(gen);
          };
          const auto capacityFor = [&](std::size_t count) {
            return static_cast<std::uint32_t>(static_cast<double>(count) * 16000 / rate) + margin;
          };
          const std::vector<float> got = convertPieces(*converter, input, pieceAt, capacityFor);
          ASSERT_EQ(got.size(), whole.size());
          for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], whole[i], 1e-6) << "sample " << i;
        }
      }
    }
  }
}

TEST(SoxrConverterTest, EqualRatesCopyTheSamples) {
  const std::vector<float> input = noise(2 * 4801);
  auto converter = SoxrConverter::create(fmt(48000, 2), fmt(48000, 2, F, true));
  const std::vector<float> out = convertStream(*converter, input, 480, 333);
  ASSERT_EQ(out.size(), input.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_NEAR(out[i], input[i], 1e-7f) << "sample " << i;
}

// At equal rates the samples pass unchanged, which shows the sample conversions alone.
TEST(SoxrConverterTest, Int16ConversionRoundsAndClamps) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{0.0f, 0},           {1.0f, 32767},
                        {-1.0f, -32768},     {1.7f, 32767},
                        {-3.0f, -32768},     {0.5f, 16384},
                        {3.4f / 32768, 3},   {3.6f / 32768, 4},
                        {-3.6f / 32768, -4}, {32766.7f / 32768, 32767}};
  std::vector<float> input;
  for (const Case& c : cases)
    input.push_back(c.in);
  auto converter = SoxrConverter::create(fmt(16000, 1), fmt(16000, 1, I));
  auto in = toBuffer(converter->inputFormat(), input.data(), input.size());
  auto out = PCMBuffer::make(converter->outputFormat(), 64);
  bool handed = false;
  ASSERT_EQ(converter->convert(*out,
                               [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
                                 s = handed ? ConverterInputStatus::EndOfStream
                                            : ConverterInputStatus::HaveData;
                                 handed = true;
                                 return s == ConverterInputStatus::HaveData ? in.get() : nullptr;
                               }),
            Status::EndOfStream);
  ASSERT_EQ(out->frameLength(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(out->int16ChannelData(0)[i], cases[i].out) << "input " << cases[i].in;

  // And back: s / 32768.
  const std::int16_t ints[] = {-32768, -1, 0, 16384, 32767};
  auto back = SoxrConverter::create(fmt(16000, 1, I, true), fmt(16000, 1));
  auto intBuffer = PCMBuffer::make(back->inputFormat(), 5);
  std::copy(std::begin(ints), std::end(ints), intBuffer->int16ChannelData(0));
  intBuffer->setFrameLength(5);
  auto floats = PCMBuffer::make(back->outputFormat(), 5);
  handed = false;
  back->convert(*floats, [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    s = handed ? ConverterInputStatus::EndOfStream : ConverterInputStatus::HaveData;
    handed = true;
    return s == ConverterInputStatus::HaveData ? intBuffer.get() : nullptr;
  });
  ASSERT_EQ(floats->frameLength(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(floats->floatChannelData(0)[i], ints[i] / 32768.0f);
}

// ---- the input-block protocol -----------------------------------------------------------------

// A block handing over one buffer at the first request, then NoDataNow, or EndOfStream once
// `ended` is set; it counts the requests.
struct OneBufferBlock {
  const PCMBuffer* buffer = nullptr;
  bool handed = false;
  bool ended = false;
  int asks = 0;

  ConverterInputBlock block() {
    return [this](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
      ++asks;
      if (!handed && buffer) {
        handed = true;
        s = ConverterInputStatus::HaveData;
        return buffer;
      }
      s = ended ? ConverterInputStatus::EndOfStream : ConverterInputStatus::NoDataNow;
      return nullptr;
    };
  }
};

TEST(SoxrConverterTest, KeepsInputAndFlushWhenTheOutputIsSmall) {
  const AudioFormat in = fmt(48000, 1);
  const AudioFormat outFormat = fmt(16000, 1);
  const std::vector<float> input = noise(4800);
  auto buffer = toBuffer(in, input.data(), input.size());
  auto converter = SoxrConverter::create(in, outFormat);
  auto out = PCMBuffer::make(outFormat, 100);
  OneBufferBlock source{buffer.get()};
  const ConverterInputBlock block = source.block();
  std::vector<float> got;

  // The 100 ms buffer is taken at the first request; the output fills from it, call after call,
  // without asking for more until it is used up.
  Status status = converter->convert(*out, block);
  EXPECT_EQ(status, Status::HaveData);
  EXPECT_EQ(source.asks, 1);
  int calls = 1;
  while (status == Status::HaveData) {
    EXPECT_EQ(out->frameLength(), 100u);
    append(*out, got);
    status = converter->convert(*out, block);
    ASSERT_LT(++calls, 100);
    if (status == Status::HaveData) {
      EXPECT_EQ(source.asks, 1);
    }
  }
  EXPECT_EQ(status, Status::InputRanDry);
  EXPECT_EQ(source.asks, 2);
  append(*out, got);
  EXPECT_GT(got.size(), 1000u);  // all but the resampler's delay
  EXPECT_LT(got.size(), 1600u);

  // The flush takes several calls; the block is asked once.
  source.ended = true;
  int flushCalls = 0;
  do {
    status = converter->convert(*out, block);
    append(*out, got);
    ASSERT_LT(++flushCalls, 100);
  } while (status == Status::HaveData);
  EXPECT_EQ(status, Status::EndOfStream);
  EXPECT_GT(flushCalls, 1);
  EXPECT_EQ(source.asks, 3);
  EXPECT_EQ(got, convertOneShot(in, outFormat, input));

  // Ended: nothing more, and the block is left alone until a reset.
  EXPECT_EQ(converter->convert(*out, block), Status::EndOfStream);
  EXPECT_EQ(out->frameLength(), 0u);
  EXPECT_EQ(source.asks, 3);
}

TEST(SoxrConverterTest, WrongFormatsAreErrors) {
  const AudioFormat in = fmt(48000, 1);
  const AudioFormat outFormat = fmt(16000, 1);
  const std::vector<float> input = noise(4800);
  auto good = toBuffer(in, input.data(), input.size());
  auto out = PCMBuffer::make(outFormat, 4000);

  struct Case {
    std::string name;
    AudioFormat buffer;
  };
  const Case cases[] = {{"other rate", fmt(44100, 1)},
                        {"int16", fmt(48000, 1, I)},
                        {"interleaved", fmt(48000, 1, F, true)},
                        {"stereo", fmt(48000, 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = SoxrConverter::create(in, outFormat);
    auto bad = toBuffer(c.buffer, input.data(), 480);
    int asks = 0;
    // A good buffer first, so that the call has produced output before the bad one arrives:
    // that output is dropped too.
    const Status status =
        converter->convert(*out, [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
          s = ConverterInputStatus::HaveData;
          return ++asks == 1 ? good.get() : bad.get();
        });
    EXPECT_EQ(status, Status::Error);
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(out->frameLength(), 0u);
  }

  auto converter = SoxrConverter::create(in, outFormat);
  int asks = 0;
  // HaveData without a buffer.
  EXPECT_EQ(converter->convert(*out,
                               [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
                                 ++asks;
                                 s = ConverterInputStatus::HaveData;
                                 return nullptr;
                               }),
            Status::Error);
  // An output buffer of another format: the block is not even asked.
  for (const AudioFormat& wrong : {fmt(16000, 1, I), fmt(48000, 1), fmt(16000, 2)}) {
    auto wrongOut = PCMBuffer::make(wrong, 100);
    wrongOut->setFrameLength(100);
    EXPECT_EQ(converter->convert(*wrongOut,
                                 [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
                                   ++asks;
                                   s = ConverterInputStatus::HaveData;
                                   return good.get();
                                 }),
              Status::Error);
    EXPECT_EQ(wrongOut->frameLength(), 0u);
  }
  EXPECT_EQ(asks, 1);
}

TEST(SoxrConverterTest, ResetStartsAfresh) {
  const AudioFormat in = fmt(44100, 2, I, true);
  const AudioFormat outFormat = fmt(16000, 1);
  std::vector<float> second = noise(2 * 4410, 11);
  for (float& x : second)
    x = std::round(x * 32768.0f) / 32768.0f;
  const std::vector<float> fresh = convertOneShot(in, outFormat, second);

  // Reset in mid-stream (delay line and kept input full) and after an end of stream.
  for (const bool finishFirst : {false, true}) {
    SCOPED_TRACE(finishFirst ? "after the end" : "mid-stream");
    auto converter = SoxrConverter::create(in, outFormat);
    const std::vector<float> first = noise(2 * 4410, 3);
    auto buffer = toBuffer(in, first.data(), 4410);
    auto out = PCMBuffer::make(outFormat, 100);
    OneBufferBlock source{buffer.get()};
    source.ended = finishFirst;
    const ConverterInputBlock block = source.block();
    Status status;
    int calls = 0;
    do {
      status = converter->convert(*out, block);
      ASSERT_LT(++calls, 1000);
    } while (finishFirst && status != Status::EndOfStream);
    converter->reset();
    EXPECT_EQ(convertStream(*converter, second, 441, 160), fresh);
  }
}

TEST(SoxrConverterTest, MakeRefusesInvalidFormatsAndChannelPairs) {
  SoxrConverters converters;
  EXPECT_TRUE(converters.make(fmt(48000, 2), fmt(16000, 2)));
  EXPECT_TRUE(converters.make(fmt(48000, 6), fmt(16000, 1)));
  EXPECT_FALSE(converters.make(fmt(48000, 2), fmt(16000, 3)));
  EXPECT_FALSE(converters.make(fmt(48000, 3), fmt(16000, 2)));
  EXPECT_FALSE(converters.make(fmt(48000, 1), fmt(16000, 2)));
  EXPECT_FALSE(converters.make(fmt(0, 1), fmt(16000, 1)));
  EXPECT_FALSE(converters.make(fmt(48000, 1), fmt(-16000, 1)));
  EXPECT_FALSE(converters.make(fmt(48000, 0), fmt(16000, 1)));
  EXPECT_FALSE(converters.make(fmt(48000, 65), fmt(16000, 1)));
}

}  // namespace
}  // namespace orvix::audio
