#pragma once
// The virtual cable: recognising its endpoints by name, the marker that says a set-up
// was started, the driver status the window's banner shows, and the search for the
// vendor's setup package with the command text that starts it elevated (Windows).
// Everything here is portable; how a platform sets the cable up is a CableSetup.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devices.h"
#include "settings/vbcable_status.h"

namespace voxhaven {

inline constexpr std::string_view kVendorHost = "vb-audio.com";
inline constexpr std::string_view kVendorOrigin = "https://vb-audio.com";
inline constexpr std::string_view kVendorLicenseUrl = "https://vb-audio.com/Services/licensing.htm";
// The driver's product page, opened by `open_vb_cable_page`.
inline constexpr std::string_view kVendorCablePage = "https://vb-audio.com/Cable/";

inline constexpr std::string_view kPendingMarkerName = "vbcable-install-pending";
inline constexpr std::string_view kSetupExeX64 = "VBCABLE_Setup_x64.exe";
inline constexpr std::string_view kSetupExe = "VBCABLE_Setup.exe";
// The desktop framework's project folder in the source tree.
inline constexpr std::string_view kFrameworkProjectFolder = "desktop";

// The names VB-CABLE's endpoints carry (matched on the name key).
bool is_vbcable_device_name(std::string_view name);
std::vector<std::string> collect_vbcable_input_names(std::vector<audio::DeviceInfo> inputs);
std::vector<std::string> collect_vbcable_output_names(std::vector<audio::DeviceInfo> outputs);
// Output names, then input names not already listed (byte for byte).
std::vector<std::string> detected_vbcable_devices(std::vector<audio::DeviceInfo> outputs,
                                                  std::vector<audio::DeviceInfo> inputs);

// The marker file in the per-user data folder, which this creates; absent when the
// folder cannot be resolved.
std::optional<std::filesystem::path> vbcable_pending_marker_path();

// The texts of the banner, one note and its next steps per case, and what a finished
// set-up answers. `{vendor_host}` is already filled in.
struct CableCaseTexts {
  std::string note;
  std::vector<std::string> next_steps;
};
struct VbCableTexts {
  CableCaseTexts installed;
  CableCaseTexts launched;       // set-up started earlier, endpoints not visible yet
  CableCaseTexts no_package;     // nothing at hand to set the cable up with
  CableCaseTexts package_found;  // a setup is at hand
  std::string attribution;
  std::string install_success;
  // The advice of `get_setup_hints` when no output device is virtual.
  std::string no_virtual_tip;
};
// The vendor's driver installed from its setup package (Windows).
const VbCableTexts& vendor_driver_texts();

// The status for the devices visible now, the setup found (its path's display text)
// and whether the marker exists.
VbCableStatus build_vbcable_status(std::vector<std::string> detected,
                                   std::optional<std::string> setup_path, bool marker_present,
                                   const VbCableTexts& texts);

// Where the setup package may sit: the resource folder R, the working directory W and
// the executable's folder E, each as far as it could be obtained.
struct BundleSearchRoots {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> executable_dir;
};
struct BundleCandidate {
  std::filesystem::path folder;
  bool canonicalise = false;
};
// The candidate folders in search order.
std::vector<BundleCandidate> vbcable_bundle_candidates(const BundleSearchRoots& roots);

// The setup program in `folder` (the 64-bit one first), when it is a regular file.
std::optional<std::filesystem::path> find_vbcable_setup_exe(const std::filesystem::path& folder);
// The first candidate folder that holds a setup program; canonical when it could be.
std::optional<std::filesystem::path> find_vbcable_bundle_dir(const BundleSearchRoots& roots);

// Doubles every character PowerShell reads as a single quotation mark.
std::string escape_single_quotes(std::string_view text);
// "Start-Process -FilePath '{exe}' -WorkingDirectory '{dir}' -Verb RunAs", escaped.
std::string vbcable_setup_command(std::string_view exe, std::string_view dir);

// Starts a program with its arguments without waiting for it; the error text when it
// cannot be started.
using StartProgram = std::function<std::expected<void, std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

// Finds the package and starts its setup elevated through PowerShell; the success
// text or the error. Writes no marker (the command does).
std::expected<std::string, std::string> launch_vbcable_setup(const BundleSearchRoots& roots,
                                                             const StartProgram& start);

}  // namespace voxhaven
