#pragma once
// The release feed: {"version", "notes", "pub_date", "platforms": {KEY: {"url",
// "signature"}}}, and the choice of the update it offers to the running program.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/feed_terms.h"
#include "update/semver.h"

namespace voxhaven::update {

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of the whole .minisig text
};

struct Feed {
  Version version;
  std::string version_text;  // as written in the feed
  std::string notes;
  std::optional<std::string> pub_date;
  nlohmann::json platforms;  // the "platforms" object, read per key on demand
  nlohmann::json raw;        // the whole feed, for the page
};

// Parses a feed text. Repeated keys in any object are refused: two readers of the
// same text must never see two different feeds.
std::expected<Feed, std::string> parse_feed(std::string_view text);

// What a check answers when the feed offers a newer version.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::string body;
  nlohmann::json raw_json;
  std::string url;
  std::string signature;
};

// The offer for `platform`, nothing when the feed's version is the same as or older
// than `current`; an error when a newer version has no valid entry for `platform`.
std::expected<std::optional<UpdateOffer>, std::string> choose_update(const Feed& feed,
                                                                     std::string_view current,
                                                                     std::string_view platform);

// The update object the page receives: version, currentVersion, date, body, rawJson.
nlohmann::json update_object(const UpdateOffer& offer);

}  // namespace voxhaven::update
