#pragma once
// The update client: checks the release feed, downloads the offered archive, checks
// its signature against the program's key and has it installed. Blocking calls; the
// caller runs them off the event loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "update/feed_terms.h"
#include "update/http_client.h"

namespace voxhaven::update {

struct UpdateOffer;  // update_feed.h

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // HTTPS feed addresses, tried in order
  std::string pubkey;                  // minisign public key (base64 of the key text)
  std::string current_version;
  std::string platform{kPlatformKey};
  std::size_t max_archive_bytes = 256u * 1024 * 1024;
};

// Reads the update settings {"endpoints": [...], "pubkey": "..."} of the manifest.
std::expected<UpdaterConfig, std::string> updater_config_from(const nlohmann::json& settings,
                                                              std::string current_version);

// Puts a verified archive in place. The platform's installer implements it.
class Installer {
 public:
  virtual ~Installer() = default;
  // Whether this copy runs from a layout that updates replace. A copy that does not
  // (a build tree) is never offered an update, and the feed is not even fetched.
  virtual bool installed() const = 0;
  // Whether this program can replace itself at all; the error tells the user why not
  // and what to do instead. Asked before anything is downloaded.
  virtual std::expected<void, std::string> can_install() = 0;
  // Installs the archive of `version`, which has passed the signature check.
  virtual std::expected<void, std::string> install(std::span<const std::uint8_t> archive,
                                                   const std::string& version) = 0;
};

// Download progress in the page's terms: "Started" (contentLength), "Progress"
// (chunkLength), "Finished".
struct Progress {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> length;  // contentLength or chunkLength
};
using ProgressSink = std::function<void(const Progress&)>;
// The page's form of one progress event: {"event": "Progress", "data": {"chunkLength": n}}.
nlohmann::json progress_message(const Progress& progress);

class Updater {
 public:
  Updater(UpdaterConfig config, std::shared_ptr<HttpClient> http,
          std::shared_ptr<Installer> installer);

  // The newer version the feed offers, or nothing (always nothing for a copy that is
  // not installed). Endpoints are tried in order until one answers with a feed; the
  // last error is returned when none does.
  std::expected<std::optional<UpdateOffer>, std::string> check();

  // Downloads `offer`'s archive, reporting progress, and checks its signature; the
  // archive only when it passed. Refused before anything is fetched when this program
  // cannot replace itself or the signature cannot even be read.
  std::expected<std::vector<std::uint8_t>, std::string> download(const UpdateOffer& offer,
                                                                 const ProgressSink& progress);
  // Installs an archive that download() returned.
  std::expected<void, std::string> install(std::span<const std::uint8_t> archive,
                                           const std::string& version);
  // Both; the installed program is not touched unless every check has passed.
  std::expected<void, std::string> download_and_install(const UpdateOffer& offer,
                                                        const ProgressSink& progress);

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Installer> installer_;
};

}  // namespace voxhaven::update
