// Test support: whole files read and written as bytes, and text cut into lines. See http_server.h
// for the whole library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vz::test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Replaces the file's content with `bytes`.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace vz::test
