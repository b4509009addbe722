#pragma once
// Text building that a fatal-signal handler may use: fixed buffers, no allocation,
// no locks, no locale, no stdio. The crash reports build their file name, time stamps
// and JSON with these on every path, so a report written from a signal handler reads
// exactly like one written from a panic.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace voxhaven::signal_safe {

// Appends into a caller-owned buffer; what does not fit is dropped and remembered.
// Always keeps a terminating NUL after the text.
class TextBuffer {
 public:
  // `capacity` counts the NUL and is at least 1.
  TextBuffer(char* storage, std::size_t capacity) noexcept;

  TextBuffer& append(std::string_view text) noexcept;
  TextBuffer& append(char c) noexcept;
  // Decimal digits, padded with zeros to at least `min_width`.
  TextBuffer& append_decimal(std::uint64_t value, int min_width = 1) noexcept;
  // The text as the inside of a JSON string (RFC 8259): quotation mark and reverse
  // solidus escaped, controls as \b \f \n \r \t or \u00XX (lower-case hex); every
  // other byte as it is. The text must be valid UTF-8.
  TextBuffer& append_json_escaped(std::string_view text) noexcept;

  void clear() noexcept;
  std::string_view view() const noexcept { return {storage_, size_}; }
  const char* c_str() const noexcept { return storage_; }
  std::size_t size() const noexcept { return size_; }
  bool overflowed() const noexcept { return overflowed_; }

 private:
  char* storage_;
  std::size_t capacity_;  // room for text, not counting the NUL
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

template <std::size_t N>
struct FixedStorage {
  char storage[N];
};

// A TextBuffer with its own N bytes (the storage base comes first, so it exists
// before the buffer writes its NUL).
template <std::size_t N>
class FixedText : private FixedStorage<N>, public TextBuffer {
  static_assert(N > 0);

 public:
  FixedText() noexcept : TextBuffer(FixedStorage<N>::storage, N) {}
  FixedText(const FixedText&) = delete;
  FixedText& operator=(const FixedText&) = delete;
};

// A point in UTC, split into calendar fields without gmtime (which may lock).
struct UtcTime {
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
};
UtcTime utc_time(std::int64_t seconds_since_epoch, std::uint32_t nanosecond) noexcept;
// CLOCK_REALTIME, now.
UtcTime utc_now() noexcept;

// "crash-%Y%m%dT%H%M%SZ.json"; copy 2 and later, for another report in the same
// second, "crash-%Y%m%dT%H%M%SZ-{copy}.json".
void append_report_file_name(TextBuffer& out, const UtcTime& time, unsigned copy = 1) noexcept;
// RFC 3339 with "+00:00"; a fraction of 3, 6 or 9 digits only when it is not zero.
void append_rfc3339(TextBuffer& out, const UtcTime& time) noexcept;
// The log line's stamp: "2024-05-01T12:00:00.000123Z".
void append_log_stamp(TextBuffer& out, const UtcTime& time) noexcept;

// Writes all of `text` to `fd`, retrying after signals. Returns 0 or the errno.
int write_all(int fd, std::string_view text) noexcept;

}  // namespace voxhaven::signal_safe
