// Model roots, asset states and installation from folders and archives, on scratch folders
// holding stand-in model files.
#include "q7-apple-speech/platform/model_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "q7-apple-speech/test_util.h"

namespace speech::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WriteFakeEnUsModel;

// The locale most tests install or query. It is spelled as the store reports it, which meets the
// precondition of status(), installedFiles() and install().
const Locale kEnUs("en-US");

// Writes a gzip-compressed tar archive with the given members (name, content; a name ending in
// '/' is a folder).
void WriteArchive(const fs::path& path,
                  const std::vector<std::pair<std::string, std::string>>& members) {
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_gzip(out);
  // ASSERT_EQ leaves only this helper, which must therefore return void. The calling test carries
  // on after a failure here.
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool folder = name.ends_with('/');
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? 0755 : 0644);
    // The tar header carries the size, and libarchive takes no more data for the entry than was
    // announced, so this has to come before archive_write_header.
    archive_entry_set_size(e, folder ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(out, e);
    if (!folder) archive_write_data(out, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the gzip stream; before that the file on
  // disk is incomplete.
  archive_write_close(out);
  archive_write_free(out);
}

// The members of a complete stand-in model under "en-us/".
std::vector<std::pair<std::string, std::string>> ModelMembers() {
  std::vector<std::pair<std::string, std::string>> members{{"en-us/", ""}, {"en-us/en-us/", ""}};
  for (const char* name : {"en-us/mdef", "en-us/means", "en-us/variances",
                           "en-us/transition_matrices", "en-us/noisedict", "en-us/feat.params",
                           "en-us/sendump", "en-us.lm.bin", "cmudict-en-us.dict"}) {
    // For "en-us/mdef" this gives the member "en-us/en-us/mdef" with the text "archived
    // en-us/mdef". That text differs from what WriteFakeEnUsModel writes, so a test can tell where
    // an installed file came from.
    members.emplace_back(std::string("en-us/") + name, std::string("archived ") + name);
  }
  return members;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch folder.
// The default root inside it does not exist until a test or an installation creates it.
class ModelStoreTest : public ::testing::Test {
 protected:
  // Fills the settings directly instead of through fromEnvironment(). Each call makes a new store
  // over the same folders, so files left by one store are seen by the next.
  ModelStore store(std::vector<fs::path> extra = {}, std::optional<fs::path> source = {}) {
    return ModelStore({scratch_ / "default", std::move(extra), std::move(source)});
  }
  ScratchDir scratch_;
};

TEST_F(ModelStoreTest, AvailableOnlyWhenSomeRootExists) {
  EXPECT_FALSE(store({scratch_ / "extra"}).anyRootExists());
  fs::create_directories(scratch_ / "extra");
  EXPECT_TRUE(store({scratch_ / "extra"}).anyRootExists());
}

TEST_F(ModelStoreTest, EquivalentLocales) {
  const auto s = store();
  // "en" names no region, so the language alone decides; the other spellings differ only in case
  // and separator.
  for (const char* text : {"en", "en-US", "en_us", "EN-us"}) {
    ASSERT_TRUE(s.equivalent(Locale(text))) << text;
    EXPECT_EQ(s.equivalent(Locale(text))->identifier(), "en-US");
  }
  // "en-GB" shares the language but names another region, which rules out en-US.
  for (const char* text : {"en-GB", "fr", "fr-FR", ""}) {
    EXPECT_FALSE(s.equivalent(Locale(text))) << text;
  }
}

TEST_F(ModelStoreTest, StatusFollowsTheFilesUnderAnyRoot) {
  fs::create_directories(scratch_ / "default");
  // The root exists but holds no model. An unknown locale is told apart from a known one whose
  // files are missing.
  EXPECT_EQ(store().status(Locale("fr-FR")), AssetStatus::unsupported);
  EXPECT_EQ(store().status(kEnUs), AssetStatus::supported);

  // One missing file is as good as none.
  WriteFakeEnUsModel(scratch_ / "default" / "en-us");
  fs::remove(scratch_ / "default" / "en-us" / "en-us" / "means");
  EXPECT_EQ(store().status(kEnUs), AssetStatus::supported);
  EXPECT_FALSE(store().installedFiles(kEnUs));

  // An installation under way in the install root.
  fs::create_directories(scratch_ / "default" / ".en-us.partial-1-2");
  // No extra roots are given, so the default root is the install root, and the partial folder
  // there outweighs the broken copy beside it.
  EXPECT_EQ(store().status(kEnUs), AssetStatus::downloading);

  WriteFakeEnUsModel(scratch_ / "extra" / "en-us");
  // The extra root is now both searched first and the install root, so neither the broken copy nor
  // the partial folder under the default root counts.
  EXPECT_EQ(store({scratch_ / "extra"}).status(kEnUs), AssetStatus::installed);
  const auto files = store({scratch_ / "extra"}).installedFiles(kEnUs);
  ASSERT_TRUE(files);
  // The acoustic model is the inner en-us folder; the language model and the dictionary sit next
  // to it in the outer one.
  EXPECT_EQ(files->acousticModel, scratch_ / "extra" / "en-us" / "en-us");
  EXPECT_EQ(files->languageModel, scratch_ / "extra" / "en-us" / "en-us.lm.bin");
  EXPECT_EQ(files->dictionary, scratch_ / "extra" / "en-us" / "cmudict-en-us.dict");
}

TEST_F(ModelStoreTest, InstallWithoutSourceFailsClearly) {
  auto installed = store().install(kEnUs);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().text(), HasSubstr("Q7_SPEECH_ASSET_SOURCE"));
  EXPECT_FALSE(fs::exists(scratch_ / "default" / "en-us"));
}

TEST_F(ModelStoreTest, InstallCopiesFromAFolderIntoTheFirstExtraRoot) {
  WriteFakeEnUsModel(scratch_ / "source" / "en-us");
  // Neither extra root exists yet, so install() has to create the first one itself.
  const auto s = store({scratch_ / "first", scratch_ / "second"}, scratch_ / "source");
  ASSERT_TRUE(s.install(kEnUs));
  // The same store object reports the new state, so the status must come from the files at the
  // time of the call and not from construction.
  EXPECT_EQ(s.status(kEnUs), AssetStatus::installed);
  EXPECT_EQ(testing::Process::Slurp(scratch_ / "first" / "en-us" / "en-us.lm.bin"),
            "stand-in en-us.lm.bin\n");
  // Nothing but the model is left behind.
  std::vector<std::string> names;
  // The iterator also returns names that start with a dot, so a forgotten partial folder would
  // show up in this list.
  for (const auto& e : fs::directory_iterator(scratch_ / "first")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("en-us"));
}

TEST_F(ModelStoreTest, InstallExtractsFromAnArchiveAndReplacesABrokenCopy) {
  WriteArchive(scratch_ / "models.tar.gz", ModelMembers());
  fs::create_directories(scratch_ / "default" / "en-us");
  // An existing target folder must be replaced as a whole. Were the archive merged into it, this
  // file would survive and the last check would fail.
  std::ofstream(scratch_ / "default" / "en-us" / "leftover") << "x";
  const auto s = store({}, scratch_ / "models.tar.gz");
  auto installed = s.install(kEnUs);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(s.status(kEnUs), AssetStatus::installed);
  EXPECT_EQ(testing::Process::Slurp(scratch_ / "default" / "en-us" / "en-us" / "mdef"),
            "archived en-us/mdef");
  EXPECT_FALSE(fs::exists(scratch_ / "default" / "en-us" / "leftover"));
}

TEST_F(ModelStoreTest, InstallRefusesArchiveMembersOutsideTheirFolder) {
  for (const char* evil : {"en-us/../../escaped", "/tmp/q7-speech-escaped", "../escaped"}) {
    auto members = ModelMembers();
    // The bad member follows a complete model, so finding all the needed files is not enough for
    // the installation to succeed.
    members.emplace_back(evil, "gotcha");
    WriteArchive(scratch_ / "evil.tar.gz", members);
    // The root lies two levels down, so a member climbing one or two levels above it would land in
    // "deep" or in the scratch folder, where the checks below look.
    fs::create_directories(scratch_ / "deep" / "root");
    auto installed =
        ModelStore({scratch_ / "deep" / "root", {}, scratch_ / "evil.tar.gz"}).install(kEnUs);
    ASSERT_FALSE(installed) << evil;
    EXPECT_THAT(installed.error().text(), HasSubstr("outside its folders"));
    EXPECT_FALSE(fs::exists(scratch_ / "escaped"));
    EXPECT_FALSE(fs::exists(scratch_ / "deep" / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/q7-speech-escaped"));
    EXPECT_FALSE(fs::exists(scratch_ / "deep" / "root" / "en-us"));
  }
}

TEST_F(ModelStoreTest, InstallFailsWhenTheSourceLacksTheModel) {
  fs::create_directories(scratch_ / "empty-source");
  WriteArchive(scratch_ / "other.tar.gz", {{"fr-fr/readme", "bonjour"}});
  std::ofstream(scratch_ / "garbage.bin") << "not an archive at all";
  // Four ways to lack the model: an empty folder, an archive with another locale, a file that is
  // no archive, and a path that does not exist.
  for (const auto& source : {scratch_ / "empty-source", scratch_ / "other.tar.gz",
                             scratch_ / "garbage.bin", scratch_ / "missing"}) {
    auto installed = store({}, source).install(kEnUs);
    ASSERT_FALSE(installed) << source;
    EXPECT_THAT(installed.error().text(), HasSubstr(source.string()));
    // A partial folder left behind would turn this into downloading, so the check also covers
    // cleaning up after a failure.
    EXPECT_EQ(store().status(kEnUs), AssetStatus::supported) << source;
  }
}

}  // namespace
}  // namespace speech::platform
