// The Linux speech-service layer on real recorded speech: audio decoding and conversion,
// utterance segmentation into final results with time ranges, tentative results, and the
// end of the results sequence.
#include "q7-apple-speech/platform/pocketsphinx_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "q7-apple-speech/audio_fixture_test.h"
#include "q7-apple-speech/engine.h"
#include "q7-apple-speech/platform/audio_file.h"

namespace speech::platform {
namespace {

namespace fs = std::filesystem;

// About 2.79 s. Expected lengths, positions and time ranges below derive from this count, so
// another clip needs another number here.
constexpr std::int64_t kGoForwardSamples = 44580;  // goforward.raw: 16 kHz, 16 bit

class LayerTest : public testing::AudioFixture {
 protected:
  // Relies on read() adding to the vector and yielding false at the end. A read error is recorded
  // as a test failure and also ends the loop, so the caller gets the samples that came before it.
  static std::vector<std::int16_t> ReadAll(FfmpegAudioFile& file) {
    std::vector<std::int16_t> samples;
    while (true) {
      auto more = file.read(samples);
      EXPECT_TRUE(more) << more.error().text();
      if (!more || !*more) return samples;
    }
  }

  // Root mean square, so {3, -4} gives sqrt(25 / 2), about 3.54. An empty vector gives NaN, which
  // no EXPECT_NEAR accepts, so a file that yields nothing cannot pass a level check.
  static double Rms(const std::vector<std::int16_t>& s) {
    double sum = 0;
    for (auto v : s) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(s.size()));
  }
};

TEST_F(LayerTest, AudioAtTheRecognizersRateIsPassedThroughUnchanged) {
  auto file = FfmpegAudioFile::open(goForward());
  ASSERT_TRUE(file) << file.error().text();
  const auto samples = ReadAll(**file);
  const auto raw = testing::Process::Slurp(kTestData / "goforward.raw");
  // Two bytes per sample, 89160 in all. This has to be fatal: memcmp below reads raw.size() bytes
  // from both buffers.
  ASSERT_EQ(samples.size() * 2, raw.size());
  EXPECT_EQ(std::memcmp(samples.data(), raw.data(), raw.size()), 0);
  EXPECT_EQ((*file)->position(), (MediaTime{kGoForwardSamples, 16000}));
}

TEST_F(LayerTest, OtherRatesAndChannelsAreConvertedKeepingLength) {
  auto reference = FfmpegAudioFile::open(goForward());
  ASSERT_TRUE(reference);
  const double referenceLevel = Rms(ReadAll(**reference));

  // sox copies the channel into both at full level (FFmpeg's own upmix would lower it by 3 dB).
  const auto stereo = scratch_ / "stereo.flac";
  make({"sox", goForward().string(), "-r", "44100", "-c", "2", stereo.string()});
  auto file = FfmpegAudioFile::open(stereo);
  ASSERT_TRUE(file) << file.error().text();
  const auto samples = ReadAll(**file);
  // Taken after the whole file is read, so it marks the end of the audio.
  const auto position = (*file)->position();
  EXPECT_EQ(position.timescale, 44100);
  // The position counts in the file's own rate while the samples come out at 16 kHz: 44580 * 44100
  // / 16000 is 122873.6, and rounding may move it by two.
  EXPECT_NEAR(static_cast<double>(position.value), kGoForwardSamples * 44100.0 / 16000, 2);
  // The resampler may gain or lose a little at the edges; 32 samples are 2 ms.
  EXPECT_NEAR(static_cast<double>(samples.size()), kGoForwardSamples, 32);
  // Folding two equal channels into one keeps the level.
  EXPECT_NEAR(Rms(samples), referenceLevel, referenceLevel * 0.1);
}

// Samples already in the recognizer's format are copied; whatever the source, the result must be
// what the resampler alone makes of it.
TEST_F(LayerTest, CopiedSamplesEqualThoseThroughTheResampler) {
  struct Case {
    const char* name;
    std::vector<std::string> soxOptions;
  };
  // The cases mix the recognizer's own layout with other sample widths, channel counts and rates,
  // so the comparison covers audio that must be converted as well.
  const Case cases[] = {
      {"16k-mono.wav", {}},
      {"16k-mono.flac", {}},
      {"16k-mono-24bit.wav", {"-b", "24"}},
      {"16k-mono-float.wav", {"-e", "floating-point", "-b", "32"}},
      {"16k-stereo.wav", {"-c", "2"}},
      {"8k-mono.wav", {"-r", "8000"}},
      {"44k-stereo.wav", {"-r", "44100", "-c", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = scratch_ / c.name;
    // sox applies options to the file name that follows them, so these go after the input and
    // before the output to shape the converted file.
    std::vector<std::string> command{"sox", goForward().string()};
    command.insert(command.end(), c.soxOptions.begin(), c.soxOptions.end());
    command.push_back(path.string());
    make(command);
    auto copied = FfmpegAudioFile::open(path);
    // A second, independent reader of the same file, with the copying shortcut turned off.
    auto resampled = FfmpegAudioFile::open(path, /*copyMatchingSamples=*/false);
    ASSERT_TRUE(copied) << copied.error().text();
    ASSERT_TRUE(resampled) << resampled.error().text();
    const auto fast = ReadAll(**copied);
    const auto general = ReadAll(**resampled);
    // Two empty vectors would compare equal, so a reader that delivers nothing has to be caught
    // here.
    EXPECT_FALSE(fast.empty());
    EXPECT_EQ(fast, general);
    EXPECT_EQ((*copied)->position(), (*resampled)->position());
  }
}

// What a reader got before its sequence ended. A failure sets `error` and keeps the results that
// preceded it.
struct Collected {
  std::vector<TranscriptionResult> results;
  std::optional<common::Error> error;
};

// Passes an empty stop token, so nothing can interrupt the wait: it returns only when the sequence
// ends or fails. Whoever runs this on a thread must make sure that one of the two happens before
// joining.
Collected Drain(ResultSequence& sequence) {
  Collected c;
  while (true) {
    auto next = sequence.next({});
    if (!next) {
      c.error = next.error();
      return c;
    }
    if (!*next) return c;
    c.results.push_back(**next);
  }
}

// Runs one transcriber over `path` as the engine does, reading results on a second thread.
Collected Analyze(PocketsphinxSpeechService& service, const fs::path& path,
                  const TranscriberConfiguration& configuration,
                  std::optional<MediaTime>* lastSample = nullptr) {
  auto file = service.openAudioFile(Url::fileURLWithPath(path.string()));
  EXPECT_TRUE(file) << file.error().text();
  // EXPECT_TRUE does not leave the function, so this return keeps the null file from being used,
  // and it comes before there is a thread to join.
  if (!file) return {};
  auto transcriber = service.makeTranscriber(Locale("en-US"), configuration);
  auto analyzer = service.makeAnalyzer({transcriber}, {});
  Collected collected;
  // Started before the analysis, so results are taken while audio is still being fed.
  std::thread reader([&] { collected = Drain(transcriber->results()); });
  auto end = analyzer->analyzeSequence(**file);
  EXPECT_TRUE(end) << end.error().text();
  // Two checks: the call succeeded, and there was audio at all. In both other cases there is no
  // time to finalize through, so cancelling ends the sequence instead; without that the reader
  // would block and join() would hang.
  if (end && *end) {
    EXPECT_TRUE(analyzer->finalizeAndFinish(**end));
  } else {
    analyzer->cancelAndFinishNow();
  }
  // The reader writes `collected` without a lock, so it may be looked at only after this.
  reader.join();
  // Copies the optional itself, so a file without audio leaves the caller with no value.
  if (lastSample != nullptr && end) *lastSample = *end;
  return collected;
}

PocketsphinxSpeechService PackagedModel() {
  return PocketsphinxSpeechService({Q7_SPEECH_MODEL_ROOT, {}, std::nullopt});
}

TEST_F(LayerTest, EachUtteranceIsOneFinalResultWithItsTimeRange) {
  const auto three = goForwardThrice();
  auto service = PackagedModel();
  std::optional<MediaTime> lastSample;
  const auto collected =
      Analyze(service, three, service.timeIndexedTranscriptionWithAlternatives(), &lastSample);
  ASSERT_FALSE(collected.error);

  // 68580 samples, so the copies start at 0, 68580 and 137160.
  const std::int64_t stride = kGoForwardSamples + 24000;  // the clip and 1.5 s of silence
  ASSERT_TRUE(lastSample);
  // The trailing silence counts too: 3 * 68580 = 205740, although the last utterance ends earlier.
  EXPECT_EQ(*lastSample, (MediaTime{3 * stride, 16000}));
  // Pointers into collected.results, which is const and outlives them.
  std::vector<const TranscriptionResult*> finals;
  std::size_t partials = 0;
  for (const auto& r : collected.results) {
    ASSERT_TRUE(r.range);
    // Empty even though the settings used here are the ones that include alternatives.
    EXPECT_TRUE(r.alternatives.empty());
    if (r.isFinal) {
      finals.push_back(&r);
    } else {
      ++partials;
      EXPECT_FALSE(r.text.empty());
    }
  }
  EXPECT_GT(partials, 0u);
  ASSERT_EQ(finals.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(finals[i]->text, "go forward ten meters");
    const auto& range = *finals[i]->range;
    EXPECT_EQ(range.start.timescale, 16000);
    // Each utterance lies within its own copy of the clip.
    EXPECT_GE(range.start.value, static_cast<std::int64_t>(i) * stride);
    // For the second utterance the range must lie between 68580 and 113160, so positions that
    // restarted at zero with each utterance would fail.
    EXPECT_LE(range.start.value + range.duration.value,
              static_cast<std::int64_t>(i) * stride + kGoForwardSamples);
    // More than one second; a tiny or empty range would also satisfy the bounds above.
    EXPECT_GT(range.duration.value, 16000);
  }
}

TEST_F(LayerTest, OptionsLeftOutLeaveTentativeResultsAndRangesOut) {
  auto service = PackagedModel();
  const auto collected = Analyze(service, goForward(), TranscriberConfiguration{});
  ASSERT_FALSE(collected.error);
  // A default configuration has no option set, so the single final result is all that may arrive,
  // with no tentative ones before it.
  ASSERT_EQ(collected.results.size(), 1u);
  EXPECT_TRUE(collected.results[0].isFinal);
  EXPECT_EQ(collected.results[0].text, "go forward ten meters");
  EXPECT_FALSE(collected.results[0].range);
}

TEST_F(LayerTest, CancellingEndsTheResultsAndStopsTheirReader) {
  auto service = PackagedModel();
  auto transcriber = service.makeTranscriber(Locale("en-US"), {});
  auto analyzer = service.makeAnalyzer({transcriber}, {});

  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  // No audio is being analysed, so only the stop request can end this wait. It may come before or
  // during the call, and both must give the cancelled error.
  auto stopped = transcriber->results().next(stop.get_token());
  // Joined before the assertions, because a fatal one returns from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(common::IsCanceled(stopped.error()));

  analyzer->cancelAndFinishNow();
  auto ended = transcriber->results().next({});
  // The end of the sequence is a success without a value, unlike the cancelled read above, which
  // is an error.
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  auto file = service.openAudioFile(Url::fileURLWithPath(goForward().string()));
  ASSERT_TRUE(file);
  // A cancelled analyzer refuses further audio, even from a file that opens properly.
  EXPECT_FALSE(analyzer->analyzeSequence(**file));
}

// The engine on this layer: a file error wins over a model error, even over a model the decoder
// would take for fatal (which ends the process, so only the program tests load one).
TEST_F(LayerTest, TranscriptionReportsFileErrorsBeforeModelErrors) {
  const auto notAudio = scratch_ / "notes.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // case opens it.
  std::ofstream(notAudio) << "not audio at all\n";
  const auto emptyRoot = scratch_ / "models";
  fs::create_directories(emptyRoot);
  // Files that the decoder cannot read at all: a fatal error for it.
  const auto damagedRoot = scratch_ / "damaged";
  testing::WriteFakeEnUsModel(damagedRoot / "en-us");
  // An empty `error` marks a case that must succeed; otherwise the message must match exactly.
  // Cases with two faults, such as a missing file and an unknown locale, fix which of them is
  // reported.
  const struct {
    const char* name;
    fs::path modelRoot;
    const char* locale;
    fs::path file;
    std::string transcript, error;
  } cases[] = {
      {"served", Q7_SPEECH_MODEL_ROOT, "en-US", goForward(), "go forward ten meters", ""},
      {"missing file", Q7_SPEECH_MODEL_ROOT, "en-US", scratch_ / "none.wav", "",
       "No such file or directory"},
      {"missing file, unknown locale", Q7_SPEECH_MODEL_ROOT, "fr-FR", scratch_ / "none.wav", "",
       "No such file or directory"},
      {"not audio, model not installed", emptyRoot, "en-US", notAudio, "",
       "Invalid data found when processing input"},
      {"unknown locale", Q7_SPEECH_MODEL_ROOT, "fr-FR", goForward(), "",
       "Speech recognition is not supported for fr-FR."},
      {"model not installed", emptyRoot, "en-US", goForward(), "",
       "The speech model for en-US is not installed."},
      {"missing file, damaged model", damagedRoot, "en-US", scratch_ / "none.wav", "",
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the model root is given at construction.
    PocketsphinxSpeechService service({c.modelRoot, {}, std::nullopt});
    auto transcript =
        AppleSpeechEngine::transcribe(service, c.locale, Url::fileURLWithPath(c.file.string()));
    if (c.error.empty()) {
      ASSERT_TRUE(transcript) << transcript.error().text();
      EXPECT_EQ(*transcript, c.transcript);
    } else {
      ASSERT_FALSE(transcript);
      EXPECT_EQ(transcript.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace speech::platform
