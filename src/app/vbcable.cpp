/*
 * Recognises the cable's endpoints by name, chooses the banner's status from what was found, and
 * locates and starts the setup program. Device lists go through detected_vbcable_devices into
 * build_vbcable_status, which decides from its arguments alone and touches no disk. For a launch,
 * the search roots become an ordered list of folders, the first one holding a setup program wins,
 * and its path is quoted into a PowerShell command for the caller's StartProgram. File-system
 * errors during the search count as "not there", so an unreadable folder merely passes the turn to
 * the next.
 */
#include "app/vbcable.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "base/paths.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string with_host(std::string_view text) {
  std::string out(text);
  constexpr std::string_view slot = "{vendor_host}";
  // The search resumes where the host was inserted, so the loop ends only because the host does
  // not itself contain the slot.
  for (auto at = out.find(slot); at != std::string::npos; at = out.find(slot, at))
    out.replace(at, slot.size(), kVendorHost);
  return out;
}

// The error-code overload makes a missing or unreadable path plain false instead of an exception.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// Both tests work on the name key. "cable" alone is not enough: it needs a vendor spelling beside
// it or must be followed by " input" or " output". A key of just "vbcable" passes, as it contains
// both parts of the first test.
bool is_vbcable_device_name(std::string_view name) {
  const std::string key = audio::name_key(name);
  if (contains(key, "cable") &&
      (contains(key, "vb-audio") || contains(key, "vb audio") || contains(key, "vbcable")))
    return true;
  return contains(key, "cable input") || contains(key, "cable output");
}

// Keeps the order of the list and moves the names out, which is fine because the vector is this
// function's own.
std::vector<std::string> collect_vbcable_input_names(std::vector<audio::DeviceInfo> inputs) {
  std::vector<std::string> names;
  for (auto& device : inputs) {
    if (is_vbcable_device_name(device.name) ||
        contains(audio::name_key(device.name), "cable output"))
      names.push_back(std::move(device.name));
  }
  return names;
}

std::vector<std::string> collect_vbcable_output_names(std::vector<audio::DeviceInfo> outputs) {
  std::vector<std::string> names;
  for (auto& device : outputs) {
    // Outputs are matched more loosely: a device flagged virtual needs only "cable" in its key. A
    // key "cable a" therefore counts for a virtual output but not for any other.
    if (is_vbcable_device_name(device.name) ||
        (device.is_virtual && contains(audio::name_key(device.name), "cable")))
      names.push_back(std::move(device.name));
  }
  return names;
}

std::vector<std::string> detected_vbcable_devices(std::vector<audio::DeviceInfo> outputs,
                                                  std::vector<audio::DeviceInfo> inputs) {
  std::vector<std::string> detected = collect_vbcable_output_names(std::move(outputs));
  for (auto& name : collect_vbcable_input_names(std::move(inputs))) {
    // The check also sees the inputs added so far, so a repeated input name appears once; repeats
    // among the outputs are kept.
    if (std::find(detected.begin(), detected.end(), name) == detected.end())
      detected.push_back(std::move(name));
  }
  return detected;
}

std::optional<fs::path> vbcable_pending_marker_path() {
  std::optional<fs::path> folder = paths::data_dir();
  if (!folder) return std::nullopt;
  // A folder that could not be created still yields a path, so the failure shows up only when the
  // marker is used.
  std::error_code ignored;
  fs::create_directories(*folder, ignored);
  return *folder / kPendingMarkerName;
}

const VbCableTexts& vendor_driver_texts() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference. The designated initialisers must stay in the order VbCableTexts declares its
  // members.
  static const VbCableTexts texts{
      .installed =
          {"VB-CABLE appears to be installed. Select \u201cCABLE Input\u201d as Virtual Output in "
           "this app, and \u201cCABLE Output\u201d as the microphone in Discord / games / Zoom.",
           {"Set Virtual Output \u2192 CABLE Input",
            "In Discord/Zoom/games, set mic \u2192 CABLE Output", "Press Start in this app"}},
      .launched =
          {"Installer was launched but CABLE devices are not visible yet. Finish the VB-Audio "
           "wizard if it is still open, then reboot Windows and click Refresh.",
           {"Complete the VB-Audio installer (UAC)", "Reboot Windows when prompted",
            "Reopen this app \u2192 Refresh devices"}},
      .no_package =
          {with_host("VB-CABLE package not found in app resources. Download from {vendor_host}"),
           {with_host("Download VB-CABLE from {vendor_host}"),
            "Install, reboot, then Refresh devices"}},
      .package_found =
          {"VB-CABLE is bundled with Quellora. Click Install to run the official VB-Audio setup "
           "(administrator rights required; reboot may be needed).",
           {"Click Install VB-CABLE (UAC prompt)", "Finish the official VB-Audio wizard",
            "Reboot if Windows asks, then Refresh here"}},
      .attribution = with_host("VB-CABLE is a product of VB-Audio Software ({vendor_host}). It is "
                               "donationware \u2014 all participations are welcome."),
      .install_success =
          "Official VB-CABLE setup launched (UAC). Finish the VB-Audio installer, then reboot "
          "if prompted. After reboot, click Refresh and pick CABLE Input as Virtual Output.",
      .no_virtual_tip =
          "Windows does not let apps invent a system microphone without a driver. Install free "
          "VB-Audio Virtual Cable, set this app's Virtual Output to \"CABLE Input\", then choose "
          "\"CABLE Output\" as the microphone in Discord, Zoom, games, etc.",
  };
  return texts;
}

