/*
 * Checks the calendar conversion against the C library's gmtime_r, then the text stamps built from
 * it, and last how the fixed-size text buffer behaves when it is full.
 */
#include "base/signal_safe_text.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace voxhaven::signal_safe {
namespace {

TEST(SignalSafeText, CalendarFieldsMatchGmtime) {
  // Epoch, leap days, century years (2000 leap, 1900 and 2100 not), before 1970,
  // the last second of a year, the far future.
  const std::int64_t times[] = {0,          -1,           951782400,    951868799,  4107456000,
                                4107542399, -2203891200,  -86400 * 365, 1714564984, 1735689599,
                                1735689600, 253402300799, 1709164800,   1709251199};
  for (const std::int64_t t : times) {
    const std::time_t whole = t;
    std::tm expected{};
    gmtime_r(&whole, &expected);
    const UtcTime got = utc_time(t, 0);
    SCOPED_TRACE(t);
    // tm_year counts from 1900 and tm_mon from 0, while UtcTime holds the plain year and a month
    // from 1.
    EXPECT_EQ(got.year, expected.tm_year + 1900);
    EXPECT_EQ(got.month, expected.tm_mon + 1);
    EXPECT_EQ(got.day, expected.tm_mday);
    EXPECT_EQ(got.hour, expected.tm_hour);
    EXPECT_EQ(got.minute, expected.tm_min);
    EXPECT_EQ(got.second, expected.tm_sec);
  }
}

TEST(SignalSafeText, StampsAndFileName) {
  // The second argument is in nanoseconds: 120000 ns are 120 microseconds, printed as .000120.
  const UtcTime t = utc_time(1714564984, 120'000);  // 2024-05-01T12:03:04
  FixedText<64> text;
  append_report_file_name(text, t);
  EXPECT_EQ(text.view(), "crash-20240501T120304Z.json");
  text.clear();
  append_log_stamp(text, t);
  EXPECT_EQ(text.view(), "2024-05-01T12:03:04.000120Z");
  text.clear();
  append_rfc3339(text, t);
  EXPECT_EQ(text.view(), "2024-05-01T12:03:04.000120+00:00");
}

TEST(SignalSafeText, WhatDoesNotFitIsDroppedAndRemembered) {
  FixedText<8> text;
  // The 3 is the least number of digits, so 42 becomes "042".
  text.append("abc").append_decimal(42, 3);
  EXPECT_EQ(text.view(), "abc042");
  EXPECT_FALSE(text.overflowed());
  text.append("xyz");
  // Eight bytes hold seven characters and the ending zero. Six are used, so "x" fits and "yz" is
  // dropped.
  EXPECT_EQ(text.view(), "abc042x");
  EXPECT_EQ(std::string(text.c_str()), "abc042x");
  EXPECT_TRUE(text.overflowed());
  // Clearing must also reset the overflow mark, or a reused buffer would still report the old
  // loss.
  text.clear();
  EXPECT_EQ(text.view(), "");
  EXPECT_FALSE(text.overflowed());
}

}  // namespace
}  // namespace voxhaven::signal_safe
