/*
 * Finds installed speech models on disk and installs missing ones. A built-in catalogue maps each
 * known locale to a folder and file names, and one completeness test decides whether such a folder
 * counts, both in lookups and while installing. Lookups walk the configured roots in order.
 * Installing fills a hidden partial folder from a source folder or archive, then renames it to its
 * final name. Nothing found on disk is cached, and the partial folder's name is what lets a status
 * query, even from another process, see an install under way.
 */
#include "q7-apple-speech/platform/model_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string_view>
#include <system_error>

namespace speech::platform {
namespace fs = std::filesystem;
namespace {

// The models this layer knows, with the file names of their parts inside the locale's folder.
struct CatalogueEntry {
  // Must be spelled exactly as Locale::identifier() writes it, because Find compares the two
  // texts.
  std::string_view identifier;
  // Names the folder under a model root, under a source folder, and at the top level of an
  // archive.
  std::string_view folder;
  std::string_view acousticModel;  // folder
  std::string_view languageModel;
  std::string_view dictionary;
};

constexpr CatalogueEntry kCatalogue[] = {
    {"en-US", "en-us", "en-us", "en-us.lm.bin", "cmudict-en-us.dict"},
};

// An acoustic model needs these, plus one of the mixture weight files.
constexpr std::array<std::string_view, 6> kAcousticFiles = {
    "mdef", "means", "variances", "transition_matrices", "noisedict", "feat.params"};
constexpr std::array<std::string_view, 2> kMixtureWeights = {"sendump", "mixture_weights"};

// Exact match only: "en" gives null here, and equivalent() is what leads from it to "en-US".
const CatalogueEntry* Find(const Locale& locale) {
  const auto id = locale.identifier();
  for (const auto& entry : kCatalogue) {
    if (entry.identifier == id) return &entry;
  }
  return nullptr;
}

bool IsFile(const fs::path& p) {
  // The error_code overload does not throw on a file system error; a path that cannot be examined
  // simply counts as no file.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

ModelFiles FilesIn(const fs::path& folder, const CatalogueEntry& entry) {
  return {folder / entry.acousticModel, folder / entry.languageModel, folder / entry.dictionary};
}

// Tests that the files are present, not what they contain. Lookups, source checks and the
// replacement of a broken folder all rely on this one answer.
bool Complete(const fs::path& folder, const CatalogueEntry& entry) {
  const auto files = FilesIn(folder, entry);
  if (!IsFile(files.languageModel) || !IsFile(files.dictionary)) return false;
  for (auto name : kAcousticFiles) {
    if (!IsFile(files.acousticModel / name)) return false;
  }
  return IsFile(files.acousticModel / kMixtureWeights[0]) ||
         IsFile(files.acousticModel / kMixtureWeights[1]);
}

// For en-US this gives ".en-us.partial-". Both install() and status() build the name here, so a
// change keeps them in step.
std::string PartialPrefix(const CatalogueEntry& entry) {
  return "." + std::string(entry.folder) + ".partial-";
}

std::string UniqueSuffix() {
  std::random_device random;
  // The process id keeps concurrent installers apart, and the random number keeps apart several
  // installs within one process.
  return std::to_string(::getpid()) + "-" + std::to_string(random());
}

common::Error FileError(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return common::Error(std::string(what) + " " + path.string() + ": " + ec.message());
}

// Splits an archive member name into its components; none when the name could leave the
// extraction folder (absolute, or with a ".." component).
std::optional<std::vector<std::string>> MemberComponents(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto cut = name.find('/');
    const auto part = name.substr(0, cut);
    if (part == "..") return std::nullopt;
    // Empty and "." parts are dropped, so "./en-us/mdef" and "en-us//mdef" both give the two
    // components "en-us" and "mdef".
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return parts;
}

// Writes the archive's current member to a new regular file.
common::Result<void> WriteMember(archive* in, const fs::path& target) {
  // O_EXCL insists on a new file: a second member with the same path makes the extraction fail
  // instead of overwriting the first.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FileError("Could not create", target, {errno, std::generic_category()});
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  common::Result<void> result;
  while (true) {
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      result = common::Error(std::string("Could not read the asset archive: ") +
                             archive_error_string(in));
      break;
    }
    // Sparse members skip ahead; the gap reads back as zeros.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      result = FileError("Could not write", target, {errno, std::generic_category()});
      break;
    }
    const char* p = static_cast<const char*>(block);
    // A write may take only part of the block, so the rest is offered again until nothing is left.
    while (size > 0) {
      const auto n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = FileError("Could not write", target, {errno, std::generic_category()});
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    // The break after a failed write leaves only the inner loop; this one ends the reading.
    if (!result) break;
  }
  // Closing can report a write error that was held back until now. It is recorded only if nothing
  // failed earlier, so the first error is the one returned.
  if (::close(fd) != 0 && result) {
    result = FileError("Could not write", target, {errno, std::generic_category()});
  }
  return result;
}

// Extracts the members under `folder/` of the archive into `target`. Only folders and regular
// files are made; links (hard links too, which carry no data) and devices are skipped.
common::Result<void> ExtractFolder(const fs::path& archivePath, std::string_view folder,
                                   const fs::path& target) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  // With all filters and formats enabled, libarchive recognizes the archive by its content,
  // whatever the file is called.
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return common::Error("Could not open the asset archive " + archivePath.string() + ": " +
                         archive_error_string(in.get()));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(in.get(), &entry);
    // Reaching the end counts as success even if no member matched; the caller checks the
    // extracted folder for completeness.
    if (r == ARCHIVE_EOF) return {};
    // A warning still leaves a usable header, so only worse results stop the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return common::Error("Could not read the asset archive " + archivePath.string() + ": " +
                           archive_error_string(in.get()));
    }
    const char* name = archive_entry_pathname(entry);
    auto parts = MemberComponents(name != nullptr ? name : "");
    if (!parts) {
      return common::Error("The asset archive " + archivePath.string() +
                           " has a member outside its folders: " + (name ? name : ""));
    }
    // The first component must be the locale's folder and is then left off: "en-us/en-us/mdef"
    // lands in `target` as "en-us/mdef", where the acoustic model is expected. Other members are
    // passed over, and the next header call skips their data.
    if (parts->size() < 2 || (*parts)[0] != folder) continue;
    fs::path path = target;
    for (std::size_t i = 1; i < parts->size(); ++i) path /= (*parts)[i];
    std::error_code ec;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(path, ec);
      if (ec) return FileError("Could not create", path, ec);
    } else if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      // An archive may list a file before its folder or leave the folder out, so the parents are
      // made here.
      fs::create_directories(path.parent_path(), ec);
      if (ec) return FileError("Could not create", path.parent_path(), ec);
      if (auto written = WriteMember(in.get(), path); !written) return written;
    }
  }
}

