// PCM formats, buffers and the sample-rate / format converter, modelled on AVAudioFormat,
// AVAudioPCMBuffer and AVAudioConverter's input-block protocol: the caller runs convert() once
// with an output buffer; the converter asks an input block for more audio as often as it needs,
// and the block answers with a buffer ("have data"), with nothing for now ("no data now", the
// converter keeps its state and returns what it could produce) or with the end of the stream (the
// converter flushes its delay line). reset() forgets all state.
//
// One convert() call may return before it has asked the block at all (the output filled with
// audio the converter still held), so a caller that hands a block over in one call loses it:
// convertBlock() below is the loop every caller uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvix/platform/audio_unit.h"

namespace orvix::audio {

enum class CommonFormat { Float32, Int16 };

// AVAudioFormat reduced to linear PCM in the two sample types in use.
struct AudioFormat {
  CommonFormat commonFormat = CommonFormat::Float32;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  bool interleaved = false;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

  // A usable format: a positive rate and 1 to 64 channels.
  bool valid() const;
  std::uint32_t bytesPerSample() const { return commonFormat == CommonFormat::Float32 ? 4 : 2; }

  // The linear PCM formats a stream description can stand for (float32 or signed int16, native
  // endianness, packed); nullopt for anything else (AVAudioFormat initWithStreamDescription:).
  static std::optional<AudioFormat> fromStreamDescription(const StreamBasicDescription& d);
};

// AVAudioPCMBuffer: frameCapacity frames of `format`, of which frameLength are valid. Interleaved
// formats keep one buffer; non-interleaved ones one buffer per channel.
class PCMBuffer {
 public:
  // Null when the format is not valid or the capacity is 0.
  static std::unique_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // Number of separate buffers: 1 when interleaved, else channelCount.
  std::uint32_t bufferCount() const;
  // Buffer i (0 <= i < bufferCount()); null for a bad index or the other sample type.
  float* floatChannelData(std::uint32_t buffer);
  const float* floatChannelData(std::uint32_t buffer) const;
  std::int16_t* int16ChannelData(std::uint32_t buffer);
  const std::int16_t* int16ChannelData(std::uint32_t buffer) const;

 private:
  PCMBuffer(const AudioFormat& format, std::uint32_t capacity);

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::uint32_t samplesPerBuffer_ = 0;
  std::vector<float> floats_;
  std::vector<std::int16_t> ints_;
};

enum class ConverterInputStatus : int { HaveData = 0, NoDataNow = 1, EndOfStream = 2 };
enum class ConverterOutputStatus : int {
  HaveData = 0,
  InputRanDry = 1,
  EndOfStream = 2,
  Error = 3
};

// Asked for input with the number of input frames the converter would like; returns the buffer
// (status HaveData) or null (status NoDataNow or EndOfStream). A returned buffer must stay valid
// until convert() returns.
using ConverterInputBlock =
    std::function<const PCMBuffer*(std::uint32_t packetCount, ConverterInputStatus& status)>;

class FormatConverter {
 public:
  virtual ~FormatConverter() = default;

  virtual const AudioFormat& inputFormat() const = 0;
  virtual const AudioFormat& outputFormat() const = 0;

  // Fills `output` (frameLength set to what was produced, at most its capacity) from what the
  // input block hands over. Returns HaveData when the output filled up or input remains,
  // InputRanDry when the block answered NoDataNow, EndOfStream once the block answered
  // EndOfStream and everything was flushed, Error when a handed-over buffer is not in the
  // converter's input format or the output buffer is not in its output format (nothing is
  // produced then). Input the output had no room for is kept for the next call.
  virtual ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) = 0;
  // Drops all state (delay line, kept input) and starts afresh; needed after an end of stream.
  virtual void reset() = 0;
};

// Hands `input` (null: nothing) to the converter and passes every output buffer it fills to
// `consume`, calling convert() again for as long as it answers HaveData: the block is taken even
// when audio the converter kept from earlier fills the first output buffer, and an end-of-stream
// flush goes on until the delay line is empty. The block hands `input` over the first time it is
// asked; later asks, and every ask when `input` is null, answer EndOfStream when `endOfStream` is
// set and NoDataNow otherwise. Answers the last status: InputRanDry or EndOfStream when
// everything went through, Error when the converter refused a buffer or stopped making progress
// (a call that neither took input nor produced a frame); what was consumed before stays consumed.
ConverterOutputStatus convertBlock(FormatConverter& converter, const PCMBuffer* input,
                                   bool endOfStream, PCMBuffer& output,
                                   const std::function<void(const PCMBuffer&)>& consume);

class FormatConverters {
 public:
  virtual ~FormatConverters() = default;
  // A converter between two formats: any rates, float32 or int16 on either side, and either the
  // same channel count on both sides or any count down to one channel (the channels are
  // averaged, so a voice panned to one side is kept). Null when either format is not valid or
  // the pair is not supported.
  virtual std::unique_ptr<FormatConverter> make(const AudioFormat& input,
                                                const AudioFormat& output) = 0;
};

}  // namespace orvix::audio
