/*
 * Installs an update archive over the running program's prefix so that a crash leaves either the
 * old release or one that can be completed. install() takes the lock, settles an earlier
 * interrupted install, unpacks into staged places, checks the program and version, and writes a
 * journal. Until the journal exists a failure discards the staging; from then on recover_locked()
 * moves the items into place and removes the journal last. finish_interrupted_install() runs the
 * same recovery for an install that was cut off.
 */
#include "platform/linux/installer_linux.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "update/semver.h"

namespace voxhaven::platform {
namespace {

namespace fs = std::filesystem;
using update::InstallLayout;
using update::Replacement;

// Limits on what a small compressed archive may grow into: 1 GiB (1,073,741,824 bytes) over all
// its files together, and a number of entries.
constexpr std::uint64_t kMaxUnpackedBytes = 1024ull * 1024 * 1024;
constexpr int kMaxEntries = 20000;

using Result = std::expected<void, std::string>;

// Does not follow links, so a dangling link counts as present. A path that cannot be examined
// counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Holds the prefix's share/ folder locked while an install or a recovery runs, so
// that a second copy of the program never clears what the first is staging.
class InstallLock {
 public:
  explicit InstallLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK, which busy() reports.
    // The lock belongs to the open descriptor, so the kernel also drops it when the process dies,
    // and a crash leaves no stale lock.
    if (fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      // Saved before the reset, since closing the descriptor may change errno.
      error_ = errno;
      fd_.reset();
    } else if (!fd_) {
      error_ = errno;
    }
  }

  bool held() const { return static_cast<bool>(fd_); }
  bool busy() const { return error_ == EWOULDBLOCK; }
  int error() const { return error_; }
  // Flushes the whole file system of the prefix: staged files before the journal,
  // the renames before the journal goes.
  void sync() const { ::syncfs(fd_.get()); }

 private:
  UniqueFd fd_;
  int error_ = 0;
};

Result os_failure(const std::string& what, int error) {
  return std::unexpected(what + ": " + os_error_text(error));
}

// rename() works within one file system only, and it cannot replace a folder that has contents. So
// the staged and aside places must be on the target's file system, and an old folder has to move
// aside before the new one moves in.
Result rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return os_failure("Could not move " + from.string() + " to " + to.string(), errno);
  return {};
}

// Errors are dropped; a caller that depends on the removal has to look again, as finish_item()
// does.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Call with the lock held and no journal pending: while one exists, the staged items are the new
// release waiting to be moved in.
void clear_leftovers(const InstallLayout& layout) {
  for (const Replacement& item : update::replacements()) {
    remove_quietly(layout.prefix / item.staged());
    remove_quietly(layout.prefix / item.aside());
  }
  // A journal whose writing was cut off leaves its temporary file beside it.
  const fs::path journal = layout.journal();
  // For a journal named "j" this matches names such as ".j.41.tmp". If the folder cannot be read,
  // the loop has no rounds.
  const std::string temp_prefix = "." + journal.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(journal.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(temp_prefix) && name.ends_with(".tmp")) remove_quietly(entry.path());
  }
}

// Chooses each step from what is on disk at that moment, not from a record of steps done, so it
// can take up an item wherever a crash left it.
Result finish_item(const InstallLayout& layout, const Replacement& item) {
  const fs::path staged = layout.prefix / item.staged();
  const fs::path target = layout.prefix / item.target;
  const fs::path aside = layout.prefix / item.aside();
  // Room for one of each of the three moves and the look that answers Done. The bound keeps a step
  // that changes nothing on disk from repeating for ever.
  for (int round = 0; round < 4; ++round) {
    switch (update::next_step(item, present(staged), present(target), present(aside))) {
      case update::Step::Done: return {};
      case update::Step::Broken:
        return std::unexpected("The interrupted update cannot be finished: " + target.string() +
                               " is missing");
      case update::Step::RemoveAside:
        remove_quietly(aside);
        if (present(aside)) return std::unexpected("Could not remove " + aside.string());
        break;
      case update::Step::MoveTargetAside:
        if (auto moved = rename_path(target, aside); !moved) return moved;
        break;
      case update::Step::MoveStagedIn:
        if (auto moved = rename_path(staged, target); !moved) return moved;
        break;
    }
  }
  return std::unexpected("The interrupted update cannot be finished at " + target.string());
}

