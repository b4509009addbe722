#include "base/crash_report.h"

#include <fcntl.h>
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
#include "base/utf8.h"

namespace voxhaven::crash_report {

namespace {

// Write-once cell; the stored text lives for the whole process.
std::atomic<const std::string*> g_version{nullptr};

std::tm utc_fields(std::chrono::system_clock::time_point time) {
  const std::time_t whole = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm fields{};
  gmtime_r(&whole, &fields);
  return fields;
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
std::string redact_after(std::string_view text, std::string_view marker, Start value_start, End value_end) {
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

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

std::optional<std::filesystem::path> report_folder() {
  auto data = paths::data_dir();
  if (!data) return std::nullopt;
  auto folder = *data / "crash-reports";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> write_report(const FaultInfo& fault) {
  const std::string message = fault_message(fault);
  const auto folder = report_folder();
  if (!folder) return std::nullopt;
  const auto path = *folder / report_file_name(std::chrono::system_clock::now());
  const std::string text = report_json(Report{
      .app_version = app_version() ? std::optional<std::string>(*app_version()) : std::nullopt,
      .message = redact_secrets(cut_message(message)),
      .timestamp = rfc3339_utc(std::chrono::system_clock::now()),
  });
  // Reports may hold private details: readable by the user only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  FileCloser closer(fd);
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
  install_fault_handlers();
}

std::optional<std::filesystem::path> write_crash_report(const FaultInfo& fault) {
  try {
    return write_report(fault);
  } catch (...) {
    return std::nullopt;
  }
}

std::string fault_message(const FaultInfo& fault) {
  const std::string payload = fault.payload ? *fault.payload : "unknown panic payload";
  const std::string location = fault.location ? fmt::format("{}:{}:{}", fault.location->file,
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
  const auto token_end = [&](std::string_view t, std::size_t start) { return run_end(t, start, whitespace); };
  const auto right_here = [](std::string_view, std::size_t at) { return at; };
  const std::string bearer = redact_after(text, "Bearer ", right_here, token_end);

  const auto after_separators = [](std::string_view t, std::size_t at) {
    return run_end(t, at, [](char32_t c) { return !(c == '"' || c == '\'' || c == ':' || c == '=' || c == ' '); });
  };
  const auto value_end = [](std::string_view t, std::size_t start) {
    return run_end(t, start, [](char32_t c) {
      return utf8::is_whitespace(c) || c == '"' || c == '\'' || c == '&' || c == ',' || c == ';' || c == '}';
    });
  };
  return redact_after(bearer, "access_token", after_separators, value_end);
}

std::string report_json(const Report& report) {
  // nlohmann's object keeps its members sorted by key, which is the byte order.
  nlohmann::json object = {
      {"upload", "stub_disabled"},
      {"timestamp", report.timestamp},
      {"os", "linux"},
      {"message", report.message},
      {"kind", "panic"},
      {"arch", "x86_64"},
      {"app_version", report.app_version.value_or("unknown")},
  };
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string report_file_name(std::chrono::system_clock::time_point time) {
  const std::tm t = utc_fields(time);
  return fmt::format("crash-{:04}{:02}{:02}T{:02}{:02}{:02}Z.json", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const std::tm t = utc_fields(time);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         time - std::chrono::floor<std::chrono::seconds>(time))
                         .count();
  std::string fraction;
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, fraction);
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
    log->warn("QUELLORA_CRASH_UPLOAD set but QUELLORA_CRASH_ENDPOINT missing; report kept local only");
  }
}

}  // namespace voxhaven::crash_report
