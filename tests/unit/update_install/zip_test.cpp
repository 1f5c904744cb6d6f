/*
 * Builds zip archives from lists of entries and runs prepare_installer on them, then looks at what
 * was unpacked and which file was picked. A usable archive must end up in a folder of its own
 * below the temp folder, with its installer at the top level. An archive with an unsafe entry name
 * or a link must be refused whole, before anything is written. safe_entry_parts, the rule for
 * entry names, is also tested by itself.
 */
#include <gtest/gtest.h>

#include "install_support.hpp"
#include "minisign_builder.hpp"
#include "update/zip_extract.hpp"

namespace zivuzi::update {
namespace {

using test::ScratchDir;
using test::ZipItem;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct ZipInstallCase {
  // Rows with `ok` set need readme.txt as their first item, because the loop compares the unpacked
  // readme.txt with `items[0]`.
  const char* name;
  std::vector<ZipItem> items;
  std::string expected;  // the installer's file name, or the error text
  bool ok;
};

TEST(ZipPackage, TheFirstInstallerInTheArchiveIsStarted) {
  // Serves twice: the rows append the entry's name to build the full error, and the loop uses it
  // as a prefix to tell which refusals must leave the temp folder empty.
  const std::string unsafe =
      "The update archive holds an entry that would be written outside its "
      "folder: ";
  const ZipInstallCase cases[] = {
      {"readme and setup.exe",
       {{"readme.txt", "read me"}, {"setup.exe", "MZ setup"}},
       "setup.exe",
       true},
      {"msi installer", {{"readme.txt", "r"}, {"setup.msi", "msi"}}, "setup.msi", true},
      {"readme only",
       {{"readme.txt", "r"}},
       "binary for the current target not found in the archive",
       false},
      {"extension in other case",
       {{"readme.txt", "r"}, {"setup.EXE", "MZ"}},
       "binary for the current target not found in the archive",
       false},
      {"installer only in a sub-folder",
       {{"bin/", ""}, {"bin/setup.exe", "MZ"}},
       "binary for the current target not found in the archive",
       false},
      {"folder named like an installer",
       {{"odd.exe/", ""}, {"odd.exe/a.txt", "a"}},
       "binary for the current target not found in the archive",
       false},
      {"empty archive", {}, "binary for the current target not found in the archive", false},
      {"parent folder",
       {{"setup.exe", "MZ"}, {"../evil.exe", "MZ"}},
       unsafe + "../evil.exe",
       false},
      {"parent folder inside", {{"a/../../evil.exe", "MZ"}}, unsafe + "a/../../evil.exe", false},
      {"backslash parent", {{"..\\evil.exe", "MZ"}}, unsafe + "..\\evil.exe", false},
      {"absolute", {{"/tmp/evil.exe", "MZ"}}, unsafe + "/tmp/evil.exe", false},
      {"drive letter", {{"C:evil.exe", "MZ"}}, unsafe + "C:evil.exe", false},
      {"symbolic link", {{"setup.exe", "/bin/sh", true}}, unsafe + "setup.exe", false},
  };
  for (const auto& c : cases) {
    ScratchDir temp;
    // The archive is made in a folder of its own, so whatever appears in `temp` was put there by
    // prepare_installer.
    ScratchDir scratch;
    const std::string archive = test::make_zip(scratch.path(), c.items);
    // Holds for the row without items too: a zip with no entries still has its 22-byte end record.
    ASSERT_FALSE(archive.empty()) << c.name;

    test::Recorder recorder;
    test::SeenRequest seen;
    auto env = test::recording_environment(temp.path(), recorder, {}, seen);
    UpdateDescription update;
    update.version = "1.5.0";
    update.app_name = "Kestrova Zivuzi";
    update.current_args = {"zivuzi"};
    const auto prepared = prepare_installer(update, bytes_of(archive), env);
    if (c.ok) {
      ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error().message;
      EXPECT_EQ(prepared->installer.filename().string(), c.expected) << c.name;
      // Two levels up must be `temp`, so the installer sits directly in a new folder there, as in
      // temp/<folder>/setup.exe.
      EXPECT_EQ(prepared->installer.parent_path().parent_path(), temp.path()) << c.name;
      // The kind follows the extension, not the content: setup.msi holds just the text `msi` and
      // still counts as an MSI.
      EXPECT_EQ(prepared->kind,
                c.expected.ends_with(".msi") ? InstallerKind::kMsi : InstallerKind::kNsis);
      // Every entry was unpacked, not just the installer.
      EXPECT_EQ(test::read_file(prepared->installer.parent_path() / "readme.txt"),
                c.items[0].content)
          << c.name;
    } else {
      ASSERT_FALSE(prepared.has_value()) << c.name;
      EXPECT_EQ(prepared.error().message, c.expected) << c.name;
      if (c.expected.starts_with(unsafe)) {
        EXPECT_TRUE(temp.entries().empty()) << c.name << ": nothing may be unpacked";
      }
    }
    // From a folder below `temp`, `../evil.exe` would land in `temp`, where the check for no
    // entries finds it. Unpacked straight into `temp` it would land beside it, which is what this
    // line looks for.
    EXPECT_FALSE(std::filesystem::exists(temp.path().parent_path() / "evil.exe")) << c.name;
  }
}

TEST(ZipPackage, UnreadableArchiveGivesTheReadersMessage) {
  ScratchDir temp;
  test::Recorder recorder;
  test::SeenRequest seen;
  auto env = test::recording_environment(temp.path(), recorder, {}, seen);
  UpdateDescription update;
  update.version = "1.5.0";
  update.app_name = "App";
  // The length 4 is given for the mark, and 60 zero bytes follow. The first bytes make it look
  // like a zip, but there is no end record for the reader to find.
  const std::string broken = std::string("PK\x03\x04", 4) + std::string(60, '\0');
  const auto prepared = prepare_installer(update, bytes_of(broken), env);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, "Not a zip archive");
  EXPECT_TRUE(temp.entries().empty());
}

TEST(ZipPackage, EntryNameSafety) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> parts;
  };
  // Both slashes separate parts on any platform, and empty or `.` parts inside a name are dropped.
  // Only a part that is exactly `..` is refused, so `a..b` and `..c` pass while `a/..` fails even
  // though it would not leave the folder. A leading separator or a colon anywhere is refused.
  const Case cases[] = {
      {"setup.exe", std::vector<std::string>{"setup.exe"}},
      {"a/b\\c.exe", std::vector<std::string>{"a", "b", "c.exe"}},
      {"./a//b/", std::vector<std::string>{"a", "b"}},
      {"a..b/..c", std::vector<std::string>{"a..b", "..c"}},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\..\\..\\b", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:\\x.exe", std::nullopt},
      {"x.exe:stream", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_entry_parts(c.name), c.parts) << c.name;
}

}  // namespace
}  // namespace zivuzi::update
