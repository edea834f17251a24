#include "support/zip_fixtures.h"

#include <zip.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace ostrel::test {
namespace fs = std::filesystem;

void write_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error("zip add failed: " + e.name);
    const unsigned mode = e.name.ends_with('/') ? 040755 : e.mode;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

std::string make_zip_bytes(const std::vector<ZipEntry>& entries) {
  TempDir tmp;
  write_zip(tmp / "a.zip", entries);
  return read_text(tmp / "a.zip");
}

}  // namespace ostrel::test
