// The built program started as the host starts it, on real recorded speech converted at test
// time into the formats a user may hand it, and on files that are not audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "q7-apple-speech/audio_fixture_test.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using testing::Process;
using testing::ProcessResult;

const std::string kGoForward = "go forward ten meters";

class ProgramTest : public testing::AudioFixture {
 protected:
  ProcessResult speech(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{Q7_APPLE_SPEECH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The caller's own model settings never leak in (an empty value unsets).
    std::map<std::string, std::string> settings{
        {"Q7_SPEECH_MODEL_ROOT", ""}, {"Q7_SPEECH_MODEL_PATH", ""}, {"Q7_SPEECH_ASSET_SOURCE", ""}};
    for (const auto& [k, v] : env) settings[k] = v;
    return testing::Run(argv, settings, scratch_.path());
  }

  static std::string Value(const std::string& text) { return "{\"value\":\"" + text + "\"}"; }
};

struct Format {
  const char* name;
  const char* file;
  std::vector<std::string> ffmpegOptions;
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class FormatTest : public ProgramTest, public ::testing::WithParamInterface<Format> {};

// The same clip in every container and encoding gives the same transcript.
TEST_P(FormatTest, SameTranscriptInEveryFormat) {
  const Format& format = GetParam();
  const auto source = goForward();
  const auto converted = scratch_ / format.file;
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel",    "error",
                                "-y",     "-i",       source.string()};
  argv.insert(argv.end(), format.ffmpegOptions.begin(), format.ffmpegOptions.end());
  argv.push_back(converted.string());
  make(argv);

