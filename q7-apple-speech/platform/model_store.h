// Where the recognizer's language models live and how they get there.
//
// A locale's model is "installed" when its files are complete under one of the model roots
// (searched in order: the extra roots, then the default root), "supported" when the store knows
// the locale but its files are missing (or "downloading" while an installation into the install
// root is under way), and "unsupported" when the store does not know the locale. Installing
// copies the locale's model folder from the configured asset source, a folder laid out like a
// model root or an archive holding such folders, into the install root: the first extra root,
// or the default root when there is none. Installation writes into a fresh folder beside the
// target and renames it into place, so a reader never sees a half-copied model and two
// installers racing each other both succeed.
//
// Settings, read from the environment:
//   Q7_SPEECH_MODEL_ROOT    replaces the default model root (the pocketsphinx model folder)
//   Q7_SPEECH_MODEL_PATH    extra model roots, separated by ':'
//   Q7_SPEECH_ASSET_SOURCE  folder or archive (tar, tar.gz, zip, ...) to install models from
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"
#include "q7-apple-speech/locale.h"
#include "q7-apple-speech/platform/recognizer.h"
#include "q7-apple-speech/speech_service.h"

namespace speech::platform {

struct ModelSettings {
  std::filesystem::path defaultRoot;
  std::vector<std::filesystem::path> extraRoots;
  std::optional<std::filesystem::path> assetSource;

  // `defaultRoot` applies unless Q7_SPEECH_MODEL_ROOT is set.
  static ModelSettings fromEnvironment(std::filesystem::path defaultRoot);
};

class ModelStore {
 public:
  explicit ModelStore(ModelSettings settings) : settings_(std::move(settings)) {}

  // True when at least one model root exists.
  bool anyRootExists() const;
  // The locales the store knows, installed or not.
  std::vector<Locale> knownLocales() const;
  // The known locale that serves `locale`: the same language and, when `locale` names a
  // region, the same region.
  std::optional<Locale> equivalent(const Locale& locale) const;

  // REQUIRES for the next three: `locale` as returned by knownLocales() or equivalent().
  AssetStatus status(const Locale& locale) const;
  // The locale's files, when they are installed.
  std::optional<ModelFiles> installedFiles(const Locale& locale) const;
  // Copies the locale's model from the asset source into the install root.
  common::Result<void> install(const Locale& locale) const;

  bool hasAssetSource() const { return settings_.assetSource.has_value(); }
  const std::filesystem::path& installRoot() const;

 private:
  std::vector<std::filesystem::path> roots() const;

  ModelSettings settings_;
};

// The failure of an installation that has nowhere to install from.
common::Error noAssetSourceError(const Locale& locale);

}  // namespace speech::platform
