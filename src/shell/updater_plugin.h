#pragma once
// The page's update calls, "plugin:updater|{command}", answered from a worker thread:
//   check                -> the update object {version, currentVersion, date, body,
//                           rawJson}, or null when the feed offers nothing newer
//   download_and_install -> {"onEvent": channel}: progress messages "Started",
//                           "Progress", "Finished" on the channel, then null once the
//                           update is installed
//   download, install    -> the same in two steps (download keeps the verified archive)
// Downloads and installs act on the update found by the last check. The feed address
// and the key come from the manifest's "updater" settings.

#include <memory>

#include "shell/app_builder.h"
#include "update/updater.h"

namespace voxhaven {

Plugin updater_plugin(std::shared_ptr<update::HttpClient> http,
                      std::shared_ptr<update::Installer> installer);

}  // namespace voxhaven
