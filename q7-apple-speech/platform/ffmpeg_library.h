// FFmpeg, loaded on demand. The transcriber's libraries are opened with dlopen the first time an
// audio file is opened rather than by the dynamic loader at start: they and the many libraries
// they pull in cost tens of milliseconds to map, which every run paid before, including the
// commands that never read audio. The sonames are those of the versions whose headers this is
// compiled against, so a build and the packages it names agree.
//
// Ffmpeg() may be called from any thread; it loads once per process and the table it gives is
// immutable and stays valid until the process ends (the libraries are never closed).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/macros.h>
#include <libswresample/swresample.h>
}

#include "common/error.h"

namespace speech::platform {

// The functions used, each with the library that defines it.
#define Q7_FFMPEG_FUNCTIONS(X)              \
  X(avutil, av_channel_layout_compare)      \
  X(avutil, av_channel_layout_copy)         \
  X(avutil, av_channel_layout_default)      \
  X(avutil, av_channel_layout_uninit)       \
  X(avutil, av_dict_free)                   \
  X(avutil, av_dict_set)                    \
  X(avutil, av_frame_alloc)                 \
  X(avutil, av_frame_free)                  \
  X(avutil, av_frame_unref)                 \
  X(avutil, av_log_set_level)               \
  X(avutil, av_rescale)                     \
  X(avutil, av_strerror)                    \
  X(swresample, swr_alloc_set_opts2)        \
  X(swresample, swr_convert)                \
  X(swresample, swr_free)                   \
  X(swresample, swr_get_out_samples)        \
  X(swresample, swr_init)                   \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, av_packet_free)                \
  X(avcodec, av_packet_unref)               \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_free_context)          \
  X(avcodec, avcodec_open2)                 \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_send_packet)           \
  X(avformat, av_find_best_stream)          \
  X(avformat, av_read_frame)                \
  X(avformat, avformat_close_input)         \
  X(avformat, avformat_find_stream_info)    \
  X(avformat, avformat_open_input)

// One pointer per function, named as FFmpeg names it.
struct FfmpegFunctions {
#define Q7_FFMPEG_MEMBER(library, name) decltype(&::name) name = nullptr;
  Q7_FFMPEG_FUNCTIONS(Q7_FFMPEG_MEMBER)
#undef Q7_FFMPEG_MEMBER
};

// The sonames to open, in this order (each library needs the ones before it).
struct FfmpegLibraryNames {
  const char* avutil;
  const char* swresample;
  const char* avcodec;
  const char* avformat;
};

inline constexpr FfmpegLibraryNames kFfmpegLibraries = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

// Opens the named libraries and resolves every function, on every call. The error names what
// could not be loaded, in the dynamic loader's words. The libraries opened stay open, also when
// the table cannot be completed.
common::Result<FfmpegFunctions> LoadFfmpeg(const FfmpegLibraryNames& names);

// The process's table from kFfmpegLibraries, loaded by the first call; a failure is the same
// on every call.
common::Result<const FfmpegFunctions*> Ffmpeg();

}  // namespace speech::platform
