/*
 * Turns the text of a release feed into a checked Feed, then into an offer for one platform.
 * parse_feed refuses text with broken JSON, repeated keys or malformed top-level fields, but
 * leaves the entries under "platforms" unread. choose_update compares versions first and checks
 * only the entry of the platform it is asked about, so a bad entry for another platform blocks
 * nobody. Failures come back as error texts, while an empty optional means there is nothing newer.
 * update_object then shapes an offer for the page.
 */
#include "update/update_feed.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <vector>

namespace voxhaven::update {
namespace {

using nlohmann::json;

// Keeps one set of seen keys per object still open, innermost last, because the parser alone would
// silently accept a repeated key. {"a":1,"b":{"a":2}} passes, since the two "a" keys land in
// different sets; {"a":1,"a":2} is refused.
std::expected<json, std::string> parse_unique_keys(std::string_view text) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == json::parse_event_t::key && !open.empty()) {
      // insert reports false for a key already in the innermost set. Only the first repeat is kept
      // for the message.
      if (!open.back().insert(parsed.get<std::string>()).second && !repeated)
        repeated = parsed.get<std::string>();
    }
    // True keeps the value; the callback only observes and never filters the result.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), track);
  } catch (const json::exception& e) {  // syntax errors, and numbers past a double's range
    return std::unexpected(std::string("The update feed is not valid JSON: ") + e.what());
  }
  // Tested only after parsing ends, so a syntax error later in the text is reported in preference
  // to a repeated key.
  if (repeated) return std::unexpected("The update feed repeats the key \"" + *repeated + "\"");
  return value;
}

// RFC 3339 date and time, e.g. "2026-12-17T09:30:00Z" or "...00.5+01:00".
bool is_rfc3339(const std::string& text) {
  // Static, so the pattern is compiled once, on the first call. Second 60 is allowed for leap
  // seconds.
  static const std::regex form(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d))");
  // regex_match must cover the whole text, so anything before or after the date is refused.
  return std::regex_match(text, form);
}

// Null means the key is absent; a key whose value is JSON null still gives a pointer. The pointer
// refers into `object` and is valid only while that object lives unchanged.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // Also guarantees that the comparison below can read eight characters from the address.
  if (url.size() <= scheme.size()) return false;
  if (!std::equal(scheme.begin(), scheme.end(), url.begin(),
                  [](char s, char u) { return s == std::tolower(static_cast<unsigned char>(u)); }))
    return false;
  if (url[scheme.size()] == '/') return false;
  return std::ranges::none_of(url, [](char c) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // refused as control characters.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::expected<Feed, std::string> parse_feed(std::string_view text) {
  auto value = parse_unique_keys(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected("The update feed is not a JSON object");

  Feed feed;
  const json* version = member(*value, "version");
  if (!version || !version->is_string())
    return std::unexpected("The update feed has no \"version\" text");
  feed.version_text = version->get<std::string>();
  auto parsed = parse_version(feed.version_text);
  if (!parsed)
    return std::unexpected("The update feed's version \"" + feed.version_text +
                           "\" is not a semantic version");
  feed.version = *parsed;

  // "notes" and "pub_date" are optional: absent and null both leave the field at its default, but
  // a value of the wrong type fails the whole feed.
  if (const json* notes = member(*value, "notes"); notes && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected("The update feed's \"notes\" is not a text");
    feed.notes = notes->get<std::string>();
  }
  if (const json* date = member(*value, "pub_date"); date && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get<std::string>()))
      return std::unexpected("The update feed's \"pub_date\" is not an RFC 3339 date and time");
    feed.pub_date = date->get<std::string>();
  }
  const json* platforms = member(*value, "platforms");
  if (!platforms || !platforms->is_object())
    return std::unexpected("The update feed has no \"platforms\" object");
  // Copied before `raw` takes over the parsed value on the next line, because `platforms` points
  // into that value.
  feed.platforms = *platforms;
  feed.raw = std::move(*value);
  return feed;
}

std::expected<std::optional<UpdateOffer>, std::string> choose_update(const Feed& feed,
                                                                     std::string_view current,
                                                                     std::string_view platform) {
  auto running = parse_version(current);
  if (!running)
    return std::unexpected("The running version \"" + std::string(current) +
                           "\" is not a semantic version");
  // Decided before the platform is looked up, so a feed without an entry for this platform is an
  // error only when it has a newer version. Running 0.3.0 against a feed of 0.3.0+build.7 compares
  // equal and yields no offer.
  if (compare(feed.version, *running) <= 0) return std::nullopt;

  const std::string where = "The update feed's entry for " + std::string(platform);
  const json* entry = member(feed.platforms, std::string(platform).c_str());
  if (!entry)
    return std::unexpected("The update feed offers version " + feed.version_text +
                           " but nothing for " + std::string(platform));
  if (!entry->is_object()) return std::unexpected(where + " is not an object");
  const json* url = member(*entry, "url");
  const json* signature = member(*entry, "signature");
  if (!url || !url->is_string()) return std::unexpected(where + " has no \"url\" text");
  if (!signature || !signature->is_string())
    return std::unexpected(where + " has no \"signature\" text");
  if (!is_https_url(url->get_ref<const std::string&>()))
    return std::unexpected(where + " is not an HTTPS address: " + url->get<std::string>());

  UpdateOffer offer;
  // The canonical form, so a feed that writes "v1.2.0" is offered as "1.2.0"; the running version
  // stays as the caller wrote it.
  offer.version = to_string(feed.version);
  offer.current_version = std::string(current);
  offer.date = feed.pub_date;
  offer.body = feed.notes;
  offer.raw_json = feed.raw;
  offer.url = url->get<std::string>();
  offer.signature = signature->get<std::string>();
  return offer;
}

// The download address and signature are not fields of their own here, though both still appear
// inside rawJson. A missing date is sent as null rather than left out.
nlohmann::json update_object(const UpdateOffer& offer) {
  return {{"version", offer.version},
          {"currentVersion", offer.current_version},
          {"date", offer.date ? json(*offer.date) : json(nullptr)},
          {"body", offer.body},
          {"rawJson", offer.raw_json}};
}

}  // namespace voxhaven::update
