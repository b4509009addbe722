// The installer on its own: what it refuses before touching anything, and archives
// that pass the signature check but hold what must never be unpacked.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/installer_linux.h"

namespace voxhaven::platform {
namespace {

namespace fs = std::filesystem;

// Opened in binary so that archive bytes arrive unchanged. A file that cannot be opened reads as
// an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Maps each file's path below root to its contents, so comparing two snapshots reveals added,
// removed and altered files alike. Directories themselves are not recorded.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory())
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  return files;
}

// Gives every test its own throwaway prefix holding an installed 0.1.3, which a refused update
// must leave exactly as it was.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/voxhaven-installer-XXXXXX";
    dir_ = mkdtemp(pattern);
    prefix_ = dir_ / "prefix";
    write_file(prefix_ / "bin/quellora-voxhaven", "old program");
    write_file(prefix_ / "share/quellora-voxhaven/version", "0.1.3\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A gzip'd tar of `stage`, made by tar itself.
  std::string archive_of(const fs::path& stage) {
    // Lies beside the stage rather than in it, so tar does not pack its own output.
    const fs::path out = dir_ / "archive.tar.gz";
    // With -C the entries are named from the stage down, as in "bin/quellora-voxhaven". Symbolic
    // links are stored as links, which the link cases depend on.
    const std::string command =
        "tar -C '" + stage.string() + "' -czf '" + out.string() + "' bin share";
    // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a function
    // returning a string.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(out);
  }

  // Hands the bytes straight to the installer, which views them without a copy being made here;
  // archive outlives the call.
  std::expected<void, std::string> install(const std::string& archive,
                                           const std::string& version = "0.1.4") {
    LinuxInstaller installer(update::InstallLayout{prefix_});
    return installer.install(
        {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()}, version);
  }

  fs::path dir_, prefix_;
};

// Having a layout is not enough to be updatable: for /usr installed() is true, yet can_install()
// refuses. Without a layout both say no.
TEST_F(Installer, RefusesWhatIsNotItsToReplace) {
  struct Case {
    std::optional<update::InstallLayout> layout;
    const char* error;
  };
  for (const auto& [layout, error] : std::vector<Case>{
           {std::nullopt,
            "This copy of Quellora Voxhaven does not run from an installed layout "
            "(bin/quellora-voxhaven), so it "
            "cannot update itself"},
           {update::InstallLayout{"/usr"},
            "Quellora Voxhaven in /usr belongs to the system's package manager. Update it through "
            "your package "
            "manager instead."},
       }) {
    LinuxInstaller installer(layout);
    EXPECT_EQ(installer.installed(), layout.has_value());
    EXPECT_EQ(installer.can_install().error(), error);
  }
}

TEST_F(Installer, OneInstallAtATime) {
  const int fd = ::open((prefix_ / "share").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A flock belongs to the open file description, so this lock shuts out the installer's own open
  // of the folder even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto before = snapshot(prefix_);
  // "any" is no archive, yet the error is about the other update: the lock is checked before the
  // contents are judged.
  EXPECT_EQ(install("any").error(), "Another update of Quellora Voxhaven is being installed");
  ::close(fd);
  EXPECT_EQ(snapshot(prefix_), before);
}

TEST_F(Installer, SignedArchivesThatHoldTheWrongThingsAreNotUnpacked) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& stage)> make;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a symbolic link",
       [](const fs::path& stage) {
         // The link sits in a folder where files are expected, so it is its type that gets it
         // refused, not its place.
         fs::create_symlink("/etc/passwd", stage / "share/quellora-voxhaven/passwd");
       },
       "The update archive holds a link or special file: share/quellora-voxhaven/passwd"},
      {"a link where the program goes",
       [](const fs::path& stage) {
         fs::remove(stage / "bin/quellora-voxhaven");
         fs::create_symlink("/bin/sh", stage / "bin/quellora-voxhaven");
       },
       "The update archive holds a link or special file: bin/quellora-voxhaven"},
      {"no program", [](const fs::path& stage) { fs::remove(stage / "bin/quellora-voxhaven"); },
       "The update archive holds no bin/quellora-voxhaven"},
      {"no version",
       [](const fs::path& stage) { fs::remove(stage / "share/quellora-voxhaven/version"); },
       "The update archive holds no share/quellora-voxhaven/version"},
      {"another program beside ours",
       [](const fs::path& stage) { write_file(stage / "bin/sh", "x"); },
       "The update archive holds an unexpected entry: bin/sh"},
  };
  for (const Case& c : cases) {
    const fs::path stage = dir_ / "stage";
    // Clears the previous case's stage; otherwise its fault would remain and could be reported in
    // place of this one.
    fs::remove_all(stage);
    write_file(stage / "bin/quellora-voxhaven", "new program");
    write_file(stage / "share/quellora-voxhaven/version", "0.1.4\n");
    // The stage is a complete update up to here, so the one change made now is the sole reason for
    // the refusal.
    c.make(stage);
    const auto before = snapshot(prefix_);
    auto done = install(archive_of(stage));
    // error() may be called only on a failed result. An unexpected success becomes the text
    // "installed" and shows up as an ordinary mismatch.
    EXPECT_EQ(done ? std::string("installed") : done.error(), c.error) << c.name;
    EXPECT_EQ(snapshot(prefix_), before) << c.name << ": the installed files and no leftovers";
  }
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the detail
  // after it open.
  EXPECT_EQ(
      install("not an archive at all").error().rfind("The update archive cannot be read: ", 0), 0u);
}

}  // namespace
}  // namespace voxhaven::platform
