/*
 * Tests the updater from feed check through download and signature check to install, then its
 * settings and the plugin that a page calls. Fixture signs an archive and publishes it with a feed
 * in FakeHttp, while FakeInstaller records what it is given. The tests share these fakes with the
 * updater through shared pointers, so they can spoil an answer beforehand and read the records
 * afterwards. The plugin tests take the same path through PluginCall, which blocks until the
 * answer arrives. A check must find an update before anything can be downloaded.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shell/invoke.h"
#include "shell/updater_plugin.h"
#include "support/app_handle_double.h"
#include "support/minisign_signer.h"
#include "update/update_feed.h"

namespace voxhaven {
namespace {

using nlohmann::json;
using testing::MinisignSigner;

constexpr const char* kFeedUrl = "https://updates.test/updates/voxhaven-stable/latest.json";
// The signer's trusted comment names "test.tar.gz".
constexpr const char* kArchiveUrl = "https://updates.test/releases/test.tar.gz";

// Serves fixed bodies in chunks of `chunk` bytes, or an error per address.
struct FakeHttp : update::HttpClient {
  // An address that is in neither map is answered with a 404 error.
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::string> errors;
  // Holds failed requests as well, since get records the address before it decides the outcome.
  // Tests use it to prove that something was not requested.
  std::vector<std::string> fetched;
  // Must be above zero, or the loop in get would not advance. The fixture's 150011 bytes arrive as
  // three chunks of 40000 and one of 30011.
  std::size_t chunk = 40000;
  bool announce_length = true;

  // Calls the sink's started once, then data with the body's pieces in order. Every error is
  // returned before started, so a failed fetch delivers nothing to the sink.
  std::expected<void, std::string> get(const std::string& url, const update::HttpLimits& limits,
                                       const update::HttpSink& sink) override {
    fetched.push_back(url);
    // Errors win over bodies, so a test can make an address fail although the fixture has already
    // published a body there.
    if (auto e = errors.find(url); e != errors.end()) return std::unexpected(e->second);
    auto body = bodies.find(url);
    if (body == bodies.end()) return std::unexpected("Fetching " + url + " failed: 404");
    // A body of exactly max_bytes is still served.
    if (body->second.size() > limits.max_bytes) return std::unexpected(std::string("too large"));
    sink.started(announce_length ? std::optional<std::uint64_t>(body->second.size())
                                 : std::nullopt);
    for (std::size_t at = 0; at < body->second.size(); at += chunk)
      sink.data(MinisignSigner::bytes_of(std::string_view(body->second).substr(at, chunk)));
    return {};
  }
};

// The refusal lives in can_install alone; install succeeds whatever refuse holds. A test that sets
// refuse therefore passes only if the updater asks can_install first.
struct FakeInstaller : update::Installer {
  bool is_installed = true;
  std::optional<std::string> refuse;
  bool installed() const override { return is_installed; }
  std::vector<std::pair<std::string, std::string>> archives;  // archive, version
  std::expected<void, std::string> can_install() override {
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  std::expected<void, std::string> install(std::span<const std::uint8_t> archive,
                                           const std::string& version) override {
    // The span only borrows the bytes, so they are copied for the test to compare later.
    archives.emplace_back(std::string(archive.begin(), archive.end()), version);
    return {};
  }
};

struct Fixture {
  MinisignSigner signer;
  // 150000 bytes plus the 11 of "archive end" make 150011, the length expected in the Started
  // event. That is more than one chunk of FakeHttp, so the pieces have to be joined.
  std::string archive = std::string(150000, 'a') + "archive end";
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();

  Fixture() { serve(signer.sign(archive)); }
  // Wraps the signature text in base64, the form the feed carries. serve_field skips that step so
  // that a test can publish a broken field.
  void serve(const std::string& signature_text, const std::string& version = "0.1.4") {
    serve_field(MinisignSigner::base64(signature_text), version);
  }
  // `signature` as the feed's field, written as it is.
  void serve_field(const std::string& signature, const std::string& version = "0.1.4") {
    http->bodies[kFeedUrl] =
        json{{"version", version},
             {"notes", "Notes"},
             {"platforms", {{"linux-x86_64", {{"url", kArchiveUrl}, {"signature", signature}}}}}}
            .dump();
    // The archive is published again with each feed, which undoes an earlier change to its body. A
    // test has to spoil the archive after serving, not before.
    http->bodies[kArchiveUrl] = archive;
  }
  // The running version 0.1.3 is one step below the 0.1.4 served by default, so a check finds an
  // update unless a test says otherwise.
  update::UpdaterConfig config() const {
    return {{kFeedUrl}, signer.public_key_base64(), "0.1.3", std::string(update::kPlatformKey)};
  }
  update::Updater updater() { return update::Updater(config(), http, installer); }
};

// Runs a check and then the install, and returns the progress events as the JSON messages a page
// would get. The outcome goes through the pointer, so the events can be examined even when the
// install fails.
std::vector<json> install_events(update::Updater& updater,
                                 std::expected<void, std::string>* result) {
  std::vector<json> events;
  auto offer = updater.check();
  EXPECT_TRUE(offer && *offer);
  *result = updater.download_and_install(
      **offer, [&](const update::Progress& p) { events.push_back(update::progress_message(p)); });
  return events;
}

TEST(Updater, InstallsAVerifiedArchiveReportingProgressInOrder) {
  Fixture f;
  auto updater = f.updater();
  std::expected<void, std::string> result;
  auto events = install_events(updater, &result);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(f.installer->archives.size(), 1u);
  EXPECT_EQ(f.installer->archives[0].first, f.archive);
  EXPECT_EQ(f.installer->archives[0].second, "0.1.4");

  // The smallest complete run is Started, one Progress and Finished. The exact number is left
  // open, because only the order and the sum of the chunk lengths matter here.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json::parse(R"({"event":"Started","data":{"contentLength":150011}})"));
  EXPECT_EQ(events.back(), json::parse(R"({"event":"Finished","data":{}})"));
  std::uint64_t total = 0;
  // Skips the first and last events, which were compared above.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, f.archive.size());
}

TEST(Updater, AnUnannouncedLengthStartsWithNull) {
  Fixture f;
  f.http->announce_length = false;
  auto updater = f.updater();
  std::expected<void, std::string> result;
  auto events = install_events(updater, &result);
  ASSERT_TRUE(result);
  EXPECT_EQ(events.front(), json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
}

TEST(Updater, NothingIsInstalledUnlessTheSignatureHolds) {
  MinisignSigner other;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
    std::string error;
  };
  // The expected text for the foreign key stops after "expected ", because the fixture whose key
  // id would follow is only created in the loop below.
  const std::vector<Case> cases{
      {"tampered archive", [](Fixture& f) { f.http->bodies[kArchiveUrl].back() = 'X'; },
       "The update's signature does not match the downloaded file"},
      {"truncated archive", [](Fixture& f) { f.http->bodies[kArchiveUrl].resize(1000); },
       "The update's signature does not match the downloaded file"},
      {"signed by another key", [&](Fixture& f) { f.serve(other.sign(f.archive)); },
       "The update is signed with another key (key id " + update::key_id_text(other.key_id()) +
           ", expected "},
      {"signature not base64", [](Fixture& f) { f.serve_field("%%"); },
       "The update's signature is not a minisign signature: the feed's signature is not base64"},
      // A genuine signature of another release file (an older, vulnerable one).
      {"signature names another file",
       [](Fixture& f) {
         // The right key signs the right bytes, so only the file name in the trusted comment can
         // cause the refusal. It has to match test.tar.gz, the last part of the archive's address.
         f.serve(f.signer.sign(MinisignSigner::bytes_of(f.archive), true,
                               "timestamp:1797000000\tfile:qv-0.1.2.tar.gz"));
       },
       "The update's signature is for qv-0.1.2.tar.gz, not for test.tar.gz"},
      {"signature names no file",
       [](Fixture& f) {
         f.serve(f.signer.sign(MinisignSigner::bytes_of(f.archive), true, "timestamp:1797000000"));
       },
       "The update's signature does not name the file it signs"},
      {"download fails",
       [](Fixture& f) { f.http->errors[kArchiveUrl] = "The download of x broke off"; },
       "The download of x broke off"},
      {"installer refuses", [](Fixture& f) { f.installer->refuse = "cannot write"; },
       "cannot write"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps one case's damage out of the next.
    Fixture f;
    c.spoil(f);
    auto updater = f.updater();
    std::expected<void, std::string> result;
    // The helper also expects the check to offer an update, so these faults must surface in the
    // install step and not in the check.
    install_events(updater, &result);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    EXPECT_TRUE(f.installer->archives.empty()) << c.name;
  }
}

TEST(Updater, RefusalsThatNeedNoDownloadComeBeforeIt) {
  // The second case is valid base64 around text that is no minisign signature, so it can be
  // refused from the feed alone.
  for (auto spoil : std::vector<std::function<void(Fixture&)>>{
           [](Fixture& f) {
             f.installer->refuse = "Update it through your package manager instead.";
           },
           [](Fixture& f) { f.serve("not a signature"); }}) {
    Fixture f;
    spoil(f);
    auto updater = f.updater();
    std::expected<void, std::string> result;
    auto events = install_events(updater, &result);
    EXPECT_FALSE(result);
    EXPECT_TRUE(events.empty());
    // Only the feed's address was requested, which shows that the archive's download never began.
    EXPECT_EQ(f.http->fetched, std::vector<std::string>{kFeedUrl});
  }
}

TEST(Updater, CheckTriesTheEndpointsInOrder) {
  Fixture f;
  auto config = f.config();
  // The first endpoint cannot be fetched, the second answers with something that is not JSON, and
  // the third is good. Both kinds of failure must move the check on to the next endpoint.
  config.endpoints = {"https://down.test/latest.json", "https://bad.test/latest.json", kFeedUrl};
  f.http->errors["https://down.test/latest.json"] =
      "Could not fetch https://down.test/latest.json: refused";
  f.http->bodies["https://bad.test/latest.json"] = "<html>";
  update::Updater updater(config, f.http, f.installer);
  auto offer = updater.check();
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "0.1.4");

  // With the good endpoint gone, the error reported is that of the last one tried, the invalid
  // JSON, and not the refused connection of the first.
  config.endpoints.pop_back();
  auto failed = update::Updater(config, f.http, f.installer).check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("The update feed is not valid JSON")) << failed.error();

  // The feed now names the running version 0.1.3, so the check succeeds with an empty optional.
  f.serve(f.signer.sign(f.archive), "0.1.3");
  auto none = f.updater().check();
  EXPECT_TRUE(none && !*none);
}

TEST(Updater, ACopyThatIsNotInstalledIsOfferedNothingAndFetchesNothing) {
  Fixture f;
  f.installer->is_installed = false;
  auto none = f.updater().check();
  EXPECT_TRUE(none && !*none);
  // The check has to stop before it asks for the feed, not merely discard the result.
  EXPECT_TRUE(f.http->fetched.empty());
}

TEST(UpdaterConfig, ReadsTheManifestsSettings) {
  MinisignSigner signer;
  // The "windows" block must be accepted without an error. The platform is not among the settings,
  // yet the result has to carry it.
  auto ok = update::updater_config_from(json{{"endpoints", {kFeedUrl}},
                                             {"pubkey", signer.public_key_base64()},
                                             {"windows", {{"installMode", "passive"}}}},
                                        "0.1.3");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->endpoints, std::vector<std::string>{kFeedUrl});
  EXPECT_EQ(ok->platform, "linux-x86_64");
  struct Case {
    json settings;
    const char* error;
  };
  // Each row has one fault and is otherwise complete, so the error cannot come from another
  // setting. A missing key and an unreadable key have separate messages.
  for (const auto& [settings, error] : std::vector<Case>{
           {json{{"pubkey", signer.public_key_base64()}},
            "The updater's settings name no endpoint"},
           {json{{"endpoints", {"http://updates.test/latest.json"}},
                 {"pubkey", signer.public_key_base64()}},
            "The updater's endpoints must be HTTPS addresses"},
           {json{{"endpoints", {kFeedUrl}}}, "The updater's settings have no public key"},
           {json{{"endpoints", {kFeedUrl}}, {"pubkey", "abc"}},
            "The update public key is not a minisign public key"},
       })
    EXPECT_EQ(update::updater_config_from(settings, "0.1.3").error(), error);
}

// The page's calls through the plugin, answered from its worker thread.
struct PluginCall {
  // Guards answer and messages, which the callbacks fill while the test's thread waits in run.
  std::mutex mutex;
  std::condition_variable changed;
  // Stays set once it has arrived. Use a new PluginCall for each command, because a second run on
  // the same one would find the old answer and return at once.
  std::optional<InvokeAnswer> answer;
  // Pairs of channel id and message. The tests read them without the lock once run has returned,
  // so they rely on no message following the answer.
  std::vector<std::pair<std::uint32_t, json>> messages;

  InvokeAnswer run(Plugin& plugin, testing::AppHandleDouble& app, std::string_view command,
                   json args) {
    Invoke call{"plugin:updater|" + std::string(command),
                std::move(args),
                "main",
                &app,
                InvokeResolver("c",
                               [this](InvokeAnswer a) {
                                 std::lock_guard lock(mutex);
                                 answer = std::move(a);
                                 // Notified with the lock held, so the waiting thread cannot
                                 // return and let the condition variable be destroyed while
                                 // notify_all is still running.
                                 changed.notify_all();
                               }),
                [this](std::uint32_t id, json message) {
                  std::lock_guard lock(mutex);
                  messages.emplace_back(id, std::move(message));
                }};
    EXPECT_TRUE(plugin.handle(command, call));
    std::unique_lock lock(mutex);
    // Testing the answer itself covers one that came before the wait began, as well as spurious
    // wakeups.
    changed.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

// Builds the plugin on the fixture's fakes and hands it the settings as JSON text under the
// "updater" key of the manifest. The manifest's version 0.1.3 is the running version for the
// checks.
Plugin configured_plugin(Fixture& f) {
  Plugin plugin = updater_plugin(f.http, f.installer);
  Manifest manifest;
  manifest.package.version_text = "0.1.3";
  manifest.plugins =
      nlohmann::json{
          {"updater", {{"endpoints", {kFeedUrl}}, {"pubkey", f.signer.public_key_base64()}}}}
          .dump();
  plugin.configure(manifest);
  return plugin;
}

TEST(UpdaterPlugin, ChecksThenInstallsWithProgressOnThePagesChannel) {
  Fixture f;
  Plugin plugin = configured_plugin(f);
  testing::AppHandleDouble app;

  PluginCall early;
  // With no check before it, the command must be answered with an error. The same plugin then
  // completes a check and an install, so the early failure leaves no mark.
  EXPECT_EQ(early.run(plugin, app, "download_and_install", {{"onEvent", {{"__channel__", 7}}}}),
            InvokeAnswer(std::unexpected("No update has been found; check for updates first")));

  PluginCall check;
  auto found = check.run(plugin, app, "check", json::object());
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["version"], "0.1.4");
  EXPECT_EQ((*found)["currentVersion"], "0.1.3");
  EXPECT_EQ((*found)["body"], "Notes");

  PluginCall install;
  // Success without a value is answered with JSON null. The 7 names the page's channel, and each
  // progress message must come back under that id.
  EXPECT_EQ(install.run(plugin, app, "download_and_install", {{"onEvent", {{"__channel__", 7}}}}),
            InvokeAnswer(nullptr));
  ASSERT_EQ(f.installer->archives.size(), 1u);
  ASSERT_GE(install.messages.size(), 3u);
  for (const auto& [id, _] : install.messages) EXPECT_EQ(id, 7u);
  EXPECT_EQ(install.messages.front().second["event"], "Started");
  EXPECT_EQ(install.messages.back().second["event"], "Finished");
}

TEST(UpdaterPlugin, AnUpToDateProgramIsAnsweredWithNull) {
  Fixture f;
  f.serve(f.signer.sign(f.archive), "0.1.3");
  Plugin plugin = configured_plugin(f);
  testing::AppHandleDouble app;
  PluginCall check;
  // Null here means that the check succeeded and found nothing newer; a failed check would be an
  // error answer instead.
  EXPECT_EQ(check.run(plugin, app, "check", json::object()), InvokeAnswer(nullptr));
}

TEST(UpdaterPlugin, DownloadThenInstallInTwoSteps) {
  Fixture f;
  Plugin plugin = configured_plugin(f);
  testing::AppHandleDouble app;
  // One object per command, since each keeps its first answer.
  PluginCall install_first, check, download, install;
  EXPECT_EQ(install_first.run(plugin, app, "install", json::object()),
            InvokeAnswer(std::unexpected("No update has been downloaded; download it first")));
  ASSERT_TRUE(check.run(plugin, app, "check", json::object()));
  EXPECT_EQ(download.run(plugin, app, "download", {{"onEvent", {{"__channel__", 3}}}}),
            InvokeAnswer(nullptr));
  // The download alone must not reach the installer. The plugin has to keep the downloaded update
  // until the separate install command, which carries no arguments.
  EXPECT_TRUE(f.installer->archives.empty());
  EXPECT_EQ(install.run(plugin, app, "install", json::object()), InvokeAnswer(nullptr));
  EXPECT_EQ(f.installer->archives.size(), 1u);
}

}  // namespace
}  // namespace voxhaven