// With the lock held: rolls a journaled install forward, or clears leftovers of one
// that never reached its journal.
Result recover_locked(const InstallLayout& layout, const InstallLock& lock,
                      const InstallObserver& observer) {
  const fs::path journal_path = layout.journal();
  // No journal means nothing was committed, so whatever is staged is dropped and the installed
  // release stays as it is.
  if (!present(journal_path)) {
    clear_leftovers(layout);
    return {};
  }
  auto text = file_io::read_file(journal_path);
  if (!text) return os_failure("Could not read " + journal_path.string(), text.error());
  auto journal = update::parse_journal(*text);
  if (!journal) return std::unexpected(journal.error());
  // An error here returns with the journal still in place, so the next recovery resumes; items
  // already moved are found done.
  for (const Replacement& item : journal->items) {
    if (auto done = finish_item(layout, item); !done) return done;
    if (observer) observer("moved " + item.target.generic_string());
  }
  // If the journal's removal reached the disk before the renames, a power cut could leave the
  // items half moved with nothing to say so.
  lock.sync();
  if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT)
    return os_failure("Could not remove " + journal_path.string(), errno);
  // The removal itself is flushed before the old copies are deleted below.
  lock.sync();
  if (observer) observer("finished");
  clear_leftovers(layout);
  return {};
}

// Frees the reader on every way out of unpack(), early error returns included.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// `unpacked` is the running total over the whole archive, not this file's size. On an error the
// partly written file stays; install() clears it with the rest of the staging.
Result write_entry(archive* a, const fs::path& staged, mode_t mode, std::uint64_t& unpacked) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first; the
  // staging starts out cleared, so EEXIST is read as a repeat inside the archive.
  const UniqueFd file(
      ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  const int fd = file.get();
  if (!file) {
    if (errno == EEXIST)
      return std::unexpected("The update archive holds " + staged.filename().string() + " twice");
    return os_failure("Could not write " + staged.string(), errno);
  }
  Result result;
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
    if (got < 0) {
      result = std::unexpected(std::string("The update archive cannot be read: ") +
                               archive_error_string(a));
      break;
    }
    if (got == 0) break;
    // Counted before writing, so the piece that crosses the limit is not written.
    unpacked += static_cast<std::uint64_t>(got);
    if (unpacked > kMaxUnpackedBytes) {
      result = std::unexpected("The update archive unpacks to more than " +
                               std::to_string(kMaxUnpackedBytes) + " bytes");
      break;
    }
    if (int e = file_io::write_all(fd, {buffer, static_cast<std::size_t>(got)}); e != 0) {
      result = os_failure("Could not write " + staged.string(), e);
      break;
    }
  }
  // The mode given to open() is cut by the umask: 0755 under umask 077 gives 0700. This sets it in
  // full.
  if (result && ::fchmod(fd, mode) != 0)
    result = os_failure("Could not write " + staged.string(), errno);
  return result;
}

// Unpacks the archive into the staged places beside the installed items.
Result unpack(std::span<const std::uint8_t> bytes, const InstallLayout& layout) {
  ArchiveReader reader;
  archive* a = reader.a;
  // Only a tar is accepted, gzipped or plain. The reader uses the caller's bytes in place, so they
  // must stay valid until it is freed.
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_none(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(std::string("The update archive cannot be read: ") +
                           archive_error_string(a));

  std::uint64_t unpacked = 0;
  for (int entries = 0;; ++entries) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return std::unexpected(std::string("The update archive cannot be read: ") +
                             archive_error_string(a));
    // The count starts at 0 and includes folders and skipped entries: 20000 entries pass, the next
    // one is refused.
    if (entries >= kMaxEntries)
      return std::unexpected("The update archive holds more than " + std::to_string(kMaxEntries) +
                             " entries");
    const char* name = archive_entry_pathname(entry);
    const mode_t type = archive_entry_filetype(entry);
    // A hard link can carry a regular file's type, so it is asked for separately.
    if (!name || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry))
      return std::unexpected(std::string("The update archive holds a link or special file: ") +
                             (name ? name : "(no name)"));
    // An error refuses the whole archive, an empty result skips this entry, and a path is where
    // the entry will be installed.
    auto target = update::archive_entry_target(name, type == AE_IFDIR);
    if (!target) return std::unexpected(target.error());
    if (!*target) continue;
    const fs::path staged = layout.prefix / update::staged_path(**target);
    std::error_code ec;
    // A file's parent folders are made here because an archive may list a file without an entry
    // for its folder.
    fs::create_directories(type == AE_IFDIR ? staged : staged.parent_path(), ec);
    if (ec) return os_failure("Could not create " + staged.string(), ec.value());
    if (type == AE_IFDIR) continue;
    // The last replacement is the program itself, which gets 0755 whatever the archive says. For
    // other files just the execute bits count: 0744 becomes 0755 and 0600 becomes 0644, so
    // set-user-ID and similar bits are not carried over.
    const bool executable =
        **target == update::replacements().back().target || (archive_entry_perm(entry) & 0111) != 0;
    if (auto written = write_entry(a, staged, executable ? 0755 : 0644, unpacked); !written)
      return written;
  }
  return {};
}

// The version file may end with a line break, which would get into the comparison and the
// messages.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

LinuxInstaller::LinuxInstaller(std::optional<InstallLayout> layout, InstallObserver observer)
    : layout_(std::move(layout)), observer_(std::move(observer)) {}

