// The updater end to end against a local HTTPS feed: the program's own HTTPS client,
// signature check and installer, a release made by scripts/release and signed by
// minisign, installs into temporary prefixes, and installs killed half-way.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/http_client_curl.h"
#include "platform/linux/installer_linux.h"
#include "update/minisign.h"
#include "update/update_feed.h"
#include "update/updater.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds keys, certificates, an old and a new program tree and a signed release once, serves them
// from local servers, then judges updates by comparing a prefix's files with a snapshot or with
// one of those trees. Set-up order matters: certificates come before the servers, and the servers
// before the release, because the feed's links hold the good server's port. Tests share this
// static state, but each update works on its own copied prefix. Updates run in this process, or in
// the probe started from the prefix where a restart, a kill or another user is part of the case.
// The probe calls itself new when its file ends with this mark.
constexpr std::string_view kNewMark = "VOXHAVEN-PROBE-NEW";

// A file that cannot be opened reads as empty text, so a missing file shows up only in the
// comparison that uses the result.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content and makes missing parent folders. The mode is set explicitly, so
// neither the umask nor the mode of an existing file decides it.
void write_file(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the mode changes or another program reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  fs::permissions(path, perms);
}

// The default status of -1 is what a caller sees when no pipe could be made. Otherwise an exit
// code is 0 to 255, and a death by SIGKILL reads as -9.
struct Ran {
  int status = -1;  // exit code, or minus the signal that ended it
  std::string output;
};

// Runs a program without a shell and collects its standard output and error.
Ran run(const std::vector<std::string>& words) {
  int out[2];
  // Close-on-exec removes the pipe's own descriptors from the started program; the copies made by
  // dup2 below do not carry the flag and stay open as its output.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // A program that asks for input gets end of file at once instead of waiting on the terminal.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    // The pointers borrow from `words`, which outlives the exec. execvp wants a null pointer after
    // the last argument and does not change the text, so casting away const is harmless.
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // Returns only on failure. The child then leaves with 127, the shell's code for a command not
    // found, through _exit so that it does not flush buffers or run exit handlers copied from the
    // test process.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // While the parent keeps a write end open, the read loop below never sees end of file.
  close(out[1]);
  Ran ran;
  char buffer[4096];
  // The output is drained before waiting: a child that fills the pipe blocks until someone reads,
  // so waiting first could hang both sides.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    ran.output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return ran;
}

// For set-up commands that have to succeed. The assertion leaves only this function: the failure
// is recorded with the command's output, and the caller carries on.
void must(const std::vector<std::string>& words) {
  Ran ran = run(words);
  ASSERT_EQ(ran.status, 0) << words[0] << ": " << ran.output;
}

// Every file below `root` by its relative path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is sorted by path, so two trees compare equal whatever order the directory walk took.
  // Modes and empty folders are not recorded, but a left-over staging file would be an extra
  // entry.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory())
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  return files;
}

// The test feed server, stopped by closing its standard input (and by its lifetime).
class FeedServer {
 public:
  // Starts the server and blocks until it has printed its port as the first line of output. If a
  // pipe, the fork or the program fails, the port stays 0, which the suite's set-up checks for.
  FeedServer(const fs::path& root, const fs::path& cert, const fs::path& key, bool plain) {
    int in[2], out[2];
    // Without close-on-exec, programs started later would inherit the write end of this server's
    // standard input, and closing it here would no longer give the server end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      std::vector<std::string> words{"python3", FEED_SERVER, root, cert, key, "--lifetime", "900"};
      if (plain) words.push_back("--plain");
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] still open here, a server that died before
    // printing its port would leave the read below waiting for ever.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    // One byte at a time up to the newline. End of file also ends the loop; an empty line then
    // becomes port 0 through atoi.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~FeedServer() {
    // Closing the input is the request to stop; the steps below only deal with a server that has
    // not ended yet.
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status;
      // With WNOHANG, 0 means still running. The server gets 200 ms to leave by itself and is then
      // killed; the last wait blocks so that no zombie remains.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        usleep(200000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
        }
      }
    }
  }
  int port() const { return port_; }

 private:
  // The values of an object whose server never started: the destructor then neither closes nor
  // waits. A failed fork also stores -1 here.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The static members live for the whole suite. Tests add feeds and archives under root_, but leave
