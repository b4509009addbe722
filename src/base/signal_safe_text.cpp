/*
 * Builds short texts such as time stamps, file names and JSON string contents in a caller's fixed
 * buffer, and writes bytes to a descriptor, without allocation, locks or stdio. Every append goes
 * through one bounded copy that keeps the text terminated and records a cut. Clock seconds become
 * a UtcTime first, and the stamp functions then print its fields.
 */
#include "base/signal_safe_text.h"

#include <unistd.h>

#include <cerrno>

namespace voxhaven::signal_safe {

// One byte is held back for the terminator, so capacity must be at least 1.
TextBuffer::TextBuffer(char* storage, std::size_t capacity) noexcept
    : storage_(storage), capacity_(capacity - 1) {
  storage_[0] = '\0';
}

TextBuffer& TextBuffer::append(std::string_view text) noexcept {
  std::size_t take = text.size();
  // Compares with the room left, so the sum of sizes cannot wrap. With storage for 8 bytes,
  // appending "abcde" twice leaves "abcdeab" and sets overflowed_, which stays set until clear().
  if (take > capacity_ - size_) {
    take = capacity_ - size_;
    overflowed_ = true;
  }
  for (std::size_t i = 0; i < take; ++i) storage_[size_ + i] = text[i];
  size_ += take;
  storage_[size_] = '\0';
  return *this;
}

TextBuffer& TextBuffer::append(char c) noexcept { return append(std::string_view(&c, 1)); }

TextBuffer& TextBuffer::append_decimal(std::uint64_t value, int min_width) noexcept {
  char digits[24];
  int count = 0;
  // Digits come out lowest first and are appended in reverse; the loop runs once even for zero.
  // With min_width 2, 7 becomes "07".
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = count; pad < min_width && pad < 20; ++pad) append('0');
  while (count > 0) append(digits[--count]);
  return *this;
}

TextBuffer& TextBuffer::append_json_escaped(std::string_view text) noexcept {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\f': append("\\f"); break;
      case '\n': append("\\n"); break;
      case '\r': append("\\r"); break;
      case '\t': append("\\t"); break;
      default:
        if (byte < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          append(std::string_view(escaped, sizeof escaped));
        } else {
          append(c);
        }
    }
  }
  return *this;
}

void TextBuffer::clear() noexcept {
  size_ = 0;
  overflowed_ = false;
  storage_[0] = '\0';
}

UtcTime utc_time(std::int64_t seconds_since_epoch, std::uint32_t nanosecond) noexcept {
  // Days to civil date in the proleptic Gregorian calendar (H. Hinnant's algorithm).
  std::int64_t days = seconds_since_epoch / 86400;
  std::int64_t rest = seconds_since_epoch % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 becomes day -1 at
  // second 86399, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, which puts the leap day last in each shifted year. Day 0
  // becomes 719468: era 4, year 369, day 306, shifted month 10, giving 1 January 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  UtcTime t;
  t.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  t.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  t.nanosecond = nanosecond;
  return t;
}

UtcTime utc_now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return utc_time(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

namespace {

void append_date_time(TextBuffer& out, const UtcTime& t, bool separators) noexcept {
  out.append_decimal(static_cast<std::uint64_t>(t.year), 4);
  if (separators) out.append('-');
  out.append_decimal(t.month, 2);
  if (separators) out.append('-');
  out.append_decimal(t.day, 2).append('T').append_decimal(t.hour, 2);
  if (separators) out.append(':');
  out.append_decimal(t.minute, 2);
  if (separators) out.append(':');
  out.append_decimal(t.second, 2);
}

}  // namespace

void append_report_file_name(TextBuffer& out, const UtcTime& time, unsigned copy) noexcept {
  out.append("crash-");
  append_date_time(out, time, false);
  out.append('Z');
  // Both 0 and 1 give the plain name; 2 adds "-2".
  if (copy > 1) out.append('-').append_decimal(copy);
  out.append(".json");
}

void append_rfc3339(TextBuffer& out, const UtcTime& time) noexcept {
  append_date_time(out, time, true);
  const std::uint32_t nanos = time.nanosecond;
  if (nanos != 0) {
    out.append('.');
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1500
    // gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out.append_decimal(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      out.append_decimal(nanos / 1'000, 6);
    } else {
      out.append_decimal(nanos, 9);
    }
  }
  out.append("+00:00");
}

void append_log_stamp(TextBuffer& out, const UtcTime& time) noexcept {
  append_date_time(out, time, true);
  // Fixed width here: nanoseconds are truncated to six digits, even when zero.
  out.append('.').append_decimal(time.nanosecond / 1'000, 6).append('Z');
}

int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // An interrupted write is retried; after any other error, bytes already written stay
      // written.
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace voxhaven::signal_safe
