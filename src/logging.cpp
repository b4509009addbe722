/*
 * Creates named loggers on demand and attaches each to one process-wide sink that forwards to the
 * destinations added here, so a later add or remove also affects loggers that already exist.
 */
#include "logging.h"

#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace voxhaven::logging {

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  // Lookup and registration must form one step, since spdlog throws when a name is registered
  // twice.
  std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, shared_sink());
  created->set_level(spdlog::level::trace);
  spdlog::register_logger(created);
  return created;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { shared_sink()->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { shared_sink()->remove_sink(sink); }

}  // namespace voxhaven::logging
