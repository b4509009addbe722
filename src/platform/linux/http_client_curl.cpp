/*
 * Fetches one HTTPS address with libcurl and hands the body to the caller's sink piece by piece.
 * get() sets up a fresh handle for each call and runs it to the end on the calling thread; libcurl
 * calls on_data() from inside that run, and the Transfer on get()'s stack carries the byte count
 * and flags between them. An error can come after part of the body was delivered, so the sink's
 * data counts only once get() succeeds.
 */
#include "platform/linux/http_client_curl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "update/feed_terms.h"

namespace voxhaven::platform {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const update::HttpSink* sink = nullptr;
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  bool started = false;
  bool too_large = false;

  // Runs at the first piece of body, when the headers are in and the length, if the server gave
  // one, is known. libcurl reports -1 for an unknown length, passed on as nullopt.
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    sink->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                              : std::nullopt);
  }
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // received never exceeds max_bytes, so the subtraction cannot wrap: with a limit of 100 and 90
  // received, 10 more bytes pass and 11 are refused before the sink sees them.
  if (bytes > t->max_bytes - t->received) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->start();
  t->received += bytes;
  t->sink->data({reinterpret_cast<const std::uint8_t*>(data), bytes});
  return bytes;
}

// libcurl's global set-up is done once per process, however many clients are made and on whichever
// threads.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string failure(const std::string& url, CURLcode code, const char* detail) {
  std::string why = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    // get() has checked the first address by now, so a refused protocol is put down to a redirect.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Refused " + url + ": it redirects to an address that is not HTTPS";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return "The server of " + url + " could not be trusted: " + why;
    case CURLE_PARTIAL_FILE: return "The download of " + url + " broke off: " + why;
    case CURLE_OPERATION_TIMEDOUT: return "Fetching " + url + " took too long: " + why;
    case CURLE_HTTP_RETURNED_ERROR: return "Fetching " + url + " failed: " + why;
    default: return "Could not fetch " + url + ": " + why;
  }
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlOptions options) : options_(std::move(options)) { init_curl(); }

std::expected<void, std::string> CurlHttpClient::get(const std::string& url,
                                                     const update::HttpLimits& limits,
                                                     const update::HttpSink& sink) {
  if (!update::is_https_url(url))
    return std::unexpected("Refused " + url + ": updates are fetched over HTTPS only");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl)
    return std::unexpected(std::string("Could not fetch ") + url + ": libcurl could not start");
  CURL* c = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer{c, &sink, limits.max_bytes};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options_.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    // Turns off the default certificate folder, which would otherwise be trusted beside the given
    // file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // Makes a status of 400 or above an error, so an error page is not delivered as the download.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.total_time.count()));
  // A transfer that stalls below 1 KiB/s for a minute is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Stops early when the server announces too large a length; on_data() catches a body whose
  // length was not announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  // Asked before the general check, because on_data()'s refusal comes back as a plain write error
  // that would hide the reason.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected("The answer from " + url + " is larger than " +
                           std::to_string(limits.max_bytes) + " bytes");
  if (code != CURLE_OK) return std::unexpected(failure(url, code, detail));
  transfer.start();  // an empty body still starts and ends
  return {};
}

}  // namespace voxhaven::platform
