// libzip on first use: model imports, tool downloads, splat bundles and updates reach libzip
// through these definitions, which open it the first time an archive is read. Start-up then maps
// neither libzip nor the compressors it brings. Without it no archive opens, and the error texts
// of the calls give the reason.
#include <zip.h>

#include "platform/shared_library.h"

namespace ostrel::platform {
namespace {

LibraryOnFirstUse& zip_library() {
  static LibraryOnFirstUse library("libzip.so.4", "reading ZIP archives");
  return library;
}

zip_t* zip_unavailable(int* error_code) {
  if (error_code) *error_code = ZIP_ER_OPEN;
  return nullptr;
}

}  // namespace
}  // namespace ostrel::platform

using ostrel::platform::zip_library;
using ostrel::platform::zip_unavailable;

// Archives.
OSTREL_CALL_ON_FIRST_USE(zip_library(), zip_unavailable(error_code), zip_t*, zip_open,
                         (const char* path, int flags, int* error_code), (path, flags, error_code))
OSTREL_CALL_ON_FIRST_USE(zip_library(), nullptr, zip_t*, zip_open_from_source,
                         (zip_source_t * source, int flags, zip_error_t* error), (source, flags, error))
OSTREL_CALL_ON_FIRST_USE(zip_library(), void(), void, zip_discard, (zip_t * archive), (archive))
OSTREL_CALL_ON_FIRST_USE(zip_library(), zip_int64_t{-1}, zip_int64_t, zip_get_num_entries,
                         (zip_t * archive, zip_flags_t flags), (archive, flags))
OSTREL_CALL_ON_FIRST_USE(zip_library(), zip_int64_t{-1}, zip_int64_t, zip_name_locate,
                         (zip_t * archive, const char* name, zip_flags_t flags), (archive, name, flags))
OSTREL_CALL_ON_FIRST_USE(zip_library(), void(), void, zip_stat_init, (zip_stat_t * stat), (stat))
OSTREL_CALL_ON_FIRST_USE(zip_library(), -1, int, zip_stat_index,
                         (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat),
                         (archive, index, flags, stat))
OSTREL_CALL_ON_FIRST_USE(zip_library(), -1, int, zip_file_get_external_attributes,
                         (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* system,
                          zip_uint32_t* attributes),
                         (archive, index, flags, system, attributes))

// Entries.
OSTREL_CALL_ON_FIRST_USE(zip_library(), nullptr, zip_file_t*, zip_fopen_index,
                         (zip_t * archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))
OSTREL_CALL_ON_FIRST_USE(zip_library(), zip_int64_t{-1}, zip_int64_t, zip_fread,
                         (zip_file_t * file, void* buffer, zip_uint64_t size), (file, buffer, size))
OSTREL_CALL_ON_FIRST_USE(zip_library(), -1, int, zip_fclose, (zip_file_t * file), (file))

// Sources.
OSTREL_CALL_ON_FIRST_USE(zip_library(), nullptr, zip_source_t*, zip_source_buffer_create,
                         (const void* data, zip_uint64_t size, int free_when_done, zip_error_t* error),
                         (data, size, free_when_done, error))
OSTREL_CALL_ON_FIRST_USE(zip_library(), nullptr, zip_source_t*, zip_source_filep_create,
                         (FILE * file, zip_uint64_t start, zip_int64_t length, zip_error_t* error),
                         (file, start, length, error))
OSTREL_CALL_ON_FIRST_USE(zip_library(), void(), void, zip_source_free, (zip_source_t * source), (source))

// Errors: without the library their texts say why it could not be opened.
OSTREL_CALL_ON_FIRST_USE(zip_library(), void(), void, zip_error_init, (zip_error_t * error), (error))
OSTREL_CALL_ON_FIRST_USE(zip_library(), void(), void, zip_error_init_with_code,
                         (zip_error_t * error, int code), (error, code))
OSTREL_CALL_ON_FIRST_USE(zip_library(), void(), void, zip_error_fini, (zip_error_t * error), (error))
OSTREL_CALL_ON_FIRST_USE(zip_library(), nullptr, zip_error_t*, zip_get_error, (zip_t * archive), (archive))
OSTREL_CALL_ON_FIRST_USE(zip_library(), zip_library().open_error(), const char*, zip_error_strerror,
                         (zip_error_t * error), (error))
OSTREL_CALL_ON_FIRST_USE(zip_library(), zip_library().open_error(), const char*, zip_strerror,
                         (zip_t * archive), (archive))
OSTREL_CALL_ON_FIRST_USE(zip_library(), zip_library().open_error(), const char*, zip_file_strerror,
                         (zip_file_t * file), (file))
