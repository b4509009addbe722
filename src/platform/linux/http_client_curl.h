#pragma once
// The updater's HTTPS client on libcurl: HTTPS only (redirects too), certificate and
// host-name checks always on, TLS 1.2 or newer, bounded in time and size.

#include <filesystem>
#include <optional>
#include <string>

#include "update/http_client.h"

namespace voxhaven::platform {

struct CurlOptions {
  // Trust these certificate authorities instead of the system's. Only tests set it,
  // in their own process; the program never reads it from anywhere.
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent = "quellora-voxhaven";
};

class CurlHttpClient final : public update::HttpClient {
 public:
  explicit CurlHttpClient(CurlOptions options = {});
  std::expected<void, std::string> get(const std::string& url, const update::HttpLimits& limits,
                                       const update::HttpSink& sink) override;

 private:
  CurlOptions options_;
};

}  // namespace voxhaven::platform
