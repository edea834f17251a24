// libtiff on first use: TIFF pictures reach libtiff through these definitions, which open it the
// first time a TIFF file is read. Start-up then maps neither libtiff nor the codecs it brings
// (JPEG, JBIG, LERC, deflate, LZMA). Without it no TIFF file opens.
#include <tiffio.h>

#include <cstdarg>

#include "platform/shared_library.h"

namespace ostrel::platform {
namespace {

LibraryOnFirstUse& tiff_library() {
  static LibraryOnFirstUse library("libtiff.so.6", "reading TIFF pictures");
  return library;
}

int tiff_unavailable(char* why) {
  if (why) std::snprintf(why, 1024, "%s", tiff_library().open_error());
  return 0;
}

}  // namespace
}  // namespace ostrel::platform

using ostrel::platform::tiff_library;
using ostrel::platform::tiff_unavailable;

OSTREL_CALL_ON_FIRST_USE(tiff_library(), nullptr, TIFFOpenOptions*, TIFFOpenOptionsAlloc, (void), ())
OSTREL_CALL_ON_FIRST_USE(tiff_library(), void(), void, TIFFOpenOptionsFree, (TIFFOpenOptions * opts), (opts))
OSTREL_CALL_ON_FIRST_USE(tiff_library(), void(), void, TIFFOpenOptionsSetMaxSingleMemAlloc,
                         (TIFFOpenOptions * opts, tmsize_t max_single_mem_alloc),
                         (opts, max_single_mem_alloc))
OSTREL_CALL_ON_FIRST_USE(tiff_library(), void(), void, TIFFOpenOptionsSetErrorHandlerExtR,
                         (TIFFOpenOptions * opts, TIFFErrorHandlerExtR handler, void* user_data),
                         (opts, handler, user_data))
OSTREL_CALL_ON_FIRST_USE(tiff_library(), void(), void, TIFFOpenOptionsSetWarningHandlerExtR,
                         (TIFFOpenOptions * opts, TIFFErrorHandlerExtR handler, void* user_data),
                         (opts, handler, user_data))
OSTREL_CALL_ON_FIRST_USE(tiff_library(), nullptr, TIFF*, TIFFClientOpenExt,
                         (const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                          TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                          TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions* opts),
                         (name, mode, handle, read, write, seek, close, size, map, unmap, opts))
OSTREL_CALL_ON_FIRST_USE(tiff_library(), void(), void, TIFFClose, (TIFF * tif), (tif))
OSTREL_CALL_ON_FIRST_USE(tiff_library(), tiff_unavailable(why), int, TIFFRGBAImageOK,
                         (TIFF * tif, char why[1024]), (tif, why))
OSTREL_CALL_ON_FIRST_USE(tiff_library(), 0, int, TIFFReadRGBAImageOriented,
                         (TIFF * tif, uint32_t width, uint32_t height, uint32_t* raster, int orientation,
                          int stop),
                         (tif, width, height, raster, orientation, stop))

// The one variadic call, handed on as libtiff's own va_list form.
extern "C" int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
  static const auto call = reinterpret_cast<decltype(&::TIFFVGetField)>(tiff_library().find("TIFFVGetField"));
  if (!call) return 0;
  va_list args;
  va_start(args, tag);
  const int found = call(tif, tag, args);
  va_end(args);
  return found;
}
