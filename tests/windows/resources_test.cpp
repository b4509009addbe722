// The Windows executable's resources, read back under Wine the way Windows reads
// them: the version block through GetFileVersionInfoW, the icon group through
// LoadImageW and the resource table, the manifest through an activation context.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace voxhaven {
namespace {

namespace fs = std::filesystem;

// Both come from tests/windows/CMakeLists.txt as Windows paths (Z: is /).
const fs::path kProgram(VOXHAVEN_PROGRAM);
const fs::path kSourceDir(VOXHAVEN_SOURCE_DIR);

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// The program loaded for its resources only (no code runs).
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram.string();
    module_ = LoadLibraryExW(kProgram.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  // The bytes of one resource, empty when it is missing.
  std::string resource(const wchar_t* type, const wchar_t* name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    return data ? std::string(data, SizeofResource(module_, found)) : std::string();
  }
  HMODULE module_ = nullptr;
};

TEST(VersionBlockTest, CarriesTheProgramsIdentity) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(kProgram.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version block, error " << GetLastError();
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(kProgram.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // 0.1.3.0: the high and low words of each half.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00030000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00030000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);

  // One translation: language neutral, the Unicode code page.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 1200);

  const std::pair<const wchar_t*, const char*> strings[] = {
      {L"CompanyName", "Quellora"}, {L"FileDescription", "Quellora Voxhaven"},
      {L"FileVersion", "0.1.3"},    {L"ProductName", "Quellora Voxhaven"},
      {L"ProductVersion", "0.1.3"},
  };
  for (const auto& [name, expected] : strings) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << utf8(name);
    EXPECT_EQ(utf8(value), expected) << utf8(name);
  }
}

// GRPICONDIR and its entries as they lie in an RT_GROUP_ICON resource.
#pragma pack(push, 2)
struct GroupHeader {
  WORD reserved, type, count;
};
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

TEST_F(ProgramResources, IconGroupHoldsSixPngPicturesTheSystemCanLoad) {
  const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  GroupHeader header;
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.type, 1);  // icons, not cursors
  ASSERT_EQ(header.count, 6);
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 6 * sizeof(GroupEntry));

  const int sizes[] = {16, 32, 48, 64, 128, 256};
  for (int i = 0; i < 6; ++i) {
    GroupEntry entry;
    std::memcpy(&entry, group.data() + sizeof(GroupHeader) + i * sizeof(GroupEntry), sizeof entry);
    const int size = sizes[i];
    SCOPED_TRACE(size);
    EXPECT_EQ(entry.width, size % 256);
    EXPECT_EQ(entry.height, size % 256);
    EXPECT_EQ(entry.bit_count, 24);
    const std::string picture = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
    ASSERT_EQ(picture.size(), entry.bytes);
    // A PNG file, RGB with 8 bits per channel, of the entry's size.
    ASSERT_GT(picture.size(), 33u);
    EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(picture.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(picture, 16), static_cast<std::uint32_t>(size));
    EXPECT_EQ(big_endian(picture, 20), static_cast<std::uint32_t>(size));
    EXPECT_EQ(picture[24], 8);  // bit depth
    EXPECT_EQ(picture[25], 2);  // colour type RGB
    if (size == 128) {
      EXPECT_EQ(picture, read_bytes(kSourceDir / "frontend" / "public" / "icon.png"));
    }

    HANDLE icon = LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(static_cast<HICON>(icon), &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(static_cast<HICON>(icon));
  }
}

// Where comctl32.dll comes from inside the activation context `context` (none: the
// process's default), in lower case.
std::string common_controls_from(HANDLE context) {
  ULONG_PTR cookie = 0;
  if (context != nullptr && !ActivateActCtx(context, &cookie)) return "not activated";
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  wchar_t where[MAX_PATH] = {};
  if (controls) GetModuleFileNameW(controls, where, MAX_PATH);
  if (controls) FreeLibrary(controls);
  if (context != nullptr) DeactivateActCtx(0, cookie);
  std::string path = utf8(where);
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

// The manifest asks for version 6 of the common controls: inside its activation
// context comctl32 loads from the side-by-side store as version 6.0 (without it, from
// the system folder). Wine's copies both answer 5.81 to DllGetVersion, so the test
// looks at where the library came from.
TEST_F(ProgramResources, ManifestBringsCommonControlsVersionSix) {
  const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  for (const char* attribute :
       {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
        "processorArchitecture=\"*\"", "language=\"*\"", "publicKeyToken=\"6595b64144ccf1df\""})
    EXPECT_NE(manifest.find(attribute), std::string::npos) << attribute;

  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = kProgram.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE context = CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string with_manifest = common_controls_from(context);
  ReleaseActCtx(context);
  EXPECT_NE(with_manifest.find("\\winsxs\\"), std::string::npos) << with_manifest;
  EXPECT_NE(with_manifest.find("microsoft.windows.common-controls_6595b64144ccf1df_6.0."),
            std::string::npos)
      << with_manifest;
  const std::string without = common_controls_from(nullptr);
  EXPECT_EQ(without.find("\\winsxs\\"), std::string::npos) << without;
}

}  // namespace
}  // namespace voxhaven