  const auto r = speech({"transcribe", "en-US", converted.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Value(kGoForward));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(
        Format{"wav16kMono", "clip.wav", {"-c:a", "pcm_s16le"}},
        Format{"flac44kStereo", "clip.flac", {"-ar", "44100", "-ac", "2"}},
        Format{"ogg48kStereo", "clip.ogg", {"-ar", "48000", "-ac", "2", "-c:a", "libvorbis"}},
        Format{"m4aAac", "clip.m4a", {"-c:a", "aac"}},
        Format{"wavFloat", "clip.wav", {"-ar", "22050", "-c:a", "pcm_f32le"}},
        Format{"mp3", "clip.mp3", {"-ar", "44100", "-c:a", "libmp3lame"}},
        Format{"aiff", "clip.aiff", {}}, Format{"caf", "clip.caf", {"-ac", "2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Utterances apart by pauses come back as as many results, joined by single blanks.
TEST_F(ProgramTest, UtterancesSeparatedBySilenceAreJoinedByOneBlank) {
  const auto r = speech({"transcribe", "en-US", goForwardThrice().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Value(kGoForward + " " + kGoForward + " " + kGoForward));
}

struct Quiet {
  const char* name;
  std::vector<std::string> soxEffects;  // after "sox -n -r 16000 -b 16 -c 1 FILE"
};

void PrintTo(const Quiet& q, std::ostream* os) { *os << q.name; }

class QuietTest : public ProgramTest, public ::testing::WithParamInterface<Quiet> {};

// Audio without speech is no failure: the transcript is empty.
TEST_P(QuietTest, NoSpeechGivesTheEmptyTranscript) {
  const auto file = scratch_ / "quiet.wav";
  std::vector<std::string> argv{"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", file.string()};
  argv.insert(argv.end(), GetParam().soxEffects.begin(), GetParam().soxEffects.end());
  make(argv);
  const auto r = speech({"transcribe", "en-US", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Value(""));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Quiet, QuietTest,
                         ::testing::Values(Quiet{"silence", {"trim", "0", "3"}},
                                           Quiet{"veryShort", {"synth", "0.01", "sine", "440"}},
                                           Quiet{"noSamples", {"trim", "0", "0"}},
                                           Quiet{"pureTone",
                                                 {"synth", "3", "sine", "1000", "vol", "0.5"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The LibriVox utterances against their reference transcription: recognition is good enough
// (the generic model measures about 37 % word errors here), and a broken audio path (wrong
// rate, channels or gain) would show at once.
TEST_F(ProgramTest, LibriVoxWordErrorRateStaysWithinBound) {
  const auto references = testing::ReadTranscription(kTestData / "librivox" / "transcription");
  ASSERT_EQ(references.size(), 5u);

  std::vector<std::unique_ptr<Process>> running;
  for (const auto& reference : references) {
    running.push_back(std::make_unique<Process>(
        std::vector<std::string>{Q7_APPLE_SPEECH, "transcribe", "en-US",
                                 (kTestData / "librivox" / (reference.id + ".wav")).string()},
        std::map<std::string, std::string>{}, scratch_.path()));
  }
  std::size_t errors = 0, total = 0;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const auto r = running[i]->wait();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto hypothesis = testing::Words(nlohmann::json::parse(r.out).at("value"));
    EXPECT_FALSE(hypothesis.empty()) << references[i].id;
    errors += testing::WordErrors(references[i].words, hypothesis);
    total += references[i].words.size();
  }
  const double wer = static_cast<double>(errors) / static_cast<double>(total);
  RecordProperty("word_error_rate", std::to_string(wer));
  EXPECT_LE(wer, 0.45) << errors << " errors in " << total << " words";
}

TEST_F(ProgramTest, FilesThatAreNotAudioFailWithTheDecodersDescription) {
  std::ofstream(scratch_ / "notes.txt") << "these are not the samples you are looking for\n";
  make({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=red:s=16x16",
        "-frames:v", "1", (scratch_ / "picture.png").string()});
  const struct {
    fs::path path;
    const char* err;
  } cases[] = {
      {scratch_ / "missing.wav", "No such file or directory\n"},
      {scratch_.path(), "Is a directory\n"},
      {scratch_ / "notes.txt", "Invalid data found when processing input\n"},
      {scratch_ / "picture.png", "Stream not found\n"},
  };
  for (const auto& c : cases) {
    const auto r = speech({"transcribe", "en-US", c.path.string()});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
  }
}

TEST_F(ProgramTest, RelativePathIsReadFromTheWorkingDirectory) {
  goForward();
  const auto r =
      testing::Run({"sh", "-c", "cd \"$1\" && exec \"$2\" transcribe en-US goforward.wav", "sh",
                    scratch_.path().string(), Q7_APPLE_SPEECH},
                   {}, scratch_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Value(kGoForward));
}

// A result the host cannot receive is a failure, not a success.
TEST_F(ProgramTest, UnwritableOutputFails) {
  const auto r = testing::Run(
      {"sh", "-c", "exec \"$1\" available >/dev/full", "sh", Q7_APPLE_SPEECH}, {}, scratch_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not write the result: No space left on device\n");
}

TEST_F(ProgramTest, UsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"available", "now"},
                                                                {"prepare"},
                                                                {"transcribe", "en-US"},
                                                                {"Transcribe", "en-US", "x"}}) {
    const auto r = speech(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "Unknown command.\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProgramTest, LocalesAndPreparationWithThePackagedModel) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"available"}, 0, Value("en-US"), ""},
      {{"prepare", "en"}, 0, Value("en-US"), ""},
      {{"prepare", "en_us"}, 0, Value("en-US"), ""},
      {{"prepare", "en-GB"}, 2, "", "Locale not supported: en-GB\n"},
      {{"prepare", "fr_FR"}, 2, "", "Locale not supported: fr_FR\n"},
      {{"transcribe", "fr-FR", goForward().string()},
       1,
       "",
       "Speech recognition is not supported for fr-FR.\n"},
  };
  for (const auto& c : cases) {
    const auto r = speech(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ProgramTest, NoModelRootMeansUnavailable) {
  const std::map<std::string, std::string> env{
      {"Q7_SPEECH_MODEL_ROOT", (scratch_ / "none").string()}};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"available"}, {"prepare", "en-US"}, {"transcribe", "en-US", goForward().string()}}) {
    const auto r = speech(args, env);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(r.err, "Speech transcription is not available.\n");
    EXPECT_EQ(r.out, "");
  }
}

// With an empty model root the locale is known but its model missing: preparing it needs an
// asset source, installs from it once, and afterwards needs nothing more.
TEST_F(ProgramTest, PrepareInstallsFromTheAssetSourceOnce) {
  const auto root = scratch_ / "models";
  const auto source = scratch_ / "source";
  fs::create_directories(root);
  testing::WriteFakeEnUsModel(source / "en-us");
  const std::map<std::string, std::string> noSource{{"Q7_SPEECH_MODEL_ROOT", root.string()},
                                                    {"Q7_SPEECH_ASSET_SOURCE", ""}};

  auto r = speech({"prepare", "en-US"}, noSource);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "The speech model for en-US is not installed and no asset source is configured (set "
            "Q7_SPEECH_ASSET_SOURCE to a folder or archive holding it).\n");
  EXPECT_EQ(r.out, "");
  r = speech({"transcribe", "en-US", goForward().string()}, noSource);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The speech model for en-US is not installed.\n");

  auto withSource = noSource;
  withSource["Q7_SPEECH_ASSET_SOURCE"] = source.string();
  r = speech({"prepare", "en"}, withSource);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Value("en-US"));
  EXPECT_TRUE(fs::exists(root / "en-us" / "en-us" / "mdef"));

  fs::remove_all(source);  // installed means nothing is fetched again
  r = speech({"prepare", "en-US"}, withSource);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Value("en-US"));
}

// FFmpeg is loaded only by a run that opens an audio file, whether or not the file is there: the
// dynamic loader's own trace of the files it maps shows which runs pay for it.
TEST_F(ProgramTest, OnlyTranscriptionLoadsFfmpeg) {
  const struct {
    std::vector<std::string> args;
    int status;
    bool loadsFfmpeg;
  } cases[] = {
      {{"available"}, 0, false},
      {{"prepare", "en-US"}, 0, false},
      {{"prepare", "fr-FR"}, 2, false},
      {{"transcribe", "en-US", (scratch_ / "none.wav").string()}, 1, true},
      {{"transcribe", "en-US", goForward().string()}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = speech(c.args, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const char* library :
         {"libavutil.so.", "libswresample.so.", "libavcodec.so.", "libavformat.so."}) {
      EXPECT_EQ(r.err.find(std::string("file=") + library) != std::string::npos, c.loadsFfmpeg)
          << library;
    }
  }
}

// A model the decoder cannot read makes it give up on the whole process; its error is still the
// one line of the run, and an audio file that cannot be opened is reported in its place.
TEST_F(ProgramTest, DamagedModelGivesOneErrorLineAfterTheFilesOwn) {
  const auto root = scratch_ / "damaged";
  testing::WriteFakeEnUsModel(root / "en-us");
  const std::map<std::string, std::string> env{{"Q7_SPEECH_MODEL_ROOT", root.string()}};

  auto r = speech({"transcribe", "en-US", (scratch_ / "none.wav").string()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No such file or directory\n");
  EXPECT_EQ(r.out, "");

  r = speech({"transcribe", "en-US", goForward().string()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Speech recognition failed: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace speech
