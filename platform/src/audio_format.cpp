#include <algorithm>

#include "orvix/platform/audio_convert.h"
#include "orvix/platform/audio_unit.h"

namespace orvix::audio {

StreamBasicDescription monoFloatDescription(double rate) {
  StreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = kAudioFormatLinearPCM;
  d.formatFlags = kAudioFormatFlagsNativeFloatNonInterleaved;
  d.bytesPerPacket = 4;
  d.framesPerPacket = 1;
  d.bytesPerFrame = 4;
  d.channelsPerFrame = 1;
  d.bitsPerChannel = 32;
  return d;
}

bool AudioFormat::valid() const {
  return sampleRate > 0 && channelCount >= 1 && channelCount <= 64;
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamBasicDescription& d) {
  if (d.formatID != kAudioFormatLinearPCM || d.framesPerPacket != 1 || d.channelsPerFrame == 0) {
    return std::nullopt;
  }
  if (d.formatFlags & kAudioFormatFlagIsBigEndian) return std::nullopt;
  AudioFormat format;
  format.sampleRate = d.sampleRate;
  format.channelCount = d.channelsPerFrame;
  format.interleaved = !(d.formatFlags & kAudioFormatFlagIsNonInterleaved);
  const bool isFloat = d.formatFlags & kAudioFormatFlagIsFloat;
  const bool isSigned = d.formatFlags & kAudioFormatFlagIsSignedInteger;
  if (isFloat && d.bitsPerChannel == 32) {
    format.commonFormat = CommonFormat::Float32;
  } else if (!isFloat && isSigned && d.bitsPerChannel == 16) {
    format.commonFormat = CommonFormat::Int16;
  } else {
    return std::nullopt;
  }
  // Packed: a frame (interleaved) or a sample (non-interleaved) is exactly as wide as its data.
  const std::uint32_t expected =
      format.bytesPerSample() * (format.interleaved ? format.channelCount : 1);
  if (d.bytesPerFrame != expected || d.bytesPerPacket != expected) return std::nullopt;
  if (!format.valid()) return std::nullopt;
  return format;
}

std::unique_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (!format.valid() || frameCapacity == 0) return nullptr;
  return std::unique_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), frameCapacity_(capacity) {
  samplesPerBuffer_ = format.interleaved ? capacity * format.channelCount : capacity;
  const std::size_t total = std::size_t{samplesPerBuffer_} * bufferCount();
  if (format.commonFormat == CommonFormat::Float32) {
    floats_.assign(total, 0.0f);
  } else {
    ints_.assign(total, 0);
  }
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
  frameLength_ = std::min(frames, frameCapacity_);
}

std::uint32_t PCMBuffer::bufferCount() const {
  return format_.interleaved ? 1 : format_.channelCount;
}

float* PCMBuffer::floatChannelData(std::uint32_t buffer) {
  if (floats_.empty() || buffer >= bufferCount()) return nullptr;
  return floats_.data() + std::size_t{buffer} * samplesPerBuffer_;
}

const float* PCMBuffer::floatChannelData(std::uint32_t buffer) const {
  return const_cast<PCMBuffer*>(this)->floatChannelData(buffer);
}

std::int16_t* PCMBuffer::int16ChannelData(std::uint32_t buffer) {
  if (ints_.empty() || buffer >= bufferCount()) return nullptr;
  return ints_.data() + std::size_t{buffer} * samplesPerBuffer_;
}

const std::int16_t* PCMBuffer::int16ChannelData(std::uint32_t buffer) const {
  return const_cast<PCMBuffer*>(this)->int16ChannelData(buffer);
}

ConverterOutputStatus convertBlock(FormatConverter& converter, const PCMBuffer* input,
                                   bool endOfStream, PCMBuffer& output,
                                   const std::function<void(const PCMBuffer&)>& consume) {
  bool handedOver = false;
  bool asked = false;
  const ConverterInputBlock block = [&](std::uint32_t, ConverterInputStatus& status) {
    asked = true;
    if (input && !handedOver) {
      handedOver = true;
      status = ConverterInputStatus::HaveData;
      return input;
    }
    status = endOfStream ? ConverterInputStatus::EndOfStream : ConverterInputStatus::NoDataNow;
    return static_cast<const PCMBuffer*>(nullptr);
  };
  for (;;) {
    asked = false;
    output.setFrameLength(0);
    const ConverterOutputStatus status = converter.convert(output, block);
    if (status == ConverterOutputStatus::Error) return status;
    if (output.frameLength() > 0) consume(output);
    if (status != ConverterOutputStatus::HaveData) return status;
    // Every round takes the block or makes output, so the loop ends; one that does neither
    // would spin for ever.
    if (!asked && output.frameLength() == 0) return ConverterOutputStatus::Error;
  }
}

}  // namespace orvix::audio
