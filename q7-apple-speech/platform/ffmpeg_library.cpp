#include "q7-apple-speech/platform/ffmpeg_library.h"

#include <dlfcn.h>

#include <string>

namespace speech::platform {
namespace {

constexpr std::string_view kCannotLoad = "The audio decoder could not be loaded: ";

common::Error LoaderError() {
  const char* text = ::dlerror();
  return common::Error(std::string(kCannotLoad) + (text != nullptr ? text : "unknown error"));
}

// The libraries of one table. They are never closed, not even for a table that fails: they and
// the libraries they pull in are not made to be unloaded, and what their constructors allocated
// would be left behind.
struct Handles {
  void* avutil = nullptr;
  void* swresample = nullptr;
  void* avcodec = nullptr;
  void* avformat = nullptr;
};

}  // namespace

common::Result<FfmpegFunctions> LoadFfmpeg(const FfmpegLibraryNames& names) {
  Handles handles;
  for (auto [handle, soname] : {std::pair{&handles.avutil, names.avutil},
                                {&handles.swresample, names.swresample},
                                {&handles.avcodec, names.avcodec},
                                {&handles.avformat, names.avformat}}) {
    // Local: nothing else in the process should bind to these by accident. Lazy, as a linked
    // library would be: binding every function of every library they pull in up front costs
    // milliseconds, and the functions used are resolved below anyway.
    *handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (*handle == nullptr) return LoaderError();
  }
  FfmpegFunctions f;
#define Q7_FFMPEG_RESOLVE(library, name)                                        \
  ::dlerror();                                                                  \
  f.name = reinterpret_cast<decltype(f.name)>(::dlsym(handles.library, #name)); \
  if (f.name == nullptr) return LoaderError();
  Q7_FFMPEG_FUNCTIONS(Q7_FFMPEG_RESOLVE)
#undef Q7_FFMPEG_RESOLVE
  f.av_log_set_level(AV_LOG_QUIET);
  return f;
}

common::Result<const FfmpegFunctions*> Ffmpeg() {
  // A function-local static: loaded once, whichever thread comes first.
  static const common::Result<FfmpegFunctions> loaded = LoadFfmpeg(kFfmpegLibraries);
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace speech::platform