VbCableStatus build_vbcable_status(std::vector<std::string> detected,
                                   std::optional<std::string> setup_path, bool marker_present,
                                   const VbCableTexts& texts) {
  VbCableStatus status;
  // Has to be read before the next line moves the names away.
  status.installed = !detected.empty();
  status.detected_devices = std::move(detected);
  status.bundled = setup_path.has_value();
  status.setup_path = std::move(setup_path);
  // The cases are tried in order of weight: visible devices, then the marker, then a missing
  // package; a package at hand is what remains. A leftover marker is thus ignored once the devices
  // show up, and with a marker set the banner says "launched" even if no package is found.
  const CableCaseTexts* chosen = &texts.package_found;
  if (status.installed) {
    chosen = &texts.installed;
  } else if (marker_present) {
    chosen = &texts.launched;
    // Set in this case alone, so visible devices never come with a request to reboot.
    status.awaiting_reboot = true;
  } else if (!status.bundled) {
    chosen = &texts.no_package;
  }
  status.note = chosen->note;
  status.next_steps = chosen->next_steps;
  status.attribution = texts.attribution;
  status.license_url = kVendorLicenseUrl;
  status.origin_url = kVendorOrigin;
  return status;
}

// The order is the priority, as find_vbcable_bundle_dir stops at the first hit. A root that is
// absent adds nothing; all three together give ten candidates.
std::vector<BundleCandidate> vbcable_bundle_candidates(const BundleSearchRoots& roots) {
  const fs::path P(kFrameworkProjectFolder);
  std::vector<BundleCandidate> out;
  if (const auto& r = roots.resource_dir) {
    out.push_back({*r / "vbcable", false});
    out.push_back({*r / "resources" / "vbcable", false});
  }
  // The entries with ".." also cover a program started from a folder one level below the source
  // tree's top.
  if (const auto& w = roots.working_dir) {
    out.push_back({*w / "resources" / "vbcable", true});
    out.push_back({*w / P / "resources" / "vbcable", true});
    out.push_back({*w / "vendor" / "vbcable" / "extracted", true});
    out.push_back({*w / ".." / "vendor" / "vbcable" / "extracted", true});
    out.push_back({*w / ".." / P / "resources" / "vbcable", true});
  }
  if (const auto& e = roots.executable_dir) {
    out.push_back({*e / "resources" / "vbcable", true});
    out.push_back({*e / "vbcable", true});
    // Three levels up: from /a/b/c/d this is /a/resources/vbcable.
    out.push_back({*e / ".." / ".." / ".." / "resources" / "vbcable", true});
  }
  return out;
}

std::optional<fs::path> find_vbcable_setup_exe(const fs::path& folder) {
  // The 64-bit name wins whenever both files exist; the processor is not asked.
  for (std::string_view name : {kSetupExeX64, kSetupExe}) {
    fs::path exe = folder / name;
    if (regular_file(exe)) return exe;
  }
  return std::nullopt;
}

std::optional<fs::path> find_vbcable_bundle_dir(const BundleSearchRoots& roots) {
  for (BundleCandidate& candidate : vbcable_bundle_candidates(roots)) {
    fs::path folder = std::move(candidate.folder);
    if (candidate.canonicalise) {
      // When the path cannot be made canonical the joined one is tried as it stands.
      if (auto canonical = file_io::canonical(folder)) folder = *std::move(canonical);
    }
    if (find_vbcable_setup_exe(folder)) return folder;
  }
  return std::nullopt;
}

std::string escape_single_quotes(std::string_view text) {
  // U+0027, and U+2018 to U+201B in UTF-8 (E2 80 98..9B).
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      // "it's" becomes "it''s", which PowerShell reads back as one quotation mark inside a
      // single-quoted string.
      out += "''";
    } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The three bytes are repeated unchanged, not replaced by the ASCII mark, so the path keeps
      // its own character.
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      // Together with the loop's step this passes all three bytes. A sequence cut off at the end
      // of the text fails the length test and is copied byte by byte.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string vbcable_setup_command(std::string_view exe, std::string_view dir) {
  // Single-quoted strings keep "$" and backticks in a path literal, so quotation marks are all
  // that needs escaping. RunAs is what brings up the administrator prompt.
  return "Start-Process -FilePath '" + escape_single_quotes(exe) + "' -WorkingDirectory '" +
         escape_single_quotes(dir) + "' -Verb RunAs";
}

std::expected<std::string, std::string> launch_vbcable_setup(const BundleSearchRoots& roots,
                                                             const StartProgram& start) {
  std::optional<fs::path> folder = find_vbcable_bundle_dir(roots);
  if (!folder) return std::unexpected("Bundled VB-CABLE package not found");
  std::optional<fs::path> exe = find_vbcable_setup_exe(*folder);
  // The folder was chosen because it held a setup program, so this happens only if the file went
  // away in between.
  if (!exe) return std::unexpected("VBCABLE_Setup not found in bundle");
  const std::string command = vbcable_setup_command(exe->string(), folder->string());
  // The whole command is one argument after "-Command". Success means that PowerShell started; a
  // prompt the user declines is not noticed here.
  if (auto started =
          start("powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command});
      !started)
    return std::unexpected("Failed to launch VB-CABLE setup: " + started.error());
  return vendor_driver_texts().install_success;
}

}  // namespace voxhaven
