#pragma once
// Crash reports: on every fault the crash hook writes one small JSON report into
// <data folder>/crash-reports, logs where it went, runs the upload stub (which only
// logs; nothing is ever sent) and then hands the fault to the previous hook.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/panic.h"
#include "base/signal_safe_text.h"

namespace voxhaven::crash_report {

inline constexpr std::size_t kMaxMessageChars = 4000;

// Stores the version that reports carry. Only the first call counts.
void set_app_version(std::string_view version);
// The stored version, if any.
std::optional<std::string_view> app_version();

// Takes the installed fault hook and installs the crash hook in its place, which
// calls the taken hook after each report; does the same with the signal hook. Also
// routes uncaught exceptions and fatal signals to the hooks (install_fault_handlers).
//
// A fatal signal is reported from inside the signal handler with async-signal-safe
// calls only, so everything it needs is worked out here, at installation: the report
// folder (from the environment as it is now), the stored version, whether the upload
// stub is on and its endpoint, and how the log lines look. Its report has the same
// members, order and forms as any other; its message is "fatal signal SIG... @
// unknown", which needs no cut and holds no secret to redact.
void install_crash_hook();

// The hook's work, without calling the previous hook. Returns the report's path,
// or nothing when no report could be written. Never throws.
std::optional<std::filesystem::path> write_crash_report(const FaultInfo& fault);

// The pieces of a report.

// "{payload} @ {file}:{line}:{column}", with "unknown panic payload" and "unknown"
// standing in for what the fault lacks.
std::string fault_message(const FaultInfo& fault);
// The first kMaxMessageChars characters, ill-formed UTF-8 replaced by U+FFFD.
std::string cut_message(std::string_view message);
// Replaces the token after each "Bearer " and the value after each "access_token".
std::string redact_secrets(std::string_view message);

struct Report {
  std::optional<std::string> app_version;
  std::string message;
  std::string timestamp;
};
// The compact JSON object with its members in byte order of their keys.
std::string report_json(const Report& report);
// The same object built in a fixed buffer, for the signal path. The texts must be
// valid UTF-8; `app_version` is the stored version or "unknown".
void append_report_json(signal_safe::TextBuffer& out, std::string_view app_version,
                        std::string_view message, std::string_view timestamp) noexcept;

// Creates the report folder and any missing parent; the folder itself is the user's
// only (0700), like the reports, and an existing one of the user's that others could
// read is made so. Async-signal-safe. True when the folder exists.
bool make_report_folder(const char* folder) noexcept;

// "crash-%Y%m%dT%H%M%SZ.json" in UTC; from copy 2 on, "crash-%Y%m%dT%H%M%SZ-{copy}.json".
// A report never replaces another: when the name is taken (a second report in the same
// second) it takes the next copy, up to kMaxReportCopies.
std::string report_file_name(std::chrono::system_clock::time_point time, unsigned copy = 1);
inline constexpr unsigned kMaxReportCopies = 100;
// RFC 3339 in UTC with "+00:00" and a 3, 6 or 9 digit fraction only when non-zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The upload stub is on for "1" or "true" in any ASCII case.
bool upload_requested(const char* value);
// Logs what an upload would send, per QUELLORA_CRASH_UPLOAD and QUELLORA_CRASH_ENDPOINT.
void run_upload_stub(std::string_view report_text);

}  // namespace voxhaven::crash_report
