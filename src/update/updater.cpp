/*
 * Drives an update from settings to installation. updater_config_from validates the settings,
 * check fetches the feed and returns an offer, download turns that offer into archive bytes that
 * passed the signature and file name checks, and install hands them to the platform's installer.
 * The archive is held in memory throughout, and nothing reaches the installer until download has
 * succeeded. Expected failures travel as error texts.
 */
#include "update/updater.h"

#include <chrono>
#include <utility>

#include "update/minisign.h"
#include "update/update_feed.h"

namespace voxhaven::update {
namespace {

using Clock = std::chrono::steady_clock;

// Progress goes to the page by script evaluation: one event per 64 KiB or per tenth
// of a second, whichever comes first, is plenty for a progress bar.
constexpr std::uint64_t kProgressBytes = 64 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

constexpr HttpLimits kFeedLimits{kMaxFeedBytes, std::chrono::seconds(30)};

}  // namespace

// One bad endpoint refuses the whole configuration instead of being skipped. The platform and the
// archive size limit are not read from the settings and keep their defaults.
std::expected<UpdaterConfig, std::string> updater_config_from(const nlohmann::json& settings,
                                                              std::string current_version) {
  UpdaterConfig config;
  config.current_version = std::move(current_version);
  if (!settings.is_object()) return std::unexpected("The updater has no settings");
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return std::unexpected("The updater's settings name no endpoint");
  for (const auto& endpoint : *endpoints) {
    // The type test must come first: get_ref throws on a value that is not a string.
    if (!endpoint.is_string() || !is_https_url(endpoint.get_ref<const std::string&>()))
      return std::unexpected("The updater's endpoints must be HTTPS addresses");
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return std::unexpected("The updater's settings have no public key");
  config.pubkey = pubkey->get<std::string>();
  // Parsed only to report a bad key at startup of the updater's configuration; the text is what is
  // stored, and download parses it again.
  if (auto key = parse_public_key(config.pubkey); !key) return std::unexpected(key.error());
  return config;
}

nlohmann::json progress_message(const Progress& progress) {
  switch (progress.kind) {
    case Progress::Kind::Started:
      // A null contentLength tells the page that the size is unknown.
      return {{"event", "Started"},
              {"data",
               {{"contentLength",
                 progress.length ? nlohmann::json(*progress.length) : nlohmann::json(nullptr)}}}};
    case Progress::Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", progress.length.value_or(0)}}}};
    case Progress::Kind::Finished: break;
  }
  return {{"event", "Finished"}, {"data", nlohmann::json::object()}};
}

// Both pointers must be non-null, as the methods use them without a test.
Updater::Updater(UpdaterConfig config, std::shared_ptr<HttpClient> http,
                 std::shared_ptr<Installer> installer)
    : config_(std::move(config)), http_(std::move(http)), installer_(std::move(installer)) {}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() {
  if (!installer_->installed()) return std::nullopt;
  // Returned only when the endpoint list is empty; otherwise each failure replaces it.
  std::string error = "The updater has no endpoint";
  for (const std::string& endpoint : config_.endpoints) {
    // Fresh for each endpoint, so a partial answer from one that failed cannot mix with the next
    // one's feed.
    std::string text;
    HttpSink sink{
        [](std::optional<std::uint64_t>) {},
        [&](std::span<const std::uint8_t> chunk) { text.append(chunk.begin(), chunk.end()); }};
    if (auto fetched = http_->get(endpoint, kFeedLimits, sink); !fetched) {
      error = fetched.error();
      continue;
    }
    auto feed = parse_feed(text);
    if (!feed) {
      error = feed.error();
      continue;
    }
    // The first feed that parses decides, even when the result is an error such as a missing
    // platform entry; later endpoints are then not asked.
    return choose_update(*feed, config_.current_version, config_.platform);
  }
  return std::unexpected(error);
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(
    const UpdateOffer& offer, const ProgressSink& report) {
  // Callers may pass an empty sink, and calling an empty std::function would throw.
  auto progress = [&](const Progress& p) {
    if (report) report(p);
  };
  // Everything that can be refused without the download is refused first.
  if (auto ready = installer_->can_install(); !ready) return std::unexpected(ready.error());
  auto key = parse_public_key(config_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_feed_signature(offer.signature);
  if (!signature) return std::unexpected(signature.error());
  // Repeated here because the offer comes from the caller and need not be one that check returned.
  if (!is_https_url(offer.url))
    return std::unexpected("The update's download address is not an HTTPS address: " + offer.url);

  std::vector<std::uint8_t> archive;
  std::uint64_t pending = 0;
  Clock::time_point last_report = Clock::now();
  // Reports the bytes gathered since the last event and restarts both the count and the clock.
  // With nothing pending it sends no event.
  auto flush = [&] {
    if (pending == 0) return;
    progress({Progress::Kind::Progress, pending});
    pending = 0;
    last_report = Clock::now();
  };
  HttpSink sink{[&](std::optional<std::uint64_t> length) {
                  progress({Progress::Kind::Started, length});
                  // The announced length is only a hint: above the limit nothing is reserved, so a
                  // huge claim cannot force a huge allocation.
                  if (length && *length <= config_.max_archive_bytes)
                    archive.reserve(static_cast<std::size_t>(*length));
                },
                [&](std::span<const std::uint8_t> chunk) {
                  archive.insert(archive.end(), chunk.begin(), chunk.end());
                  pending += chunk.size();
                  // Four quick chunks of 16 KiB reach 65536 bytes and make one event. The time is
                  // looked at only when a chunk arrives, so a stalled download reports nothing.
                  if (pending >= kProgressBytes || Clock::now() - last_report >= kProgressInterval)
                    flush();
                }};
  const HttpLimits limits{config_.max_archive_bytes, std::chrono::hours(1)};
  if (auto fetched = http_->get(offer.url, limits, sink); !fetched)
    return std::unexpected(fetched.error());
  // Sends the remainder below both thresholds, so that the chunk lengths add up to the archive's
  // size.
  flush();
  // Means that the transfer ended, not that the archive was accepted: the signature checks come
  // after it and can still fail.
  progress({Progress::Kind::Finished, std::nullopt});

  // Runs over the complete archive, so no byte is returned to the caller before this has passed.
  if (auto verified = verify(*key, *signature, archive); !verified)
    return std::unexpected(verified.error());
  // A genuine signature of another release file must not pass for this one.
  const std::string downloaded = url_file_name(offer.url);
  const auto signed_name = trusted_file_name(*signature);
  if (!signed_name)
    return std::unexpected("The update's signature does not name the file it signs");
  // With a signature naming a.tar.gz and an address whose file name is b.tar.gz, the download is
  // refused even though the bytes verified.
  if (*signed_name != downloaded)
    return std::unexpected("The update's signature is for " + *signed_name + ", not for " +
                           downloaded);
  return archive;
}

// Checks nothing itself; the caller must pass the bytes that download returned, with the version
// of the same offer.
std::expected<void, std::string> Updater::install(std::span<const std::uint8_t> archive,
                                                  const std::string& version) {
  return installer_->install(archive, version);
}

std::expected<void, std::string> Updater::download_and_install(const UpdateOffer& offer,
                                                               const ProgressSink& progress) {
  auto archive = download(offer, progress);
  if (!archive) return std::unexpected(archive.error());
  return install(*archive, offer.version);
}

}  // namespace voxhaven::update