// latest.json and the release archive as set-up made them, so they do not depend on each other's
// order.
class UpdateHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/voxhaven-update-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array. The folder it
    // makes is open to its owner only, hence the wider mode that follows.
    dir_ = mkdtemp(pattern);
    // Readable by everyone: one test runs the installed program as another user.
    fs::permissions(dir_, fs::perms(0755));
    make_certificates();
    // -W makes a key without a password, so signing later needs no one at the keyboard. The second
    // pair exists for signatures that are valid but made by a key the updater does not hold.
    must({"minisign", "-G", "-W", "-p", (dir_ / "test.pub").string(), "-s",
          (dir_ / "test.key").string()});
    must({"minisign", "-G", "-W", "-p", (dir_ / "other.pub").string(), "-s",
          (dir_ / "other.key").string()});
    // The whole text of the public key file is encoded, its comment line included, and that is the
    // form handed to the updater.
    pubkey_ = update::encode_base64(bytes(read_file(dir_ / "test.pub")));

    root_ = dir_ / "www";
    fs::create_directories(root_);
    good_ = std::make_unique<FeedServer>(root_, dir_ / "server.pem", dir_ / "server.key", false);
    other_host_ =
        std::make_unique<FeedServer>(root_, dir_ / "elsewhere.pem", dir_ / "elsewhere.key", false);
    plain_ = std::make_unique<FeedServer>(root_, "", "", true);
    // Checked before the release is made, since url("") below puts this port into the feed.
    ASSERT_GT(good_->port(), 0);
    ASSERT_GT(other_host_->port(), 0);
    ASSERT_GT(plain_->port(), 0);

    // Both executables are the same probe; the new one has the mark appended. The loader ignores
    // bytes after the end of the program image, so the marked copy still runs.
    make_layout(dir_ / "old", "0.1.3", read_file(UPDATE_PROBE));
    make_layout(dir_ / "new", "0.1.4", read_file(UPDATE_PROBE) + std::string(kNewMark));
    // The new version gains one resource file and loses another. A tree equal to it after an
    // update therefore shows that the resources were replaced, not merged.
    write_file(dir_ / "new/share/quellora-voxhaven/sounds/chime.txt", "new resource file");
    fs::remove(dir_ / "new/share/quellora-voxhaven/old-only.txt");
    // The release script writes the archive, its signature and latest.json straight into the
    // served folder. url("") ends in a slash, so the file name can follow it directly.
    must({RELEASE_SCRIPT, "--from-stage", (dir_ / "new").string(), "--version", "0.1.4", "--key",
          (dir_ / "test.key").string(), "--base-url", url(""), "--out", root_.string(), "--notes",
          "Test notes"});
    // Has to match the name the release script gives the archive; the feeds, signatures and
    // expected messages below are built from it.
    artifact_ = "quellora-voxhaven-0.1.4-linux-x86_64.tar.gz";
  }

  static void TearDownTestSuite() {
    // The servers stop before their folder is removed. The error code keeps a failed removal from
    // throwing out of the tear-down.
    good_.reset();
    other_host_.reset();
    plain_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A view, not a copy: the text has to outlive it. Passing a temporary works within one
  // expression, since the temporary lives until that expression ends.
  static std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  static std::string url(const std::string& path, int port = 0) {
    return "https://127.0.0.1:" + std::to_string(port ? port : good_->port()) + "/" + path;
  }

  // Makes two authorities and two server certificates. The rogue authority signs nothing: a test
  // trusts it in place of the real one, so the good server's chain leads nowhere.
  static void make_certificates() {
    const std::string d = dir_.string();
    // Makes a key and a request, then has `ca` sign it. The subject alternative name is given in a
    // file at the signing step, and it is what clients match the host against. The authority's
    // files must already exist.
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& san) {
      must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj",
            "/CN=" + name});
      write_file(dir_ / (name + ".ext"), "subjectAltName=" + san + "\n");
      must({"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/" + ca + ".pem",
            "-CAkey", d + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-out",
            d + "/" + name + ".pem", "-extfile", d + "/" + name + ".ext"});
    };
    // Both authorities have to exist before issue() runs. Each is self-signed and marked as a CA
    // that may sign certificates, so that a rejection comes from trust and not from a malformed
    // authority.
    for (const char* ca : {"ca", "rogue-ca"})
      must({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-256",
            "-nodes",
            "-keyout",
            d + "/" + ca + ".key",
            "-out",
            d + "/" + ca + ".pem",
            "-days",
            "2",
            "-subj",
            std::string("/CN=") + ca,
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
    issue("server", "ca", "IP:127.0.0.1,DNS:localhost");
    issue("elsewhere", "ca", "DNS:updates.elsewhere.test");
    // The probe may run as another user, who has to read this file whatever the umask was.
    fs::permissions(dir_ / "ca.pem", fs::perms(0644));
  }

  // An installed layout of `version` below `prefix`.
  static void make_layout(const fs::path& prefix, const std::string& version,
                          const std::string& exe) {
    // The version, or the mark in the executable, goes into every file except old-only.txt. A
    // half-replaced tree therefore equals neither the old nor the new one.
    write_file(prefix / "bin/quellora-voxhaven", exe, fs::perms(0755));
    write_file(prefix / "share/quellora-voxhaven/version", version + "\n");
    write_file(prefix / "share/quellora-voxhaven/old-only.txt", "a file only the old version has");
    write_file(prefix / "share/quellora-voxhaven/readme.txt", "resources of " + version);
    write_file(prefix / "share/applications/quellora-voxhaven.desktop",
               "[Desktop Entry]\nName=QV " + version + "\n");
    write_file(prefix / "share/icons/hicolor/128x128/apps/quellora-voxhaven.png",
               "icon of " + version);
  }

  // A prefix with the old version installed, as a user would have it.
  fs::path installed_prefix() {
    // Counts over the whole suite, so no test or case meets files left by an earlier one. The
    // prefixes go away with the suite's folder.
    static int count = 0;
    fs::path prefix = dir_ / ("prefix-" + std::to_string(++count));
    fs::copy(dir_ / "old", prefix, fs::copy_options::recursive);
    return prefix;
  }

  // base64 of the .minisig text that minisign writes for `file` with `key`; the trusted
  // comment names the file, as the release script's does.
  static std::string sign(const fs::path& file, const std::string& key = "test.key") {
    // The signature is written beside the file. The name in the trusted comment matters: the
    // updater compares it with the file name in the archive's address, so a file has to be signed
    // under the name it is served by.
    must({"minisign", "-S", "-s", (dir_ / key).string(), "-m", file.string(), "-x",
          file.string() + ".minisig", "-t", "test signature file:" + file.filename().string()});
    return update::encode_base64(bytes(read_file(file.string() + ".minisig")));
  }

  static void write_feed(const std::string& name, const std::string& version,
                         const std::string& archive_url, const std::string& signature) {
    // The inner braces become nested objects, giving platforms, then linux-x86_64, then url and
    // signature. Only the arguments vary, so a feed differs from a good one just where its test
    // says.
    write_file(
        root_ / name,
        json{{"version", version},
             {"notes", "n"},
             {"pub_date", "2026-12-17T10:00:00Z"},
             {"platforms", {{"linux-x86_64", {{"url", archive_url}, {"signature", signature}}}}}}
            .dump());
  }

  static std::string release_signature() {
    // Fits only the unchanged release under its own name; feeds for damaged or renamed copies use
    // it for that reason.
    return update::encode_base64(bytes(read_file(root_ / (artifact_ + ".minisig"))));
  }

  // Check, then download and install into `prefix` in this process; "installed",
  // "no update" or the error.
  static std::string update_in_process(const fs::path& prefix, const std::string& endpoint,
                                       const fs::path& ca = dir_ / "ca.pem",
                                       std::vector<json>* events = nullptr) {
    // The running version is fixed at 0.1.3 to agree with the old tree; it is not read from the
    // prefix.
    update::UpdaterConfig config{{endpoint}, pubkey_, "0.1.3", std::string(update::kPlatformKey)};
    update::Updater updater(
        config, std::make_shared<platform::CurlHttpClient>(platform::CurlOptions{.ca_file = ca}),
        std::make_shared<platform::LinuxInstaller>(update::InstallLayout{prefix}));
    auto offer = updater.check();
    // The answer has two layers: an error if the check failed, and otherwise an offer that may be
    // empty when the feed has nothing newer.
    if (!offer) return offer.error();
    if (!*offer) return "no update";
    auto done = updater.download_and_install(**offer, [&](const update::Progress& p) {
      if (events) events->push_back(update::progress_message(p));
    });
    return done ? "installed" : done.error();
  }

  static inline fs::path dir_, root_;
  static inline std::string pubkey_, artifact_;
  static inline std::unique_ptr<FeedServer> good_, other_host_, plain_;
};

