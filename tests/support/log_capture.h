#pragma once
// Captures the lines every logger writes while it exists.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace voxhaven::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* out);

class LogCapture {
 public:
  // Lets every level of `target` through while capturing.
  explicit LogCapture(std::string_view target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Messages of the captured target only.
  std::vector<std::string> messages() const;
  int count(const std::string& message) const;
  void clear();

  struct Sink;

 private:
  std::string target_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace voxhaven::testing
