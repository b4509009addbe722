#include "base/crash_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/target_os.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace voxhaven::crash_report {

namespace {

// Write-once cell; the stored text lives for the whole process.
std::atomic<const std::string*> g_version{nullptr};

signal_safe::UtcTime utc_of(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  return signal_safe::utc_time(seconds.count(), static_cast<std::uint32_t>(nanos));
}

// End of the run of characters from `pos` up to the first one that `stops`.
template <typename Stop>
std::size_t run_end(std::string_view text, std::size_t pos, Stop stops) {
  while (pos < text.size()) {
    std::size_t length = 0;
    if (stops(utf8::decode_at(text, pos, length))) break;
    pos += length;
  }
  return pos;
}

// One redaction pass: at each marker, `value_start` finds where the secret begins
// and `value_end` where it ends; a non-empty secret becomes "[redacted]".
template <typename Start, typename End>
std::string redact_after(std::string_view text, std::string_view marker, Start value_start,
                         End value_end) {
  constexpr std::string_view kRedacted = "[redacted]";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto found = text.find(marker, pos);
    if (found == std::string_view::npos) break;
    const std::size_t start = value_start(text, found + marker.size());
    const std::size_t end = value_end(text, start);
    out.append(text.substr(pos, start - pos));
    if (end > start) out.append(kRedacted);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::filesystem::path> report_folder() {
  auto data = paths::data_dir();
  if (!data) return std::nullopt;
  auto folder = *data / "crash-reports";
  if (!make_report_folder(folder.string().c_str())) return std::nullopt;
  return folder;
}

// What the signal path needs, worked out at installation and published whole. Never
// freed: a signal handler may be reading an older one.
struct SignalSetup {
  std::string folder;   // empty: no folder could be resolved
  std::string version;  // valid UTF-8, or "unknown"
  bool upload = false;
  std::string endpoint;  // empty with upload on: the warning
  logging::SignalLogger log;
};

std::atomic<const SignalSetup*> g_signal_setup{nullptr};
std::atomic<bool> g_installed{false};
std::atomic<SignalFaultHook> g_previous_signal_hook{nullptr};

void publish_signal_setup() {
  auto setup = std::make_unique<SignalSetup>();
  if (const auto data = paths::data_dir()) setup->folder = (*data / "crash-reports").string();
  // Cut so that any version fits the signal path's report buffer.
  setup->version =
      app_version() ? std::string(utf8::prefix(utf8::to_valid(*app_version()), 256)) : "unknown";
  setup->upload = upload_requested(std::getenv("QUELLORA_CRASH_UPLOAD"));
  if (const char* endpoint = std::getenv("QUELLORA_CRASH_ENDPOINT");
      endpoint && utf8::is_valid(endpoint)) {
    setup->endpoint = endpoint;
  }
  // A copy: the logger itself may be gone (static destruction) when a signal comes.
  setup->log = logging::signal_logger(logging::kCrashReport);
  g_signal_setup.store(setup.release(), std::memory_order_release);
}

// The signal path's buffers: one thread reports at a time (install_fault_handlers).
struct SignalBuffers {
  signal_safe::FixedText<4096> path;
  signal_safe::FixedText<8192> report;
  signal_safe::FixedText<256> message;
  signal_safe::FixedText<64> stamp;
  signal_safe::FixedText<8192> line;
};
SignalBuffers g_buffers;

#ifdef _WIN32
// Windows has no fatal signals to report from (panic_windows.cpp routes its faults to
// the fault hook).
void write_signal_report(const SignalSetup&, const SignalFault&) noexcept {}
#else
void write_signal_report(const SignalSetup& setup, const SignalFault& fault) noexcept {
  using signal_safe::append_report_file_name;
  auto& b = g_buffers;
  if (setup.folder.empty() || !make_report_folder(setup.folder.c_str())) return;
  const auto now = signal_safe::utc_now();
  b.message.clear();
  b.message.append(fault.message).append(" @ unknown");
  b.stamp.clear();
  signal_safe::append_rfc3339(b.stamp, signal_safe::utc_now());
  b.report.clear();
  append_report_json(b.report, setup.version, b.message.view(), b.stamp.view());
  if (b.report.overflowed()) return;

  // A report of the same second keeps its file: this one takes the next free name.
  int fd = -1;
  for (unsigned copy = 1; fd < 0 && copy <= kMaxReportCopies; ++copy) {
    b.path.clear();
    b.path.append(setup.folder).append('/');
    append_report_file_name(b.path, now, copy);
    if (b.path.overflowed()) return;
    fd = ::open(b.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;
  if (signal_safe::write_all(fd, b.report.view()) != 0) {
    ::close(fd);
    return;
  }
  ::fsync(fd);
  b.line.clear();
  b.line.append("Crash report written to ").append(b.path.view());
  logging::write_line_from_signal(setup.log, spdlog::level::err, b.line.view());
  if (setup.upload) {
    b.line.clear();
    if (!setup.endpoint.empty()) {
      b.line.append("Crash upload stub: would POST ").append_decimal(b.report.size());
      b.line.append(" bytes to ").append(setup.endpoint);
      logging::write_line_from_signal(setup.log, spdlog::level::info, b.line.view());
    } else {
      logging::write_line_from_signal(
          setup.log, spdlog::level::warn,
          "QUELLORA_CRASH_UPLOAD set but QUELLORA_CRASH_ENDPOINT missing; report kept local only");
    }
  }
  ::close(fd);
}
#endif

void crash_signal_hook(const SignalFault& fault) noexcept {
  if (const SignalSetup* setup = g_signal_setup.load(std::memory_order_acquire))
    write_signal_report(*setup, fault);
  const SignalFaultHook previous = g_previous_signal_hook.load(std::memory_order_acquire);
  (previous != nullptr ? previous : default_signal_fault_hook)(fault);
}

std::optional<std::filesystem::path> write_report(const FaultInfo& fault) {
  const std::string message = fault_message(fault);
  const auto folder = report_folder();
  if (!folder) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const std::string text = report_json(Report{
      .app_version = app_version() ? std::optional<std::string>(*app_version()) : std::nullopt,
      .message = redact_secrets(cut_message(message)),
      .timestamp = rfc3339_utc(std::chrono::system_clock::now()),
  });
  // Reports may hold private details: readable by the user only. A report of the same
  // second keeps its file: this one takes the next free name.
  std::filesystem::path path;
  int fd = -1;
  for (unsigned copy = 1; fd < 0 && copy <= kMaxReportCopies; ++copy) {
    path = *folder / report_file_name(now, copy);
    fd = file_io::create_new(path, 0600);
    if (fd < 0 && errno != EEXIST) return std::nullopt;
  }
  if (fd < 0) return std::nullopt;
  const UniqueFd closer(fd);
  if (file_io::write_all(fd, text) != 0) return std::nullopt;
  const auto log = logging::logger(logging::kCrashReport);
  log->error("Crash report written to {}", path.string());
  run_upload_stub(text);
  return path;
}

}  // namespace

void set_app_version(std::string_view version) {
  auto stored = std::make_unique<const std::string>(version);
  const std::string* expected = nullptr;
  if (g_version.compare_exchange_strong(expected, stored.get(), std::memory_order_acq_rel)) {
    stored.release();  // owned by the cell for the rest of the process
    if (g_installed.load()) publish_signal_setup();
  }
}

std::optional<std::string_view> app_version() {
  const std::string* stored = g_version.load(std::memory_order_acquire);
  if (stored == nullptr) return std::nullopt;
  return *stored;
}

void install_crash_hook() {
  set_fault_hook([previous = take_fault_hook()](const FaultInfo& fault) {
    write_crash_report(fault);
    previous(fault);
  });
  publish_signal_setup();
  g_previous_signal_hook.store(take_signal_fault_hook(), std::memory_order_release);
  set_signal_fault_hook(crash_signal_hook);
  g_installed.store(true);
  install_fault_handlers();
}

#ifndef _WIN32  // crash_report_windows.cpp
bool make_report_folder(const char* folder) noexcept {
  // Parents as any folder of the user's; the last one private. mkdir on each prefix
  // in a copy on the stack, as the signal path cannot allocate.
  char prefix[4096];
  std::size_t length = 0;
  while (folder[length] != '\0') ++length;
  if (length == 0 || length >= sizeof prefix) return false;
  for (std::size_t i = 0; i <= length; ++i) prefix[i] = folder[i];
  for (std::size_t i = 1; i < length; ++i) {
    if (prefix[i] != '/') continue;
    prefix[i] = '\0';
    ::mkdir(prefix, 0777);
    prefix[i] = '/';
  }
  if (::mkdir(prefix, 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat info {};
  // A folder that an older release made readable by others is closed up; one that is
  // a link to elsewhere, or someone else's, is left as it is.
  if (::lstat(prefix, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) != 0) {
    ::chmod(prefix, 0700);
  }
  return ::stat(prefix, &info) == 0 && S_ISDIR(info.st_mode);
}
#endif

std::optional<std::filesystem::path> write_crash_report(const FaultInfo& fault) {
  try {
    return write_report(fault);
  } catch (...) {
    return std::nullopt;
  }
}

std::string fault_message(const FaultInfo& fault) {
  const std::string payload = fault.payload ? *fault.payload : "unknown panic payload";
  const std::string location = fault.location
                                   ? fmt::format("{}:{}:{}", fault.location->file,
                                                 fault.location->line, fault.location->column)
                                   : "unknown";
  return payload + " @ " + location;
}

std::string cut_message(std::string_view message) {
  const std::string valid = utf8::to_valid(message);
  return std::string(utf8::prefix(valid, kMaxMessageChars));
}

std::string redact_secrets(std::string_view message) {
  const std::string text = utf8::to_valid(message);
  const auto whitespace = [](char32_t c) { return utf8::is_whitespace(c); };
  const auto token_end = [&](std::string_view t, std::size_t start) {
    return run_end(t, start, whitespace);
  };
  const auto right_here = [](std::string_view, std::size_t at) { return at; };
  const std::string bearer = redact_after(text, "Bearer ", right_here, token_end);

  const auto after_separators = [](std::string_view t, std::size_t at) {
    return run_end(t, at, [](char32_t c) {
      return !(c == '"' || c == '\'' || c == ':' || c == '=' || c == ' ');
    });
  };
  const auto value_end = [](std::string_view t, std::size_t start) {
    return run_end(t, start, [](char32_t c) {
      return utf8::is_whitespace(c) || c == '"' || c == '\'' || c == '&' || c == ',' || c == ';' ||
             c == '}';
    });
  };
  return redact_after(bearer, "access_token", after_separators, value_end);
}

std::string report_json(const Report& report) {
  // nlohmann's object keeps its members sorted by key, which is the byte order.
  nlohmann::json object = {
      {"upload", "stub_disabled"},
      {"timestamp", report.timestamp},
      {"os", std::string(kTargetOs)},
      {"message", report.message},
      {"kind", "panic"},
      {"arch", "x86_64"},
      {"app_version", report.app_version.value_or("unknown")},
  };
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_report_json(signal_safe::TextBuffer& out, std::string_view app_version,
                        std::string_view message, std::string_view timestamp) noexcept {
  out.append(R"({"app_version":")").append_json_escaped(app_version);
  out.append(R"(","arch":"x86_64","kind":"panic","message":")").append_json_escaped(message);
  out.append(R"(","os":"linux","timestamp":")").append_json_escaped(timestamp);
  out.append(R"(","upload":"stub_disabled"})");
}

std::string report_file_name(std::chrono::system_clock::time_point time, unsigned copy) {
  signal_safe::FixedText<64> name;
  signal_safe::append_report_file_name(name, utc_of(time), copy);
  return std::string(name.view());
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  signal_safe::FixedText<64> stamp;
  signal_safe::append_rfc3339(stamp, utc_of(time));
  return std::string(stamp.view());
}

bool upload_requested(const char* value) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (text == "1") return true;
  constexpr std::string_view kTrue = "true";
  if (text.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kTrue[i]) return false;
  }
  return true;
}

void run_upload_stub(std::string_view report_text) {
  if (!upload_requested(std::getenv("QUELLORA_CRASH_UPLOAD"))) return;
  const auto log = logging::logger(logging::kCrashReport);
  const char* endpoint = std::getenv("QUELLORA_CRASH_ENDPOINT");
  if (endpoint != nullptr && *endpoint != '\0' && utf8::is_valid(endpoint)) {
    log->info("Crash upload stub: would POST {} bytes to {}", report_text.size(), endpoint);
  } else {
    log->warn(
        "QUELLORA_CRASH_UPLOAD set but QUELLORA_CRASH_ENDPOINT missing; report kept local only");
  }
}

}  // namespace voxhaven::crash_report
