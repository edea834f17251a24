// ZIP archives made on the spot for tests of extraction and of packages that are downloaded.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::test {

struct ZipEntry {
  std::string name;  // a trailing '/' makes a folder
  std::string content;
  unsigned mode = 0100644;  // Unix type and permission bits; 0120777 makes a link to `content`
};

// Writes a ZIP archive of the entries, as a Unix zip tool would.
void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);
std::string make_zip_bytes(const std::vector<ZipEntry>& entries);

}  // namespace ostrel::test
