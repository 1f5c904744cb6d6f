// The installation id on disk: made once, read back the same, replaced when damaged, and kept
// from other users.

#include "update/installation_id.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace zivuzi::update {
namespace {

class InstallationIdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zivuzi-id-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string file_text() const {
    std::ifstream in(dir_ / kInstallationIdFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const std::string& text) const {
    std::ofstream(dir_ / kInstallationIdFileName, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

TEST_F(InstallationIdFile, IsMadeOnceAndReadBackTheSame) {
  const LoadedInstallationId first = load_installation_id(dir_);
  ASSERT_FALSE(first.not_kept.has_value()) << first.not_kept->message;
  EXPECT_EQ(file_text(), first.id.hex() + "\n");
  EXPECT_EQ(first.id.hex().size(), 32u);
  const LoadedInstallationId again = load_installation_id(dir_);
  EXPECT_FALSE(again.not_kept.has_value());
  EXPECT_EQ(again.id, first.id);
  // Only the id is left in the folder: nothing written aside stays behind.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"installation-id"});
  // Only its owner can read or change it.
  EXPECT_EQ(std::filesystem::status(dir_ / kInstallationIdFileName).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(InstallationIdFile, DeletedOrDamagedDrawsANewOne) {
  const InstallationId first = load_installation_id(dir_).id;
  std::filesystem::remove(dir_ / kInstallationIdFileName);
  const InstallationId second = load_installation_id(dir_).id;
  EXPECT_NE(second, first);
  EXPECT_EQ(file_text(), second.hex() + "\n");

  for (const std::string& damaged :
       {std::string(""), std::string("0123"), std::string(32, 'g'), second.hex() + second.hex()}) {
    SCOPED_TRACE(damaged);
    write_file(damaged);
    const LoadedInstallationId loaded = load_installation_id(dir_);
    EXPECT_FALSE(loaded.not_kept.has_value());
    EXPECT_EQ(file_text(), loaded.id.hex() + "\n");
    EXPECT_EQ(load_installation_id(dir_).id, loaded.id);
  }
}

TEST_F(InstallationIdFile, AFolderThatCannotKeepItGivesAnIdForThisRunAndSaysWhy) {
  // Where the data folder should be, a file stands (no rights, which root passes, are needed).
  const std::filesystem::path not_a_folder = dir_ / "com.kestrova.zivuzi";
  std::ofstream(not_a_folder) << "a file\n";
  const LoadedInstallationId loaded = load_installation_id(not_a_folder);
  ASSERT_TRUE(loaded.not_kept.has_value());
  EXPECT_NE(loaded.not_kept->message.find("installation-id"), std::string::npos)
      << loaded.not_kept->message;
  EXPECT_NE(load_installation_id(not_a_folder).id, loaded.id);
}

TEST(InstallationIdText, ReadsOnlyThirtyTwoHexDigits) {
  const auto id = parse_installation_id("00112233445566778899AABBCCDDEEFF\r\n");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->hex(), "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(parse_installation_id("00112233445566778899aabbccddeef").has_value());
  EXPECT_FALSE(parse_installation_id("00112233445566778899aabbccddeeff0").has_value());
  EXPECT_FALSE(parse_installation_id(" 0112233445566778899aabbccddeeff").has_value());
  EXPECT_NE(random_installation_id(), random_installation_id());
}

}  // namespace
}  // namespace zivuzi::update
