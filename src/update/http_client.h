#pragma once
// The one network call the updater makes: an HTTPS GET whose body is streamed to the
// caller. The real client (libcurl) lives with the platform; tests may use their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace voxhaven::update {

struct HttpLimits {
  std::size_t max_bytes = 0;           // a longer body is an error
  std::chrono::seconds total_time{0};  // the whole transfer, redirects included
};

struct HttpSink {
  // Once, before the first byte: the announced length of the body, when there is one.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each piece of the body in order.
  std::function<void(std::span<const std::uint8_t> chunk)> data;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fetches `url` over HTTPS only, following redirects to HTTPS only, with
  // certificate and host-name checks. The error says what failed, with the address.
  virtual std::expected<void, std::string> get(const std::string& url, const HttpLimits& limits,
                                               const HttpSink& sink) = 0;
};

}  // namespace voxhaven::update