// Copies the locale's folder from the asset source into `target`.
common::Result<void> CopyFromSource(const fs::path& source, const CatalogueEntry& entry,
                                    const fs::path& target) {
  std::error_code ec;
  if (fs::is_directory(source, ec)) {
    const auto from = source / entry.folder;
    // A source folder can be checked before anything is copied; an archive only after it has been
    // extracted.
    if (!Complete(from, entry)) {
      return common::Error("The asset source " + source.string() + " has no complete model for " +
                           std::string(entry.identifier) + ".");
    }
    fs::copy(from, target, fs::copy_options::recursive, ec);
    if (ec) return FileError("Could not copy the model to", target, ec);
    return {};
  }
  if (!fs::exists(source, ec)) {
    return common::Error("The asset source " + source.string() + " does not exist.");
  }
  if (auto extracted = ExtractFolder(source, entry.folder, target); !extracted) return extracted;
  if (!Complete(target, entry)) {
    return common::Error("The asset source " + source.string() + " has no complete model for " +
                         std::string(entry.identifier) + ".");
  }
  return {};
}

}  // namespace

common::Error noAssetSourceError(const Locale& locale) {
  return common::Error("The speech model for " + locale.identifier() +
                       " is not installed and no asset source is configured "
                       "(set Q7_SPEECH_ASSET_SOURCE to a folder or archive holding it).");
}

