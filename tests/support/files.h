#pragma once
// Small file and digest helpers shared by the test programs.

#include <filesystem>
#include <string>
#include <string_view>

namespace voxhaven::test {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Base64 (standard alphabet, padded) of the SHA-256 digest of `bytes`: the form a
// content security policy's 'sha256-…' source carries.
std::string sha256_base64(std::string_view bytes);

}  // namespace voxhaven::test
