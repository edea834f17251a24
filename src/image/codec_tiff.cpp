// TIFF through libtiff, read from memory. libtiff's messages are collected per file instead of
// going to standard error, and its allocations are capped.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image/codecs.h"

namespace ostrel::image::detail {

namespace {

struct MemoryFile {
  Bytes data;
  toff_t pos = 0;
  std::string error;
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (size <= 0 || f->pos >= f->data.size()) return 0;
  const auto n = static_cast<tsize_t>(std::min<toff_t>(static_cast<toff_t>(size), f->data.size() - f->pos));
  std::memcpy(buf, f->data.data() + f->pos, static_cast<std::size_t>(n));
  f->pos += static_cast<toff_t>(n);
  return n;
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->data.size();
  // libtiff passes negative offsets as huge unsigned values; wrap-around arithmetic handles both.
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* f = static_cast<MemoryFile*>(user);
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = buf;
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffFile {
  TIFF* tif = nullptr;
  TIFFOpenOptions* opts = nullptr;
  ~TiffFile() {
    if (tif != nullptr) TIFFClose(tif);
    if (opts != nullptr) TIFFOpenOptionsFree(opts);
  }
};

// Opens the file and reads its size; a file that is no TIFF, an invalid header and a zero side
// are refused.
expected<ImageHeader, std::string> open_tiff(MemoryFile& mf, TiffFile& t) {
  const bool le = mf.data.size() >= 4 && mf.data[0] == 'I' && mf.data[1] == 'I';
  const bool be = mf.data.size() >= 4 && mf.data[0] == 'M' && mf.data[1] == 'M';
  if (!le && !be) return unexpected(std::string("not a TIFF file"));
  t.opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(t.opts, on_error, &mf);
  TIFFOpenOptionsSetWarningHandlerExtR(t.opts, on_warning, &mf);
  TIFFOpenOptionsSetMaxSingleMemAlloc(t.opts, static_cast<tmsize_t>(kMaxDecodedBytes));
  t.tif = TIFFClientOpenExt("memory", "rm", &mf, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                            mem_unmap, t.opts);
  if (t.tif == nullptr) {
    return unexpected("TIFF header is invalid: " +
                      (mf.error.empty() ? std::string("unknown error") : mf.error));
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return unexpected(std::string("image has zero width or height"));
  return ImageHeader{ImageFormat::Tiff, w, h};
}

}  // namespace

expected<ImageHeader, std::string> tiff_header(Bytes data) {
  MemoryFile mf;
  mf.data = data;
  TiffFile t;
  return open_tiff(mf, t);
}

expected<RawImage, std::string> tiff_decode(Bytes data) {
  MemoryFile mf;
  mf.data = data;
  TiffFile t;
  const auto header = open_tiff(mf, t);
  if (!header) return unexpected(header.error());
  const std::uint32_t w = header->width;
  const std::uint32_t h = header->height;
  char why[1024] = {0};
  if (TIFFRGBAImageOK(t.tif, why) == 0) return unexpected("TIFF decoding failed: " + std::string(why));
  // libtiff fills packed 32-bit ABGR values; they are rewritten in place as R, G, B, A bytes so
  // that the picture is held only once.
  RawImage out;
  out.width = w;
  out.height = h;
  const std::size_t count = static_cast<std::size_t>(w) * h;
  out.rgba.resize(count * 4);
  auto* raster = reinterpret_cast<std::uint32_t*>(out.rgba.data());
  if (TIFFReadRGBAImageOriented(t.tif, w, h, raster, ORIENTATION_TOPLEFT, 0) == 0) {
    return unexpected("TIFF decoding failed: " +
                      (mf.error.empty() ? std::string("unreadable image data") : mf.error));
  }
  // libtiff premultiplies unassociated alpha while it reads; the rest of the system works with
  // straight alpha, so such pictures are turned back.
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  const bool unassociated = TIFFGetField(t.tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1 &&
                            extra_count > 0 && extra != nullptr && extra[0] == EXTRASAMPLE_UNASSALPHA;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t p = 0;
    std::memcpy(&p, out.rgba.data() + i * 4, 4);
    out.rgba[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(p));
    out.rgba[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    out.rgba[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    out.rgba[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
    const std::uint32_t a = out.rgba[i * 4 + 3];
    if (unassociated && a > 0 && a < 255) {
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t v = (out.rgba[i * 4 + c] * 255u + a / 2) / a;
        out.rgba[i * 4 + c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
    }
  }
  return out;
}

}  // namespace ostrel::image::detail