ModelSettings ModelSettings::fromEnvironment(fs::path defaultRoot) {
  ModelSettings settings;
  settings.defaultRoot = std::move(defaultRoot);
  // An empty variable counts as unset and leaves the default root in place.
  if (const char* root = std::getenv("Q7_SPEECH_MODEL_ROOT"); root != nullptr && *root != 0) {
    settings.defaultRoot = root;
  }
  if (const char* list = std::getenv("Q7_SPEECH_MODEL_PATH")) {
    std::string_view rest(list);
    while (true) {
      const auto cut = rest.find(':');
      // Empty items are dropped, so "/a::/b" gives the two roots "/a" and "/b". Their order is
      // kept, as it decides the search order.
      if (const auto item = rest.substr(0, cut); !item.empty()) {
        settings.extraRoots.emplace_back(item);
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (const char* source = std::getenv("Q7_SPEECH_ASSET_SOURCE"); source && *source != 0) {
    settings.assetSource = source;
  }
  return settings;
}

std::vector<fs::path> ModelStore::roots() const {
  auto all = settings_.extraRoots;
  all.push_back(settings_.defaultRoot);
  return all;
}

// This is also the first root searched, so a model installed here is found ahead of copies in
// later roots.
const fs::path& ModelStore::installRoot() const {
  return settings_.extraRoots.empty() ? settings_.defaultRoot : settings_.extraRoots.front();
}

bool ModelStore::anyRootExists() const {
  for (const auto& root : roots()) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) return true;
  }
  return false;
}

std::vector<Locale> ModelStore::knownLocales() const {
  std::vector<Locale> locales;
  for (const auto& entry : kCatalogue) locales.emplace_back(entry.identifier);
  return locales;
}

std::optional<Locale> ModelStore::equivalent(const Locale& locale) const {
  for (const auto& known : knownLocales()) {
    // Script and variants are not compared. "en" matches "en-US" because it names no region, while
    // "en-GB" matches nothing in the catalogue.
    if (known.languageCode() == locale.languageCode() &&
        (locale.regionCode().empty() || known.regionCode() == locale.regionCode())) {
      return known;
    }
  }
  return std::nullopt;
}

std::optional<ModelFiles> ModelStore::installedFiles(const Locale& locale) const {
  const auto* entry = Find(locale);
  if (entry == nullptr) return std::nullopt;
  for (const auto& root : roots()) {
    // An incomplete folder does not end the search; a complete copy in a later root is still
    // found.
    if (Complete(root / entry->folder, *entry)) return FilesIn(root / entry->folder, *entry);
  }
  return std::nullopt;
}

AssetStatus ModelStore::status(const Locale& locale) const {
  const auto* entry = Find(locale);
  if (entry == nullptr) return AssetStatus::unsupported;
  // Asked before the search for partial folders, so an installed model is reported as such even
  // while another install runs.
  if (installedFiles(locale)) return AssetStatus::installed;
  std::error_code ec;
  // If the install root does not exist, `ec` is set, the loop body is never entered and the locale
  // is reported as supported.
  for (fs::directory_iterator it(installRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(PartialPrefix(*entry))) {
      return AssetStatus::downloading;
    }
  }
  return AssetStatus::supported;
}

common::Result<void> ModelStore::install(const Locale& locale) const {
  const auto* entry = Find(locale);
  if (entry == nullptr) {
    return common::Error("No speech model is known for " + locale.identifier() + ".");
  }
  if (!settings_.assetSource) {
    return noAssetSourceError(locale);
  }
  const auto& root = installRoot();
  const auto final = root / entry->folder;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return FileError("Could not create the model folder", root, ec);
  // A complete model already in the install root makes the call succeed without touching the
  // source.
  if (Complete(final, *entry)) return {};

  // Built under the same root as the final folder, so that the rename needs no copying across file
  // systems and lookups never see a half-filled folder under the final name.
  const auto partial = root / (PartialPrefix(*entry) + UniqueSuffix());
  auto copied = CopyFromSource(*settings_.assetSource, *entry, partial);
  if (copied) {
    // An incomplete folder in the way (an older, broken copy) is replaced.
    if (fs::exists(final, ec) && !Complete(final, *entry)) {
      const auto stale = root / ("." + std::string(entry->folder) + ".stale-" + UniqueSuffix());
      // A folder cannot be renamed onto one that is not empty, so the old one is moved aside
      // first. Errors here are not examined, because the rename below overwrites `ec` and shows
      // whether the name was free.
      fs::rename(final, stale, ec);
      fs::remove_all(stale, ec);
    }
    fs::rename(partial, final, ec);
    // Losing the race against another installer is fine once its copy is in place.
    if (ec && !Complete(final, *entry)) copied = FileError("Could not install", final, ec);
  }
  // After a successful rename nothing is left under this name and the call does nothing; after a
  // failure or a lost race it clears away the partial copy.
  fs::remove_all(partial, ec);
  return copied;
}

}  // namespace speech::platform
