/*
 * Builds the service objects that answer page calls for the version, exit and restart, and opening
 * web addresses. Each pairs a service name with a handler that gets the bare command name; the
 * handler returns false for a command it does not know and leaves the call unanswered. For a known
 * command it returns true even when it rejects the call, since true means handled, not successful.
 */
#include "shell/framework_plugins.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/invoke.h"

namespace voxhaven {
namespace {

const nlohmann::json* json_args(const Invoke& call) {
  return std::get_if<nlohmann::json>(&call.payload);
}

// Only the text is lowered, so the prefix must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return std::tolower(static_cast<unsigned char>(t)) == p;
         });
}

}  // namespace

bool is_web_address(std::string_view url) {
  std::string_view rest;
  if (starts_with_nocase(url, "https://"))
    rest = url.substr(8);
  else if (starts_with_nocase(url, "http://"))
    rest = url.substr(7);
  else
    return false;
  if (rest.empty() || rest.front() == '/') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

Plugin app_plugin(std::string version) {
  return {"app", [version = std::move(version)](std::string_view command, Invoke& call) {
            if (command != "version") return false;
            call.resolver.resolve(version);
            return true;
          }};
}

Plugin process_plugin() {
  return {"process", [](std::string_view command, Invoke& call) {
            if (command == "exit") {
              // Stays 0 when the arguments are raw bytes, not an object, or lack "code". A "code"
              // of another type is rejected instead, and the program keeps running.
              int code = 0;
              const nlohmann::json* args = json_args(call);
              if (args && args->is_object() && args->contains("code")) {
                const auto& c = (*args)["code"];
                if (!c.is_number_integer()) {
                  call.resolver.reject("invalid args `code` for command `exit`: expected i32");
                  return true;
                }
                code = c.get<int>();
              }
              // Answer first: the page's promise settles before the loop ends.
              call.resolver.resolve(nullptr);
              call.app->exit(code);
              return true;
            }
            if (command == "restart") {
              // A successful restart does not return, so the rejection is reached on failure alone
              // and carries the reason.
              call.resolver.reject(call.app->restart());
              return true;
            }
            return false;
          }};
}

Plugin shell_plugin(OpenAddress open) {
  return {"shell", [open = std::move(open)](std::string_view command, Invoke& call) {
            if (command != "open") return false;
            const nlohmann::json* args = json_args(call);
            if (!args || !args->is_object() || !args->contains("path") ||
                !(*args)["path"].is_string()) {
              call.resolver.reject("invalid args `path` for command `open`: expected a string");
              return true;
            }
            std::string url = (*args)["path"].get<std::string>();
            // The check stands before the opener is called, so a refused address never reaches it.
            if (!is_web_address(url)) {
              call.resolver.reject("Refused to open " + url +
                                   ": only http and https addresses can be opened");
              return true;
            }
            if (auto opened = open(url); !opened) {
              call.resolver.reject(opened.error());
              return true;
            }
            call.resolver.resolve(nullptr);
            return true;
          }};
}

}  // namespace voxhaven