TEST_F(UpdateHttps, AReleaseIsFoundInstalledAndRestartedIntoEndToEnd) {
  const fs::path prefix = installed_prefix();
  Ran ran = run({(prefix / "bin/quellora-voxhaven").string(), "update", url("latest.json"),
                 (dir_ / "ca.pem").string(), pubkey_});
  // The probe returns 3 when its restart fails, so 0 has to come from the restarted program. That
  // one ran the same update command again and found nothing newer.
  ASSERT_EQ(ran.status, 0) << ran.output;
  // The old program installs and restarts; the new one finds itself up to date.
  EXPECT_TRUE(
      ran.output.starts_with("start exe=old resources=0.1.3\nevent {\"data\":{\"contentLength\":"))
      << ran.output;
  // Only the start and the end are compared, because the number of progress events between them
  // depends on how the download is split into chunks.
  EXPECT_TRUE(
      ran.output.ends_with("event {\"data\":{},\"event\":\"Finished\"}\ninstalled 0.1.4\n"
                           "start exe=new resources=0.1.4\nup to date\n"))
      << ran.output;
  // Equality in both directions: new files are there, old-only.txt is gone, and no staging or
  // backup file is left in the prefix.
  EXPECT_EQ(snapshot(prefix), snapshot(dir_ / "new"));
}

