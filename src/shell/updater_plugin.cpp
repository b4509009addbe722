/*
 * Answers the page's update commands by passing the slow work to detached threads, with one shared
 * UpdaterState behind them. configure builds the Updater from the manifest; until that succeeds,
 * checks and downloads are rejected with the stored reason. check records an offer, download turns
 * that offer into a stored archive or installs it directly, and install consumes the stored
 * archive. The busy flag lets one download or install run at a time, and the lock is not held
 * while the Updater works.
 */
#include "shell/updater_plugin.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/thread_setup.h"
#include "shell/invoke.h"
#include "update/update_feed.h"

namespace voxhaven {
namespace {

using update::UpdateOffer;

// The version is kept beside the archive because a later check can replace `offer` before the
// install.
struct Downloaded {
  std::vector<std::uint8_t> archive;
  std::string version;
};

struct UpdaterState {
  std::shared_ptr<update::HttpClient> http;
  std::shared_ptr<update::Installer> installer;

  // Guards the fields below it. `http` and `installer` are set once, before the command handlers
  // exist.
  std::mutex mutex;
  std::shared_ptr<update::Updater> updater;
  std::string unusable = "The updater has no settings";
  std::optional<UpdateOffer> offer;      // found by the last check
  std::optional<Downloaded> downloaded;  // verified, not yet installed
  bool busy = false;                     // a download or install runs
};

// Runs `work` on a thread of its own; the call is answered from there. Detached: a
// download may outlive the window, and nothing waits for it at exit.
template <class Work>
void in_background(Work work) {
  // The thread owns `work` and whatever it captured, so callers must capture by value or shared
  // pointer, not by reference.
  std::thread([work = std::move(work)]() mutable {
    setup_thread("voxhaven-update");
    work();
  }).detach();
}

void log_failure(std::string_view what, const std::string& error) {
  logging::logger(logging::kApp)->warn("update {}: {}", what, error);
}

// Everything a download needs, taken under the lock; an error when it cannot start.
std::expected<std::pair<std::shared_ptr<update::Updater>, UpdateOffer>, std::string> claim(
    UpdaterState& s) {
  // Testing and setting `busy` under one lock keeps two calls from both starting. After a success
  // the caller must clear `busy`, or later downloads and installs stay refused. The offer is
  // copied, so a later check cannot change a running download.
  std::lock_guard lock(s.mutex);
  if (!s.updater) return std::unexpected(s.unusable);
  if (s.busy)
    return std::unexpected(std::string("An update is already being downloaded or installed"));
  if (!s.offer)
    return std::unexpected(std::string("No update has been found; check for updates first"));
  s.busy = true;
  return std::pair{s.updater, *s.offer};
}

update::ProgressSink progress_to(const Invoke& call, std::optional<std::uint32_t> channel) {
  // Without a channel the caller gets a sink that does nothing rather than an empty function.
  if (!channel || !call.channel) return [](const update::Progress&) {};
  return [send = call.channel, id = *channel](const update::Progress& p) {
    send(id, update::progress_message(p));
  };
}

bool check(const std::shared_ptr<UpdaterState>& s, Invoke& call) {
  std::shared_ptr<update::Updater> updater;
  {
    std::lock_guard lock(s->mutex);
    updater = s->updater;
    if (!updater) {
      call.resolver.reject(s->unusable);
      return true;
    }
  }
  in_background([s, updater, resolver = call.resolver.share()] {
    auto found = updater->check();
    if (!found) {
      log_failure("check", found.error());
      resolver.reject(found.error());
      return;
    }
    std::lock_guard lock(s->mutex);
    // A check that finds nothing clears the earlier offer and answers null; a failed check
    // returned above and leaves it in place.
    s->offer = *found;
    resolver.resolve(*found ? update::update_object(**found) : nlohmann::json(nullptr));
  });
  return true;
}

bool download(const std::shared_ptr<UpdaterState>& s, Invoke& call, bool and_install) {
  auto claimed = claim(*s);
  if (!claimed) {
    call.resolver.reject(claimed.error());
    return true;
  }
  // Resolver and progress sink are taken from `call` here, before the thread starts, so the thread
  // keeps no reference to `call`.
  in_background([s, claimed = std::move(*claimed), and_install, resolver = call.resolver.share(),
                 progress = progress_to(call, channel_argument(call, "onEvent"))] {
    auto& [updater, offer] = claimed;
    auto archive = updater->download(offer, progress);
    std::expected<void, std::string> result;
    if (!archive) {
      result = std::unexpected(archive.error());
    } else if (and_install) {
      result = updater->install(*archive, offer.version);
    } else {
      std::lock_guard lock(s->mutex);
      s->downloaded = Downloaded{std::move(*archive), offer.version};
    }
    {
      // Cleared after success and failure alike, and before the answer, so the page can start the
      // next step as soon as it hears back.
      std::lock_guard lock(s->mutex);
      s->busy = false;
    }
    if (!result) {
      log_failure(and_install ? "download and install" : "download", result.error());
      resolver.reject(result.error());
      return;
    }
    if (and_install) logging::logger(logging::kApp)->info("update {} installed", offer.version);
    resolver.resolve(nullptr);
  });
  return true;
}

bool install(const std::shared_ptr<UpdaterState>& s, Invoke& call) {
  std::shared_ptr<update::Updater> updater;
  std::optional<Downloaded> downloaded;
  {
    std::lock_guard lock(s->mutex);
    if (!s->downloaded) {
      call.resolver.reject("No update has been downloaded; download it first");
      return true;
    }
    if (s->busy) {
      call.resolver.reject("An update is already being downloaded or installed");
      return true;
    }
    s->busy = true;
    updater = s->updater;
    // The archive leaves the shared state before the install begins, so a failed install needs a
    // fresh download.
    downloaded = std::move(s->downloaded);
    // A moved-from optional still holds a value, so the reset is what makes it empty.
    s->downloaded.reset();
  }
  in_background(
      [s, updater, downloaded = std::move(*downloaded), resolver = call.resolver.share()] {
        auto result = updater->install(downloaded.archive, downloaded.version);
        {
          std::lock_guard lock(s->mutex);
          s->busy = false;
        }
        if (!result) {
          log_failure("install", result.error());
          resolver.reject(result.error());
          return;
        }
        logging::logger(logging::kApp)->info("update {} installed", downloaded.version);
        resolver.resolve(nullptr);
      });
  return true;
}

}  // namespace

Plugin updater_plugin(std::shared_ptr<update::HttpClient> http,
                      std::shared_ptr<update::Installer> installer) {
  auto state = std::make_shared<UpdaterState>();
  state->http = std::move(http);
  state->installer = std::move(installer);
  Plugin plugin{"updater", [state](std::string_view command, Invoke& call) {
                  if (command == "check") return check(state, call);
                  if (command == "download_and_install") return download(state, call, true);
                  if (command == "download") return download(state, call, false);
                  if (command == "install") return install(state, call);
                  // False means the command is not one of these; a rejected call still returns
                  // true because it was answered.
                  return false;
                }};
  plugin.configure = [state](const Manifest& manifest) {
    // Text that does not parse, or has no "updater", leaves the settings empty.
    const auto plugins = nlohmann::json::parse(manifest.plugins, nullptr, false);
    const nlohmann::json settings =
        plugins.is_object() && plugins.contains("updater") ? plugins["updater"] : nlohmann::json();
    auto config = update::updater_config_from(settings, manifest.package.version_text);
    std::lock_guard lock(state->mutex);
    if (!config) {
      // This reason replaces the initial text and is what check and download then report.
      state->unusable = config.error();
      state->updater.reset();
      log_failure("settings", config.error());
      return;
    }
    state->updater =
        std::make_shared<update::Updater>(std::move(*config), state->http, state->installer);
  };
  return plugin;
}

}  // namespace voxhaven
