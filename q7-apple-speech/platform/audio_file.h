// An audio file read through FFmpeg: any container and codec FFmpeg can read, decoded and
// converted to what the recognizer takes (16 kHz, mono, signed 16-bit samples).
//
// Only the local file is opened: the path is never taken as a URL of another protocol, and a
// container cannot make FFmpeg open anything but local files. Errors carry FFmpeg's own
// description ("No such file or directory", "Invalid data found when processing input", ...).
// Samples already in the recognizer's format are copied as they are rather than run through the
// resampler. FFmpeg itself is loaded when the first file is opened (ffmpeg_library.h). Not
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/error.h"
#include "q7-apple-speech/speech_service.h"

namespace speech::platform {

class FfmpegAudioFile final : public AudioFile {
 public:
  // With `copyMatchingSamples` false every frame goes through the resampler, even one already in
  // the recognizer's format (for comparing the two ways).
  static common::Result<std::unique_ptr<FfmpegAudioFile>> open(const std::filesystem::path& path,
                                                               bool copyMatchingSamples = true);
  ~FfmpegAudioFile() override;
  FfmpegAudioFile(const FfmpegAudioFile&) = delete;
  FfmpegAudioFile& operator=(const FfmpegAudioFile&) = delete;

  // Appends the next decoded samples to `out`; returns false once the file is exhausted (the
  // last samples may come with that call).
  common::Result<bool> read(std::vector<std::int16_t>& out);

  // The source samples read so far, at the source's sample rate.
  MediaTime position() const;

 private:
  struct Codec;
  explicit FfmpegAudioFile(std::unique_ptr<Codec> codec);
  common::Result<void> convert(std::vector<std::int16_t>& out, bool flush);

  std::unique_ptr<Codec> codec_;
};

}  // namespace speech::platform