TEST_F(UpdateHttps, ProgressCountsEveryByteOfTheArchive) {
  const fs::path prefix = installed_prefix();
  std::vector<json> events;
  ASSERT_EQ(update_in_process(prefix, url("latest.json"), dir_ / "ca.pem", &events), "installed");
  const auto size = fs::file_size(root_ / artifact_);
  // Started, at least one chunk, and Finished. This has to hold before the loop below leaves out
  // the first and last events.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}, {"data", json::object()}}));
  std::uint64_t total = 0;
  // Each event carries the length of its own chunk and not a running total, so the sum has to
  // equal the archive's size. Writing i + 1 < size avoids subtracting from an unsigned number.
  for (std::size_t i = 1; i + 1 < events.size(); ++i)
    total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(total, size);
  EXPECT_EQ(snapshot(prefix), snapshot(dir_ / "new"));
}

TEST_F(UpdateHttps, TheFeedWrittenByTheReleaseScriptDescribesTheRelease) {
  const json feed = json::parse(read_file(root_ / "latest.json"));
  EXPECT_EQ(feed["version"], "0.1.4");
  EXPECT_EQ(feed["notes"], "Test notes");
  EXPECT_EQ(feed["platforms"]["linux-x86_64"]["url"], url(artifact_));
  EXPECT_EQ(feed["platforms"]["linux-x86_64"]["signature"], release_signature());
  // Signed prehashed, with the file named in the trusted comment.
  auto signature = update::parse_feed_signature(
      feed["platforms"]["linux-x86_64"]["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->algorithm, update::SignatureAlgorithm::Prehashed);
  EXPECT_EQ(signature->trusted_comment, "quellora-voxhaven 0.1.4 linux-x86_64 file:" + artifact_);
  // minisign checks the release too, finding the signature beside the archive, so the result does
  // not rest on the program's own code alone.
  must({"minisign", "-V", "-q", "-p", (dir_ / "test.pub").string(), "-m",
        (root_ / artifact_).string()});
}

TEST_F(UpdateHttps, TheSameOrAnOlderVersionIsNoUpdate) {
  // An equal version, a lower one, and a pre-release, which ranks below its release: 0.1.3-rc.1
  // comes before 0.1.3.
  for (const char* version : {"0.1.3", "0.1.2", "0.1.3-rc.1"}) {
    const std::string name = std::string("feed-") + version + ".json";
    // Archive and signature are genuine, so the version alone can stop the install.
    write_feed(name, version, url(artifact_), release_signature());
    const fs::path prefix = installed_prefix();
    const auto before = snapshot(prefix);
    EXPECT_EQ(update_in_process(prefix, url(name)), "no update") << version;
    EXPECT_EQ(snapshot(prefix), before) << version;
  }
}

TEST_F(UpdateHttps, ARedirectToHttpsIsFollowed) {
  const fs::path prefix = installed_prefix();
  EXPECT_EQ(update_in_process(prefix, url("redirect-https/latest.json")), "installed");
}

TEST_F(UpdateHttps, EveryFailureIsNamedAndLeavesTheInstalledProgramAlone) {
  // Feeds and archives that go wrong in one way each.
  const fs::path other_file = root_ / "other.bin";
  write_file(other_file, "not the release");
  // The signature is sound but covers other bytes, and its comment names other.bin too. The
  // expected answer is the mismatch, not the wrong name.
  write_feed("bad-signature.json", "0.1.4", url(artifact_), sign(other_file));
  // Copied under a name of its own so that the second key can sign it there; bytes, name and
  // signature agree, and only the key is wrong.
  fs::copy_file(root_ / artifact_, root_ / "another-key.tar.gz",
                fs::copy_options::overwrite_existing);
  write_feed("another-key.json", "0.1.4", url("another-key.tar.gz"),
             sign(root_ / "another-key.tar.gz", "other.key"));
  // One flipped bit in the middle keeps the size the same, so the length cannot give the change
  // away.
  std::string tampered = read_file(root_ / artifact_);
  tampered[tampered.size() / 2] ^= 0x01;
  write_file(root_ / "tampered.tar.gz", tampered);
  write_feed("tampered.json", "0.1.4", url("tampered.tar.gz"), release_signature());
  write_feed("truncated.json", "0.1.4", url("truncated/" + artifact_), release_signature());
  // The genuine release file and signature, served under another file's name.
  fs::copy_file(root_ / artifact_, root_ / "renamed.tar.gz", fs::copy_options::overwrite_existing);
  write_feed("renamed.json", "0.1.4", url("renamed.tar.gz"), release_signature());
  write_feed("http-archive.json", "0.1.4",
             "http://127.0.0.1:" + std::to_string(plain_->port()) + "/" + artifact_,
             release_signature());
  write_feed("missing-archive.json", "0.1.4", url("missing.tar.gz"), release_signature());
  // Well-formed JSON of a little over 100000 bytes, so the 65536-byte limit rejects it and not the
  // parser.
  write_file(root_ / "big.json",
             R"({"version":"0.1.4","notes":")" + std::string(100000, 'x') + "\"}");
  write_file(root_ / "malformed.json", R"({"version":"0.1.4","platforms":{)");
  // Properly signed archives that must still not be installed.
  const fs::path foreign = dir_ / "foreign";
  // The whole new version plus one file outside the program's own folders. Its signature is good,
  // so the check of the archive's entries has to refuse it.
  fs::copy(dir_ / "new", foreign, fs::copy_options::recursive);
  write_file(foreign / "etc/cron.d/job", "* * * * * root sh");
  must({"tar", "-C", foreign.string(), "-czf", (root_ / "foreign.tar.gz").string(), "bin", "share",
        "etc"});
  write_feed("foreign.json", "0.1.4", url("foreign.tar.gz"), sign(root_ / "foreign.tar.gz"));
  // The old tree signed under a feed that offers 0.1.4. The version file inside the archive says
  // 0.1.3 and gives it away.
  must({"tar", "-C", (dir_ / "old").string(), "-czf", (root_ / "rollback.tar.gz").string(), "bin",
        "share"});
  write_feed("rollback.json", "0.1.4", url("rollback.tar.gz"), sign(root_ / "rollback.tar.gz"));

  // Only the start of the answer is compared, because the rest can hold a key id, a port or a
  // library's own words. Cases trust the real authority unless they name another.
  struct Case {
    const char* name;
    std::string endpoint;
    std::string error;  // the start of the answer
    fs::path ca = dir_ / "ca.pem";
  };
  const std::string plain_feed =
      "http://127.0.0.1:" + std::to_string(plain_->port()) + "/latest.json";
  const std::vector<Case> cases{
      {"bad signature", url("bad-signature.json"),
       "The update's signature does not match the downloaded file"},
      {"signature by another key", url("another-key.json"),
       "The update is signed with another key (key id "},
      {"tampered archive", url("tampered.json"),
       "The update's signature does not match the downloaded file"},
      {"signature for another file", url("renamed.json"),
       "The update's signature is for " + artifact_ + ", not for renamed.tar.gz"},
      {"truncated download", url("truncated.json"),
       "The download of " + url("truncated/" + artifact_) + " broke off"},
      {"archive over plain HTTP", url("http-archive.json"),
       "The update feed's entry for linux-x86_64 is not an HTTPS address: http://127.0.0.1:"},
      {"archive missing", url("missing-archive.json"),
       "Fetching " + url("missing.tar.gz") + " failed: "},
      {"feed over plain HTTP", plain_feed,
       "Refused " + plain_feed + ": updates are fetched over HTTPS only"},
      {"certificate for another host", url("latest.json", other_host_->port()),
       "The server of " + url("latest.json", other_host_->port()) + " could not be trusted: "},
      {"certificate from an untrusted authority", url("latest.json"),
       "The server of " + url("latest.json") + " could not be trusted: ", dir_ / "rogue-ca.pem"},
      {"redirect to HTTP", url("redirect-http/latest.json"),
       "Refused " + url("redirect-http/latest.json") +
           ": it redirects to an address that is not HTTPS"},
      {"oversized feed", url("big.json"),
       "The answer from " + url("big.json") + " is larger than 65536 bytes"},
      {"malformed feed", url("malformed.json"), "The update feed is not valid JSON: "},
      {"archive with a foreign entry", url("foreign.json"),
       "The update archive holds an unexpected entry: etc/"},
      {"older archive under a newer feed", url("rollback.json"),
       "The update archive holds version 0.1.3, not the offered 0.1.4"},
  };
  // Each case gets a fresh prefix, so a case that wrongly installs cannot affect the next. The
  // snapshot also catches staging files left behind by a failure.
  for (const Case& c : cases) {
    const fs::path prefix = installed_prefix();
    const auto before = snapshot(prefix);
    const std::string answer = update_in_process(prefix, c.endpoint, c.ca);
    EXPECT_TRUE(answer.starts_with(c.error)) << c.name << ": " << answer;
    EXPECT_EQ(snapshot(prefix), before) << c.name;
  }
}

TEST_F(UpdateHttps, APrefixTheUserCannotWriteIsLeftToThePackageManager) {
  const fs::path prefix = installed_prefix();
  const std::string exe = (prefix / "bin/quellora-voxhaven").string();
  std::vector<std::string> command{exe, "update", url("latest.json"), (dir_ / "ca.pem").string(),
                                   pubkey_};
  // Permission bits do not hold back root, so removing them would prove nothing there; user 65534
  // does not own the prefix and cannot write to it. An ordinary user owns the prefix, so the write
  // bit is taken from bin instead.
  if (geteuid() == 0) {
    // root may write anywhere: run the program as nobody, as a user would.
    command.insert(command.begin(),
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  } else {
    fs::permissions(prefix / "bin", fs::perms(0555));
  }
  const auto before = snapshot(prefix);
  Ran ran = run(command);
  // The probe returns 2 when the check or the install reports an error; the end of its output then
  // carries the message.
  EXPECT_EQ(ran.status, 2) << ran.output;
  EXPECT_TRUE(ran.output.ends_with(
      "error: Quellora Voxhaven cannot update itself: " + (prefix / "bin").string() +
      " is not writable by this user (Permission denied (os error 13)). Update it "
      "through your package manager instead.\n"))
      << ran.output;
  // Given back before the tear-down, since files cannot be deleted from a folder without write
  // permission.
  fs::permissions(prefix / "bin", fs::perms(0755));
  EXPECT_EQ(snapshot(prefix), before);
}

TEST_F(UpdateHttps, AnInstallKilledAtAnyStepLeavesTheOldOrTheNewProgram) {
  struct Case {
    const char* step;
    const char* started;  // what the next start runs
  };
  // The steps in the order the installer reports them. A kill before the commit leaves the old
  // program; from the commit on, the next start completes the moves; after the last step there is
  // nothing to complete. The executable moves last of the four parts.
  for (auto [step, started] : {
           Case{"staged", "start exe=old resources=0.1.3\n"},
           Case{"committed", "finished an interrupted install\nstart exe=new resources=0.1.4\n"},
           Case{"moved share/quellora-voxhaven",
                "finished an interrupted install\nstart exe=new resources=0.1.4\n"},
           Case{"moved share/applications/quellora-voxhaven.desktop",
                "finished an interrupted install\nstart exe=new resources=0.1.4\n"},
           Case{"moved share/icons/hicolor/128x128/apps/quellora-voxhaven.png",
                "finished an interrupted install\nstart exe=new resources=0.1.4\n"},
           Case{"moved bin/quellora-voxhaven",
                "finished an interrupted install\nstart exe=new resources=0.1.4\n"},
           Case{"finished", "start exe=new resources=0.1.4\n"},
       }) {
    const fs::path prefix = installed_prefix();
    const std::string exe = (prefix / "bin/quellora-voxhaven").string();
    // The probe sends itself SIGKILL from the installer's step callback, so no handler or
    // destructor can tidy up.
    Ran killed = run({exe, "install", (root_ / artifact_).string(), "0.1.4", step});
    // A step name the installer never reports would let the install end normally with 0, so this
    // also guards the names in the table.
    EXPECT_EQ(killed.status, -SIGKILL) << step << ": " << killed.output;
    // After recovery the probe restarts itself, so the start line comes from the program now in
    // place. Exit code 0 shows that the restart worked.
    Ran next = run({exe, "start"});
    EXPECT_EQ(next.status, 0) << step;
    EXPECT_EQ(next.output, started) << step;
    // The expected tree follows from the version in the start line: resources=0.1.3 means
    // untouched, anything else means completely new.
    EXPECT_EQ(snapshot(prefix),
              snapshot(dir_ / (std::string(started).ends_with("0.1.3\n") ? "old" : "new")))
        << step;
  }
}

}  // namespace
}  // namespace voxhaven