std::expected<void, std::string> LinuxInstaller::can_install() {
  if (!layout_)
    return std::unexpected(
        "This copy of Quellora Voxhaven does not run from an installed layout "
        "(bin/quellora-voxhaven), so it "
        "cannot update itself");
  if (layout_->prefix == "/usr")
    return std::unexpected(
        "Quellora Voxhaven in /usr belongs to the system's package manager. Update it through your "
        "package "
        "manager instead.");
  // Every folder whose entries an update renames, and the resource folder, whose old
  // copy is removed afterwards.
  std::vector<fs::path> folders{layout_->prefix / "bin", layout_->prefix / "share",
                                layout_->resources()};
  // Parent folders that do not exist yet are left out; unpack() creates those it needs.
  for (const Replacement& item : update::replacements())
    if (present((layout_->prefix / item.target).parent_path()))
      folders.push_back((layout_->prefix / item.target).parent_path());
  for (const fs::path& folder : folders) {
    if (::access(folder.c_str(), W_OK) != 0)
      return std::unexpected("Quellora Voxhaven cannot update itself: " + folder.string() +
                             " is not writable by this user (" + os_error_text(errno) +
                             "). Update it through your package manager instead.");
  }
  return {};
}

std::expected<void, std::string> LinuxInstaller::install(std::span<const std::uint8_t> archive,
                                                         const std::string& version) {
  if (auto ready = can_install(); !ready) return ready;
  const InstallLayout& layout = *layout_;
  InstallLock lock(layout.prefix / "share");
  if (lock.busy())
    return std::unexpected(std::string("Another update of Quellora Voxhaven is being installed"));
  if (!lock.held())
    return os_failure("Could not lock " + (layout.prefix / "share").string(), lock.error());
  // An earlier install is finished or cleared before anything is staged, or its journal could move
  // in this archive's files. The empty observer keeps those old steps out of this install's
  // reports.
  if (auto recovered = recover_locked(layout, lock, {}); !recovered) return recovered;

  // For failures before the journal is written. Afterwards the staged items are needed to finish,
  // so they must not be cleared.
  auto abandon = [&](Result failed) {
    clear_leftovers(layout);
    return failed;
  };
  if (auto unpacked = unpack(archive, layout); !unpacked) return abandon(unpacked);

  const fs::path staged_version =
      layout.prefix / update::staged_path(fs::path(update::kResourceFolder) / update::kVersionFile);
  const fs::path staged_exe = layout.prefix / update::replacements().back().staged();
  if (!fs::is_regular_file(staged_exe))
    return abandon(
        std::unexpected(std::string("The update archive holds no bin/quellora-voxhaven")));
  auto stamp = file_io::read_file(staged_version);
  if (!stamp)
    return abandon(std::unexpected("The update archive holds no " +
                                   std::string(update::kResourceFolder) + "/" +
                                   std::string(update::kVersionFile)));
  // Build metadata does not make another release ("0.3.0+build.7" is 0.3.0).
  if (!update::same_version(trimmed(*stamp), version))
    return abandon(std::unexpected("The update archive holds version " + trimmed(*stamp) +
                                   ", not the offered " + version));

  // Lists just the items the archive brought; an installed item it does not hold is left alone.
  update::Journal journal{version, {}};
  for (const Replacement& item : update::replacements())
    if (present(layout.prefix / item.staged())) journal.items.push_back(item);
  // Without this, a power cut after the journal is written could leave it naming staged files
  // whose contents had not reached the disk.
  lock.sync();
  if (observer_) observer_("staged");

  // The point of no return: before this the old release stays, after it the update is carried
  // through.
  if (int e = file_io::replace_file(layout.journal(), update::journal_text(journal), 0644); e != 0)
    return abandon(os_failure("Could not write " + layout.journal().string(), e));
  if (observer_) observer_("committed");
  // No abandon() here: journal and staging are kept so that a later recovery can complete the
  // moves.
  if (auto done = recover_locked(layout, lock, observer_); !done)
    return std::unexpected(done.error() + "; the update will be finished at the next start");
  return {};
}

// True only when a journaled install was completed. False covers nothing to do, leftovers of an
// uncommitted install cleared away, and another copy holding the lock.
std::expected<bool, std::string> finish_interrupted_install(const InstallLayout& layout) {
  const fs::path journal = layout.journal();
  // A look without the lock, so a start with nothing pending does not take it.
  bool anything = present(journal);
  for (const Replacement& item : update::replacements())
    anything =
        anything || present(layout.prefix / item.staged()) || present(layout.prefix / item.aside());
  if (!anything) return false;
  InstallLock lock(layout.prefix / "share");
  if (lock.busy()) return false;  // another copy is installing right now
  if (!lock.held())
    return std::unexpected(
        os_failure("Could not lock " + (layout.prefix / "share").string(), lock.error()).error());
  // Asked again under the lock, since another copy may have finished the install after the first
  // look.
  const bool journaled = present(journal);
  if (auto done = recover_locked(layout, lock, {}); !done) return std::unexpected(done.error());
  return journaled;
}

}  // namespace voxhaven::platform
