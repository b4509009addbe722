#pragma once
// Test helpers: an environment variable set for one scope, and a temporary folder
// that is removed with everything in it.

#include <filesystem>
#include <optional>
#include <string>

namespace voxhaven::test {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nothing.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace voxhaven::test
