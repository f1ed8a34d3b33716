/*
 * Opens a local audio file through FFmpeg and hands out its samples in the recognizer's format.
 * Opening sets up the demuxer, picks one audio stream and starts its decoder. Reading then pulls
 * frames, feeding packets whenever the decoder runs dry, and passes each frame on to be copied or
 * resampled onto the caller's vector. What must survive between reads, such as the resampler's
 * buffered samples and the end-of-input flags, sits in one Codec object.
 */
#include "q7-apple-speech/platform/audio_file.h"

#include "q7-apple-speech/platform/ffmpeg_library.h"
#include "q7-apple-speech/platform/recognizer.h"

namespace speech::platform {
namespace {

common::Error AvError(const FfmpegFunctions& ff, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ff.av_strerror(code, text, sizeof text);
  return common::Error(text);
}

}  // namespace

// Owns the FFmpeg contexts of one file. The destructor also runs on the early returns of open,
// which works for a half-built object because these free functions accept pointers that are still
// null.
struct FfmpegAudioFile::Codec {
  explicit Codec(const FfmpegFunctions& functions) : ff(functions) {}
  ~Codec() {
    ff.swr_free(&resampler);
    ff.av_frame_free(&frame);
    ff.av_packet_free(&packet);
    ff.avcodec_free_context(&decoder);
    ff.avformat_close_input(&format);
  }

  const FfmpegFunctions& ff;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;

  // Set up from the first decoded frame, and again should the frames' format change.
  SwrContext* resampler = nullptr;
  AVChannelLayout inLayout{};
  int inFormat = -1;
  int inRate = 0;

