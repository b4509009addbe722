/*
 * Builds a two-part virtual cable by running pactl: a null sink programs play into, and a source
 * that records that sink's monitor. install() finds pactl, looks for both devices by their
 * description, loads the modules for whichever half is missing, then has the start-up files
 * written if the sink carries our own name. The module lines come from two shared builders, so the
 * live set-up, the PulseAudio script and the PipeWire drop-in agree. Programs and the PATH search
 * are reached through the functions given to the constructor; run_program and find_in_path are the
 * defaults.
 */
#include "platform/linux/cable_setup_pulse.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "platform/linux/child_spawn.h"

namespace voxhaven::platform {
namespace {

namespace fs = std::filesystem;

// Devices are recognised by these exact descriptions, and the banner texts below spell them out
// again, so a change here must be made there too.
constexpr std::string_view kSinkDescription = "CABLE Input";
constexpr std::string_view kSourceDescription = "CABLE Output";
constexpr std::string_view kPulseSystemScript = "/etc/pulse/default.pa";
constexpr std::string_view kPipewireDropIn = "quellora-voxhaven-cable.conf";

// Strips line ends and spaces from the end alone, so that a program's error output can sit inside
// a longer message: "refused\n" becomes "refused".
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The name of the sink or source whose description is `description`, if any.
std::expected<std::optional<std::string>, std::string> find_by_description(
    const PulseCableSetup::Run& run, const std::string& pactl, std::string_view kind,
    std::string_view description) {
  // Three outcomes must stay apart: an error when the list could not be had, nullopt when it was
  // read and holds no such device, and otherwise the first match. install() creates a device on
  // nullopt alone, so a failed listing does not lead to a duplicate.
  auto listed = run({pactl, "--format=json", "list", std::string(kind)});
  if (!listed) return std::unexpected(listed.error());
  // With exceptions switched off, broken JSON gives a discarded value, which is not an array and
  // so fails the next check.
  const auto devices = nlohmann::json::parse(*listed, nullptr, false);
  if (!devices.is_array())
    return std::unexpected("pactl listed the " + std::string(kind) + " unreadably");
  for (const auto& device : devices) {
    if (!device.is_object()) continue;
    auto name = device.find("name");
    auto properties = device.find("properties");
    if (name == device.end() || !name->is_string() || properties == device.end() ||
        !properties->is_object())
      continue;
    auto desc = properties->find("device.description");
    if (desc != properties->end() && desc->is_string() &&
        desc->get_ref<const std::string&>() == description)
      return name->get<std::string>();
  }
  return std::nullopt;
}

// Splits at the first space: "module-null-sink sink_name=x sink_properties=y" gives the module
// name and one single argument "sink_name=x sink_properties=y". No shell sees it, so the quotes
// inside reach the sound server untouched. The line must hold a space, as both builders' lines do.
std::vector<std::string> load_module_argv(const std::string& pactl,
                                          const std::string& module_line) {
  const auto space = module_line.find(' ');
  return {pactl, "load-module", module_line.substr(0, space), module_line.substr(space + 1)};
}

// The parent folders are made first, since a user who has not configured the server may lack them;
// folders that exist already are no error.
std::expected<void, std::string> write_text(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected("Create " + file.parent_path().string() + ": " +
                           os_error_text(ec.value()));
  if (int e = file_io::replace_file(file, text, 0644); e != 0)
    return std::unexpected("Write " + file.string() + ": " + os_error_text(e));
  return {};
}

}  // namespace

// Built once at the first call and kept until the program ends, so callers may hold on to the
// reference.
const VbCableTexts& linux_cable_texts() {
  static const VbCableTexts texts{
      .installed = {"The virtual cable is ready. Select \u201cCABLE Input\u201d as Virtual Output "
                    "in this app, and "
                    "\u201cCABLE Output\u201d as the microphone in Discord / games / Zoom.",
                    {"Set Virtual Output \u2192 CABLE Input",
                     "In Discord/Zoom/games, set mic \u2192 CABLE Output",
                     "Press Start in this app"}},
      .launched =
          {"The virtual cable was set up but CABLE devices are not visible now. The sound server "
           "may "
           "have restarted without it: click Install to create it again, or log out and back in.",
           {"Click Install to create the cable again", "Or log out and back in to load it at login",
            "Reopen this app \u2192 Refresh devices"}},
      .no_package =
          {"The virtual cable cannot be created: pactl (package pulseaudio-utils) was not found. "
           "Install it with your package manager",
           {"Install pulseaudio-utils (e.g. sudo apt install pulseaudio-utils)",
            "Reopen this app \u2192 Refresh devices"}},
      .package_found =
          {"A virtual cable can be created in your sound server (PulseAudio or PipeWire). Click "
           "Install to add \u201cCABLE Input\u201d and \u201cCABLE Output\u201d (no administrator "
           "rights needed; it works at once).",
           {"Click Install to create the cable", "Set Virtual Output \u2192 CABLE Input",
            "In Discord/Zoom/games, set mic \u2192 CABLE Output"}},
      .attribution =
          "On Linux the cable is a virtual device of your own sound server (PulseAudio or "
          "PipeWire). "
          "VB-CABLE, its Windows counterpart, is a product of VB-Audio Software (vb-audio.com).",
      .install_success =
          "Virtual cable created: \u201cCABLE Input\u201d and \u201cCABLE Output\u201d are ready "
          "now "
          "and come back at every login. Click Refresh and pick CABLE Input as Virtual Output.",
      .no_virtual_tip =
          "Linux has no virtual microphone until one is made in the sound server. Click Install to "
          "create the virtual cable, set this app's Virtual Output to \"CABLE Input\", then choose "
          "\"CABLE Output\" as the microphone in Discord, Zoom, games, etc.",
  };
  return texts;
}

// Gives sink_properties='device.description="CABLE Input"'. The single quotes keep the property
// list one value, and the double quotes keep the space inside the description.
// pulse_default_pa_text() searches for this text to see whether the cable is there, so after a
// change here a script written earlier no longer matches and gets a second block.
std::string cable_sink_module_args() {
  return "module-null-sink sink_name=" + std::string(kCableSinkName) +
         " sink_properties='device.description=\"" + std::string(kSinkDescription) + "\"'";
}

// A sink's monitor is a source named after it: for "voxhaven_cable" the master is
// "voxhaven_cable.monitor". The name is a parameter because install() may have found a sink that
// someone else named.
std::string cable_source_module_args(std::string_view sink_name) {
  return "module-remap-source source_name=" + std::string(kCableSourceName) +
         " master=" + std::string(sink_name) + ".monitor source_properties='device.description=\"" +
         std::string(kSourceDescription) + "\"'";
}

std::optional<std::string> pulse_default_pa_text(const std::optional<std::string>& existing) {
  const std::string sink_line = "load-module " + cable_sink_module_args();
  // Looking for the sink line is enough, because the two load-module lines are added together.
  if (existing && existing->find(sink_line) != std::string::npos) return std::nullopt;
  std::string text;
  if (existing) {
    text = *existing;
    // The block below opens with its own newline; this one makes sure of a blank line between the
    // user's last command and ours.
    if (!text.empty() && text.back() != '\n') text += '\n';
  } else {
    // A user script replaces the system one, so it starts by running it.
    text = ".include " + std::string(kPulseSystemScript) + "\n";
  }
  // .nofail lets the server go on starting when a later command fails, and it stays in force to
  // the end of the script. The sink is loaded first because the source names its monitor as
  // master.
  text += "\n# Quellora Voxhaven: the virtual cable\n.nofail\n" + sink_line + "\nload-module " +
          cable_source_module_args(kCableSinkName) + "\n";
  return text;
}

// The arguments sit inside a double-quoted string here, so their own quotes and backslashes are
// escaped: device.description="CABLE Input" is written as device.description=\"CABLE Input\". Sink
// before source, as in the PulseAudio script.
std::string pipewire_pulse_drop_in_text() {
  auto escaped = [](const std::string& args) {
    std::string out;
    for (char c : args) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  return "# Quellora Voxhaven: the virtual cable, created when the pulse server starts.\n"
         "pulse.cmd = [\n"
         "  { cmd = \"load-module\" args = \"" +
         escaped(cable_sink_module_args()) +
         "\" flags = [ \"nofail\" ] }\n"
         "  { cmd = \"load-module\" args = \"" +
         escaped(cable_source_module_args(kCableSinkName)) +
         "\" flags = [ \"nofail\" ] }\n"
         "]\n";
}

PulseCableSetup::PulseCableSetup(std::optional<fs::path> config_home, Run run, FindProgram find)
    : config_home_(std::move(config_home)), run_(std::move(run)), find_(std::move(find)) {}

std::optional<std::string> PulseCableSetup::find_setup(AppHandle&) {
  if (auto pactl = find_("pactl")) return pactl->string();
  return std::nullopt;
}

std::expected<std::string, std::string> PulseCableSetup::install(AppHandle&) {
  // Looked up afresh instead of relying on an earlier find_setup(), so a pactl that has gone since
  // is reported here.
  std::optional<fs::path> found = find_("pactl");
  if (!found)
    return std::unexpected(
        "Virtual cable set-up needs pactl (package pulseaudio-utils), which was not found");
  const std::string pactl = found->string();

  auto sink = find_by_description(run_, pactl, "sinks", kSinkDescription);
  if (!sink) return std::unexpected("Failed to list sound devices: " + sink.error());
  // The description finds the device, the name tells whose it is: a sink called "voxhaven_cable"
  // is ours, one with the same description under another name is not. With no sink found this is
  // false until the module below is loaded.
  bool ours = *sink == std::optional<std::string>(kCableSinkName);
  if (!*sink) {
    if (auto loaded = run_(load_module_argv(pactl, cable_sink_module_args())); !loaded)
      return std::unexpected("Failed to create CABLE Input: " + loaded.error());
    *sink = std::string(kCableSinkName);
    ours = true;
  }
  // Looked up separately from the sink, so a cable with one half missing gets just that half, and
  // a second install creates nothing twice.
  auto source = find_by_description(run_, pactl, "sources", kSourceDescription);
  if (!source) return std::unexpected("Failed to list sound devices: " + source.error());
  if (!*source) {
    // Records the sink actually found, ours or not. If this fails the sink stays loaded; the next
    // try finds it by name and carries on from here.
    if (auto loaded = run_(load_module_argv(pactl, cable_source_module_args(**sink))); !loaded)
      return std::unexpected("Failed to create CABLE Output: " + loaded.error());
  }
  // A cable someone else made (their own configuration) is theirs to keep.
  if (ours) {
    // Both modules stay loaded when this fails. Installing again then finds the devices and
    // repeats just the saving.
    if (auto kept = keep_for_next_login(); !kept)
      return std::unexpected(
          "The virtual cable works now but will not come back at the next login: " + kept.error());
  }
  return linux_cable_texts().install_success;
}

// Writes for both servers without asking which one is running, so the cable also survives a switch
// between them.
std::expected<void, std::string> PulseCableSetup::keep_for_next_login() const {
  if (!config_home_)
    return std::unexpected("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  const fs::path pulse_script = *config_home_ / "pulse" / "default.pa";
  std::optional<std::string> existing;
  if (auto read = file_io::read_file(pulse_script)) {
    existing = std::move(*read);
  } else if (read.error() != ENOENT) {
    // Only a script that does not exist counts as new. Going on after another read error would
    // replace the user's own script with one holding little but our lines.
    return std::unexpected("Read " + pulse_script.string() + ": " + os_error_text(read.error()));
  }
  if (auto text = pulse_default_pa_text(existing)) {
    if (auto written = write_text(pulse_script, *text); !written) return written;
  }
  const fs::path drop_in = *config_home_ / "pipewire" / "pipewire-pulse.conf.d" / kPipewireDropIn;
  const std::string wanted = pipewire_pulse_drop_in_text();
  // This file is wholly ours, unlike default.pa, so it is compared and rewritten as a whole; one
  // that cannot be read is written anew as well.
  if (auto read = file_io::read_file(drop_in); read && *read == wanted) return {};
  return write_text(drop_in, wanted);
}

// An unset or empty PATH falls back to the usual system folders. Empty entries, which a shell
// would take as the current folder, are skipped.
std::optional<fs::path> PulseCableSetup::find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // "/usr/bin:/bin" gives "/usr/bin" and leaves "/bin"; the next round finds no colon, takes
    // "/bin" whole and leaves nothing, which ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// argv[0] must be a path, since the start below does not search PATH. Blocks with no time limit
// until the child has closed both outputs and ended. On exit status 0 the output is returned
// untrimmed and the error text is dropped.
std::expected<std::string, std::string> PulseCableSetup::run_program(
    const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("nothing to run");
  int out_ends[2];
  int err_ends[2];
  if (pipe2(out_ends, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniquePipe out{UniqueFd(out_ends[0]), UniqueFd(out_ends[1])};
  if (pipe2(err_ends, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniquePipe err{UniqueFd(err_ends[0]), UniqueFd(err_ends[1])};
  // These pointers lead into the strings of argv, which outlive the start; the list has to end
  // with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The pipes as standard output and error, /dev/null as input, nothing else inherited.
  ChildSpawn spawn(/*own_session=*/false);
  spawn.redirect(out.write.get(), STDOUT_FILENO);
  spawn.redirect(err.write.get(), STDERR_FILENO);
  spawn.input_from_null();
  pid_t child = -1;
  const int spawn_error = spawn.start(child, args.data(), /*search=*/false);
  if (spawn_error != 0) return std::unexpected(std::string("cannot start the program"));
  // Our copies of the write ends must go, or the pipes would stay open after the child ends and
  // the loop below would wait for an end of file that cannot come.
  out.write.reset();
  err.write.reset();

  std::string texts[2];
  // Both pipes are drained together. Reading one to its end first could hang: the child would
  // block on the other once that was full, and neither side would move.
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A negative descriptor marks a finished pipe, which poll() passes over. A hang-up counts as
      // readable, because it can come without POLLIN and the read is what returns the end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // this end is done; the pipe closes when the function returns
        --open_fds;
      }
    }
  }
  // Closed before the wait, so that if poll() failed and ended the loop early, a child still
  // writing gets an error instead of blocking on a full pipe while we wait for it.
  out.read.reset();
  err.read.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::move(texts[0]);
  // The program's own words come first; a silent failure becomes, for example, "exit status 1".
  std::string why = trimmed(std::move(texts[1]));
  if (why.empty())
    why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "ended by a signal";
  return std::unexpected(why);
}

}  // namespace voxhaven::platform
