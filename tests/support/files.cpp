/*
 * Reads and writes whole files in binary mode, and splits text into lines, for tests.
 */
#include "tests/support/files.h"

#include <fstream>
#include <sstream>

namespace vz::test {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each line feed but keeps any carriage return, and a final line feed adds no
  // empty last line.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace vz::test
