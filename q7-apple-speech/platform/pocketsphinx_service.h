// The speech-service layer on Linux: recognition with pocketsphinx (continuous recognition cut
// into utterances at pauses; each finished utterance is a final result, the growing hypothesis
// of the one in progress a non-final result; segment times give the time ranges), audio files
// through FFmpeg, and recognition assets as model folders kept by a ModelStore.
//
// The recognizer offers no alternative transcriptions; asking for them changes nothing.
// The service itself holds only the store and the decoders of finished analyzers (freed with
// the service) and may be shared; see speech_service.h for the objects it makes.
#pragma once

#include <memory>

#include "q7-apple-speech/platform/model_store.h"
#include "q7-apple-speech/speech_service.h"

namespace speech::platform {

class PocketsphinxSpeechService final : public SpeechService {
 public:
  explicit PocketsphinxSpeechService(ModelSettings settings);
  ~PocketsphinxSpeechService() override;

  bool isAvailable() override;
  std::vector<Locale> supportedLocales() override;
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
  TranscriberConfiguration timeIndexedTranscriptionWithAlternatives() override;
  std::shared_ptr<SpeechTranscriber> makeTranscriber(
      const Locale& locale, const TranscriberConfiguration& configuration) override;
  AssetStatus status(const SpeechModules& modules) override;
  common::Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const SpeechModules& modules) override;
  common::Result<std::unique_ptr<AudioFile>> openAudioFile(const Url& url) override;
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechModules& modules,
                                               const SpeechAnalyzerOptions& options) override;
  std::string localizedDescription(const common::Error& error) override;

  class RetiredDecoders;

 private:
  std::shared_ptr<const ModelStore> store_;
  std::shared_ptr<RetiredDecoders> retired_;
};

}  // namespace speech::platform