  bool copyMatching = true;  // frames already at 16 kHz mono s16 skip the resampler
  bool draining = false;     // the decoder has been told the input ended
  bool finished = false;
  std::int64_t samples = 0;  // source samples decoded, at `rate`
  // Taken from the first converted frame and then kept, so that `samples` has one unit for the
  // whole file; zero until that frame.
  int rate = 0;
};

FfmpegAudioFile::FfmpegAudioFile(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
FfmpegAudioFile::~FfmpegAudioFile() = default;

common::Result<std::unique_ptr<FfmpegAudioFile>> FfmpegAudioFile::open(
    const std::filesystem::path& path, bool copyMatchingSamples) {
  // The first file opened loads FFmpeg; a library that cannot be loaded fails this file.
  auto loaded = Ffmpeg();
  if (!loaded) return loaded.error();
  const FfmpegFunctions& ff = **loaded;
  auto c = std::make_unique<Codec>(ff);
  c->copyMatching = copyMatchingSamples;
  AVDictionary* options = nullptr;
  ff.av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The "file:" prefix keeps a path from being read as another protocol's URL.
  const std::string url = "file:" + path.string();
  int r = ff.avformat_open_input(&c->format, url.c_str(), nullptr, &options);
  // Opening leaves the entries it did not use in the dictionary, so it is freed here on success
  // and failure alike, before the result is looked at.
  ff.av_dict_free(&options);
  if (r < 0) return AvError(ff, r);
  if ((r = ff.avformat_find_stream_info(c->format, nullptr)) < 0) return AvError(ff, r);
  const AVCodec* codec = nullptr;
  // Gives the stream index or a negative error, and fills in the decoder that suits the stream.
  c->stream = ff.av_find_best_stream(c->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (c->stream < 0) return AvError(ff, c->stream);
  // The demuxer can then drop the other streams, such as cover art or video, instead of returning
  // packets that would be thrown away.
  for (unsigned i = 0; i < c->format->nb_streams; ++i) {
    if (static_cast<int>(i) != c->stream) c->format->streams[i]->discard = AVDISCARD_ALL;
  }
  c->decoder = ff.avcodec_alloc_context3(codec);
  if (c->decoder == nullptr) return AvError(ff, AVERROR(ENOMEM));
  if ((r = ff.avcodec_parameters_to_context(c->decoder, c->format->streams[c->stream]->codecpar)) <
      0) {
    return AvError(ff, r);
  }
  if ((r = ff.avcodec_open2(c->decoder, codec, nullptr)) < 0) return AvError(ff, r);
  c->packet = ff.av_packet_alloc();
  c->frame = ff.av_frame_alloc();
  if (c->packet == nullptr || c->frame == nullptr) return AvError(ff, AVERROR(ENOMEM));
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<FfmpegAudioFile>(new FfmpegAudioFile(std::move(c)));
}

MediaTime FfmpegAudioFile::position() const {
  // Before the first frame the source rate is unknown; the recognizer's rate keeps the value
  // nonzero while the count is still 0.
  return {codec_->samples, codec_->rate > 0 ? codec_->rate : kRecognizerSampleRate};
}

// Converts the frame in codec_->frame (or, with `flush`, what the resampler still holds).
common::Result<void> FfmpegAudioFile::convert(std::vector<std::int16_t>& out, bool flush) {
  Codec& c = *codec_;
  const FfmpegFunctions& ff = c.ff;
  const AVFrame* f = c.frame;
  if (!flush) {
    AVChannelLayout layout{};
    // Some decoders give only a channel count. The default layout for that count is used, or for
    // the decoder's count if the frame has none.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels == 0) {
      ff.av_channel_layout_default(&layout, f->ch_layout.nb_channels > 0
                                                ? f->ch_layout.nb_channels
                                                : c.decoder->ch_layout.nb_channels);
    } else if (int r = ff.av_channel_layout_copy(&layout, &f->ch_layout); r < 0) {
      return AvError(ff, r);
    }
    const bool matching = c.copyMatching && f->sample_rate == kRecognizerSampleRate &&
                          layout.nb_channels == 1 &&
                          (f->format == AV_SAMPLE_FMT_S16 || f->format == AV_SAMPLE_FMT_S16P);
    if (matching) {
      ff.av_channel_layout_uninit(&layout);
      if (c.resampler != nullptr) {
        // What the resampler still holds comes before this frame.
        if (auto flushed = convert(out, /*flush=*/true); !flushed) return flushed;
        ff.swr_free(&c.resampler);
        ff.av_channel_layout_uninit(&c.inLayout);
        c.inFormat = -1;
        c.inRate = 0;
      }
      if (c.rate == 0) c.rate = f->sample_rate;
      // A later frame at another rate is counted in units of the first one: with `rate` 44100, a
      // frame of 1024 samples at 48000 adds 941.
      c.samples += c.rate == f->sample_rate ? f->nb_samples
                                            : ff.av_rescale(f->nb_samples, c.rate, f->sample_rate);
      // With a single channel, packed and planar s16 look the same in memory: all samples lie in
      // the first plane.
      const auto* first = reinterpret_cast<const std::int16_t*>(f->extended_data[0]);
      out.insert(out.end(), first, first + f->nb_samples);
      return {};
    }
    const bool same = c.resampler != nullptr && c.inFormat == f->format &&
                      c.inRate == f->sample_rate &&
                      ff.av_channel_layout_compare(&c.inLayout, &layout) == 0;
    if (!same) {
      if (c.resampler != nullptr) {
        // The old resampler's remaining samples must come out before it is freed. The nested call
        // goes no deeper, since a flush skips this whole block.
        if (auto flushed = convert(out, /*flush=*/true); !flushed) {
          ff.av_channel_layout_uninit(&layout);
          return flushed;
        }
        ff.swr_free(&c.resampler);
      }
      ff.av_channel_layout_uninit(&c.inLayout);
      // The plain assignment hands over whatever memory the layout holds, so `layout` must not be
      // uninitialized after this point.
      c.inLayout = layout;
      c.inFormat = f->format;
      c.inRate = f->sample_rate;
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      int r = ff.swr_alloc_set_opts2(&c.resampler, &mono, AV_SAMPLE_FMT_S16, kRecognizerSampleRate,
                                     &c.inLayout, static_cast<AVSampleFormat>(c.inFormat), c.inRate,
                                     0, nullptr);
      if (r >= 0) r = ff.swr_init(c.resampler);
      if (r < 0) return AvError(ff, r);
    } else {
      ff.av_channel_layout_uninit(&layout);
    }
    if (c.rate == 0) c.rate = f->sample_rate;
    c.samples += c.rate == f->sample_rate ? f->nb_samples
                                          : ff.av_rescale(f->nb_samples, c.rate, f->sample_rate);
  }
  // A flush arrives here without a resampler when the frames so far were copied directly or none
  // were decoded.
  if (c.resampler == nullptr) return {};
  const int inSamples = flush ? 0 : f->nb_samples;
  // An upper bound that includes samples still buffered. The vector grows by it first and is cut
  // back to the count really written: 100 samples before, room for 400 and 372 written leave 472.
  const int room = ff.swr_get_out_samples(c.resampler, inSamples);
  if (room <= 0) return {};
  const auto before = out.size();
  out.resize(before + static_cast<std::size_t>(room));
  auto* target = reinterpret_cast<std::uint8_t*>(out.data() + before);
  // Null input with a count of zero makes the resampler give up what it holds.
  const int n = ff.swr_convert(c.resampler, &target, room,
                               flush ? nullptr : const_cast<const std::uint8_t**>(f->extended_data),
                               inSamples);
  if (n < 0) {
    out.resize(before);
    return AvError(ff, n);
  }
  out.resize(before + static_cast<std::size_t>(n));
  return {};
}

common::Result<bool> FfmpegAudioFile::read(std::vector<std::int16_t>& out) {
  Codec& c = *codec_;
  const FfmpegFunctions& ff = c.ff;
  // Once the end or a drained decoder was seen, further calls append nothing and flush nothing
  // twice.
  if (c.finished) return false;
  while (true) {
    int r = ff.avcodec_receive_frame(c.decoder, c.frame);
    // One decoded frame ends the call, even if the resampler held back its samples and `out` did
    // not grow; true means only that the caller should read on.
    if (r == 0) {
      auto converted = convert(out, /*flush=*/false);
      ff.av_frame_unref(c.frame);
      if (!converted) return converted.error();
      return true;
    }
    if (r == AVERROR_EOF) {
      c.finished = true;
      if (auto flushed = convert(out, /*flush=*/true); !flushed) return flushed.error();
      return false;
    }
    if (r != AVERROR(EAGAIN)) return AvError(ff, r);
    if (c.draining) {
      // A decoder that wants input after the end was signalled has nothing more to give.
      c.finished = true;
      if (auto flushed = convert(out, /*flush=*/true); !flushed) return flushed.error();
      return false;
    }

    // The decoder wants more input.
    r = ff.av_read_frame(c.format, c.packet);
    if (r == AVERROR_EOF) {
      c.draining = true;
      // A null packet tells the decoder that the input has ended, after which it hands out its
      // delayed frames. AVERROR_EOF here means that it was already told.
      if ((r = ff.avcodec_send_packet(c.decoder, nullptr)) < 0 && r != AVERROR_EOF) {
        return AvError(ff, r);
      }
      continue;
    }
    if (r < 0) return AvError(ff, r);
    if (c.packet->stream_index == c.stream) {
      r = ff.avcodec_send_packet(c.decoder, c.packet);
      // A damaged packet is skipped, as players do; the rest of the file still counts.
      if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
        ff.av_packet_unref(c.packet);
        return AvError(ff, r);
      }
    }
    // The packet is reused, so its data is released on each round, whether or not it belonged to
    // the chosen stream.
    ff.av_packet_unref(c.packet);
  }
}

}  // namespace speech::platform
