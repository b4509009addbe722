/*
 * Checks how update feed text is parsed and how an update is picked from it. parse_feed turns text
 * into a feed or an error message; choose_update takes that feed, the running version and a
 * platform key, and gives an error, an empty optional or an update, which update_object turns into
 * JSON. Faults in the feed's overall shape are expected from parse_feed. Faults in a platform's
 * entry are expected only from choose_update, and only when the feed's version is newer than the
 * running one.
 */
#include "update/update_feed.h"

#include <gtest/gtest.h>

namespace voxhaven::update {
namespace {

using nlohmann::json;

// The two platforms differ in url, so a test that reads the url also sees which entry was picked.
// This text is spliced into an expected JSON value below, so it must stay one valid JSON object.
const char* kFeed =
    R"({"version":"0.1.4","notes":"Faster switching","pub_date":"2026-12-17T09:30:00Z",
  "platforms":{"linux-x86_64":{"url":"https://quellora.app/releases/qv-0.1.4.tar.gz","signature":"c2ln"},
               "windows-x86_64":{"url":"https://quellora.app/releases/qv-0.1.4.msi","signature":"c2ln"}}})";

TEST(UpdateFeed, RefusesMalformedFeedsWithTheirCause) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 6E66666 follows JSON's grammar but overflows a double, which the parser reports as an error,
  // so it shares the message of the cut-off text. Repeated keys need a check during parsing,
  // because nlohmann::json by default silently keeps the last value. The date with month 13 has
  // the right shape but is out of range.
  for (auto [text, error] : {
           Case{"{\"version\": \"0.1.4\",", "The update feed is not valid JSON: "},
           Case{"[1]", "The update feed is not a JSON object"},
           Case{R"({"version":"0.1.4","platforms":{},"size":6E66666})",
                "The update feed is not valid JSON: "},
           Case{R"({"platforms":{}})", "The update feed has no \"version\" text"},
           Case{R"({"version":4,"platforms":{}})", "The update feed has no \"version\" text"},
           Case{R"({"version":"0.1","platforms":{}})",
                "The update feed's version \"0.1\" is not a semantic version"},
           Case{R"({"version":"0.1.4","version":"9.9.9","platforms":{}})",
                "The update feed repeats the key \"version\""},
           Case{R"({"version":"0.1.4","platforms":{"linux-x86_64":{"url":"a","url":"b"}}})",
                "The update feed repeats the key \"url\""},
           Case{R"({"version":"0.1.4","notes":["x"],"platforms":{}})",
                "The update feed's \"notes\" is not a text"},
           Case{R"({"version":"0.1.4","pub_date":"yesterday","platforms":{}})",
                "The update feed's \"pub_date\" is not an RFC 3339 date and time"},
           Case{R"({"version":"0.1.4","pub_date":"2026-13-01T00:00:00Z","platforms":{}})",
                "The update feed's \"pub_date\" is not an RFC 3339 date and time"},
           Case{R"({"version":"0.1.4"})", "The update feed has no \"platforms\" object"},
       }) {
    auto feed = parse_feed(text);
    ASSERT_FALSE(feed) << text;
    // Compared as a prefix, because the parser's own description follows the colon in the "not
    // valid JSON" message.
    EXPECT_TRUE(feed.error().starts_with(error)) << feed.error();
  }
}

TEST(UpdateFeed, OffersOnlyANewerVersion) {
  auto feed = parse_feed(kFeed);
  ASSERT_TRUE(feed) << feed.error();
  struct Case {
    const char* current;
    bool offered;
  };
  // All rows run against version 0.1.4. By semantic versioning 0.1.4-rc.2 comes before 0.1.4, so
  // the release is offered, while build metadata such as +other-build does not count in the order.
  for (auto [current, offered] :
       {Case{"0.1.3", true}, Case{"0.1.4-rc.2", true}, Case{"0.1.4", false},
        Case{"0.1.4+other-build", false}, Case{"0.1.5", false}, Case{"1.0.0", false}}) {
    auto offer = choose_update(*feed, current, kPlatformKey);
    // Having nothing to offer is a success that holds an empty optional, so the outer result must
    // hold in every row and only the inner one varies.
    ASSERT_TRUE(offer) << current;
    EXPECT_EQ(offer->has_value(), offered) << current;
  }
}

TEST(UpdateFeed, TheUpdateObjectCarriesTheFeed) {
  // The parsed feed is a temporary that ends with this statement, so the offer must own the texts
  // read from it below.
  auto offer = choose_update(*parse_feed(kFeed), "0.1.3", kPlatformKey);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->url, "https://quellora.app/releases/qv-0.1.4.tar.gz");
  EXPECT_EQ((*offer)->signature, "c2ln");
  // Both sides are compared as parsed values, so key order and spacing do not matter.
  // currentVersion comes from the argument to choose_update, the rest from the feed.
  EXPECT_EQ(update_object(**offer), json::parse(R"({"version":"0.1.4","currentVersion":"0.1.3",
      "date":"2026-12-17T09:30:00Z","body":"Faster switching","rawJson":)" +
                                                std::string(kFeed) + "}"));

  auto bare = choose_update(*parse_feed(R"({"version":"v0.2.0","platforms":{"linux-x86_64":
      {"url":"https://x.example/a","signature":"s"}}})"),
                            "0.1.3", kPlatformKey);
  EXPECT_EQ(update_object(**bare)["version"], "0.2.0");
  EXPECT_EQ(update_object(**bare)["date"], nullptr);
  EXPECT_EQ(update_object(**bare)["body"], "");
}

TEST(UpdateFeed, ANewerVersionNeedsAValidEntryForThisPlatform) {
  struct Case {
    const char* platforms;
    const char* error;
  };
  // Each row is the "platforms" value alone. The last address has the right scheme but an empty
  // host, so testing only for the https prefix would let it through.
  for (auto [platforms, error] : {
           Case{R"({"windows-x86_64":{"url":"https://a.example/x","signature":"s"}})",
                "The update feed offers version 0.1.4 but nothing for linux-x86_64"},
           Case{R"({"linux-x86_64":"https://a.example/x"})",
                "The update feed's entry for linux-x86_64 is not an object"},
           Case{R"({"linux-x86_64":{"signature":"s"}})",
                "The update feed's entry for linux-x86_64 has no \"url\" text"},
           Case{R"({"linux-x86_64":{"url":"https://a.example/x"}})",
                "The update feed's entry for linux-x86_64 has no \"signature\" text"},
           Case{R"({"linux-x86_64":{"url":"http://a.example/x","signature":"s"}})",
                "The update feed's entry for linux-x86_64 is not an HTTPS address: "
                "http://a.example/x"},
           Case{R"({"linux-x86_64":{"url":"https:///etc/passwd","signature":"s"}})",
                "The update feed's entry for linux-x86_64 is not an HTTPS address: "
                "https:///etc/passwd"},
       }) {
    auto feed = parse_feed(std::string(R"({"version":"0.1.4","platforms":)") + platforms + "}");
    ASSERT_TRUE(feed) << platforms;
    auto offer = choose_update(*feed, "0.1.3", kPlatformKey);
    EXPECT_EQ(offer ? std::string("offered") : offer.error(), error);
    // The same feed is no error for a program that is already up to date.
    auto same = choose_update(*feed, "0.1.4", kPlatformKey);
    EXPECT_TRUE(same && !*same);
  }
}

}  // namespace
}  // namespace voxhaven::update
