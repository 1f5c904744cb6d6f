// The resources of the built zivuzi.exe, read back through the Windows API: version block, icon
// group, manifest, all under English (United States), and the GUI subsystem.

// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/resources_win/win_path.hpp"

namespace {

constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The path is built on the first call and then kept, so the pointers from c_str() passed to the
// Windows calls below stay valid.
const std::filesystem::path& program() {
  static const std::filesystem::path path =
      zivuzi::test::host_path(std::string(ZIVUZI_BUILD_DIR) + "/zivuzi.exe");
  return path;
}

// Resource types by number (icon 3, version 16, icon group 14, manifest 24): the RT_ names are
// narrow-text constants in a program built without UNICODE.

// The executable's resources, without running it.
class ExecutableResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded as data, the program's code does not run and its imports are not resolved; the
    // image-resource flag lays the file out so that the resource functions can find their way in
    // it.
    module_ = LoadLibraryExW(program().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A fatal failure here skips the test body, but GoogleTest still calls TearDown, which is why
    // that one checks for null.
    ASSERT_NE(module_, nullptr) << "cannot load " << program().string();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // The bytes of one resource stored under English (United States), empty when there is none.
  std::string resource(const wchar_t* type, const wchar_t* name) const {
    HRSRC found = FindResourceExW(module_, type, name, kEnglishUs);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    // The length is passed because resource bytes may contain NULs. The copy also keeps the result
    // usable after FreeLibrary, while the locked pointer points into the module.
    return std::string(data, SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// One entry of the icon group as stored in the file, 14 bytes long. Without the 2-byte packing the
// compiler would pad the struct to 16 bytes for its DWORD, and each entry after the first would be
// read from the wrong place.
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(ExecutableResources, IconGroupHoldsSixPngImagesInOrder) {
  const std::string group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(32512));
  ASSERT_GE(group.size(), 6u);
  // Three words come before the entries: a reserved one, the type (1 for icons) and the number of
  // entries.
  WORD header[3];
  std::memcpy(header, group.data(), sizeof(header));
  EXPECT_EQ(header[1], 1) << "icon type";
  ASSERT_EQ(header[2], 6) << "entries";
  // 6 header bytes and 6 entries of 14 bytes make 90; this exact size keeps the copies in the loop
  // inside the string.
  ASSERT_EQ(group.size(), 6 + 6 * sizeof(GroupIconEntry));
  const int sizes[] = {32, 16, 24, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    GroupIconEntry entry;
    // Copied out rather than cast, since the string's bytes need not be aligned for the struct.
    std::memcpy(&entry, group.data() + 6 + i * sizeof(GroupIconEntry), sizeof(entry));
    // A byte cannot hold 256, so the format stores that size as 0.
    EXPECT_EQ(entry.width == 0 ? 256 : entry.width, sizes[i]) << "entry " << i;
    EXPECT_EQ(entry.height == 0 ? 256 : entry.height, sizes[i]) << "entry " << i;
    EXPECT_EQ(entry.bit_count, 32) << "entry " << i;
    EXPECT_EQ(entry.id, i + 1) << "entry " << i;
    // The group holds only descriptions; the id leads to the separate icon resource with the
    // image, whose size must match the one the entry states.
    const std::string image = resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entry.id));
    EXPECT_EQ(image.size(), entry.bytes) << "entry " << i;
    // The eight bytes are the PNG signature. None of them is NUL, so comparing with a plain
    // literal covers them all.
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n") << "entry " << i;
  }
}

TEST_F(ExecutableResources, ManifestAsksForCommonControlsSixAndNothingElse) {
  const std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  // Each attribute is searched for by itself, so their order and the white space between them do
  // not matter.
  for (const char* part :
       {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"", "type=\"win32\"",
        "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  for (const char* absent : {"requestedExecutionLevel", "dpiAware", "trustInfo"}) {
    EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
  }
  int manifests = 0;
  // The callback has no captures because Windows takes a plain function pointer; the counter's
  // address travels through the LONG_PTR argument instead. Returning TRUE keeps the enumeration
  // going, so a second manifest name would be counted.
  EnumResourceNamesW(
      module_, MAKEINTRESOURCEW(24),
      [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
        ++*reinterpret_cast<int*>(count);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 1);
}

// version.dll's reader, loaded at run time.
struct VersionApi {
  // Must stay the first member: members are initialised in the order of declaration, and the three
  // lookups below use this handle.
  HMODULE dll = LoadLibraryW(L"version.dll");
  decltype(&GetFileVersionInfoSizeW) size = reinterpret_cast<decltype(&GetFileVersionInfoSizeW)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoSizeW")));
  decltype(&GetFileVersionInfoW) read = reinterpret_cast<decltype(&GetFileVersionInfoW)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoW")));
  decltype(&VerQueryValueW) query = reinterpret_cast<decltype(&VerQueryValueW)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "VerQueryValueW")));
};

TEST_F(ExecutableResources, VersionBlockReadsBackThroughTheWindowsApi) {
  ASSERT_FALSE(resource(MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1)).empty()) << "id 1, English (US)";
  VersionApi api;
  // GetProcAddress gives null for a name it does not find, so this stops the test before a call
  // through a null pointer.
  ASSERT_TRUE(api.size && api.read && api.query);
  DWORD ignored = 0;
  const DWORD size = api.size(program().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  // This buffer must outlive fixed, translation and value: VerQueryValueW hands out pointers into
  // it, not copies.
  std::vector<char> block(size);
  ASSERT_TRUE(api.read(program().c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(api.query(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The high word is the major and the low word the minor number, so 0x00010004 is 1.4; with the
  // zero low half below it agrees with the "1.4.0" strings further down.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010004u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010004u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(api.query(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length));
  // The length is in bytes: 4 means exactly one pair of language and code page.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04b0);

  const struct {
    const wchar_t* name;
    const wchar_t* value;
  } strings[] = {
      {L"CompanyName", L"kestrova"}, {L"FileDescription", L"Kestrova Zivuzi"},
      {L"FileVersion", L"1.4.0"},    {L"ProductName", L"Kestrova Zivuzi"},
      {L"ProductVersion", L"1.4.0"},
  };
  for (const auto& s : strings) {
    // The eight hex digits are the translation pair checked above, 0000 and 04b0 joined. If that
    // pair changes, this key must change with it, or the lookups fail.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + s.name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(api.query(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        << std::string(key.begin(), key.end());
    EXPECT_EQ(std::wstring(value), s.value) << std::string(key.begin(), key.end());
  }
}

TEST(ExecutableImage, IsAWindowsGuiProgram) {
  // Read as plain bytes, because the test needs the file's headers and not its resources; binary
  // mode keeps line-end translation from shifting the offsets.
  std::ifstream in(program(), std::ios::binary);
  ASSERT_TRUE(in) << program().string();
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes.data(), sizeof(dos));
  // e_lfanew is the offset of the NT headers, so the file must reach beyond it by their full size
  // before they are copied out.
  ASSERT_LT(static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64), bytes.size());
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof(nt));
  EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  // For a program of this subsystem Windows opens no console window at start.
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
