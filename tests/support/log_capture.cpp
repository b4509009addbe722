/*
 * Collects log lines in memory through an spdlog sink that stays registered for the lifetime of a
 * LogCapture. Lines may arrive from several threads, so readers work on a copy taken under the
 * sink's mutex. The sink stores lines whatever their logger, and the target filter is applied on
 * reading.
 */
#include "support/log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"

namespace voxhaven::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<LogLine> captured;

  std::vector<LogLine> copy() {
    std::lock_guard lock(mutex_);
    return captured;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    captured.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so taking the lock here would deadlock. The
  // text is copied because the message's views may not outlive the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    captured.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

void PrintTo(const LogLine& line, std::ostream* out) {
  *out << spdlog::level::to_string_view(line.level).data() << " " << line.target << ": "
       << line.message;
}

LogCapture::LogCapture(std::string_view target) : target_(target), sink_(std::make_shared<Sink>()) {
  logging::logger(target)->set_level(spdlog::level::trace);
  logging::add_sink(sink_);
}

LogCapture::~LogCapture() { logging::remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->copy(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->copy()) {
    if (line.target == target_) out.push_back(line.message);
  }
  return out;
}

int LogCapture::count(const std::string& message) const {
  const auto all = messages();
  return static_cast<int>(std::ranges::count(all, message));
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace voxhaven::testing
