/*
 * Changes the environment or creates a temporary folder in a constructor and undoes it in the
 * destructor.
 */
#include "scoped_env.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace voxhaven::test {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before put, since setenv may invalidate the pointer; an unset variable leaves previous_
  // empty and is unset again afterwards.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, previous_); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "voxhaven-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace voxhaven::test
