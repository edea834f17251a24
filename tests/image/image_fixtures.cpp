#include "image/image_fixtures.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <gif_lib.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ostrel::image::testing {

namespace {

void append(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  auto* p = static_cast<std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

const std::uint8_t kGifPalette[4][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}};

std::vector<std::uint8_t> test_card(int w, int h, bool with_alpha) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 16);
      p[1] = static_cast<std::uint8_t>(y * 16);
      p[2] = 100;
      p[3] = 255;
    }
  }
  px[0] = 255;
  px[1] = 0;
  px[2] = 0;
  if (with_alpha) px[px.size() - 1] = 0;
  return px;
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, int w, int h) {
  std::vector<std::uint8_t> out;
  if (stbi_write_png_to_func(append, &out, w, h, 4, rgba.data(), w * 4) == 0) throw std::runtime_error("png");
  return out;
}

std::vector<std::uint8_t> encode_bmp(const std::vector<std::uint8_t>& rgba, int w, int h) {
  std::vector<std::uint8_t> out;
  if (stbi_write_bmp_to_func(append, &out, w, h, 4, rgba.data()) == 0) throw std::runtime_error("bmp");
  return out;
}

std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgba, int w, int h, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgba.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_444, quality, 0) != 0) {
    throw std::runtime_error("jpeg");
  }
  std::vector<std::uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::vector<std::uint8_t> encode_webp_lossless(const std::vector<std::uint8_t>& rgba, int w, int h) {
  std::uint8_t* buf = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &buf);
  if (size == 0) throw std::runtime_error("webp");
  std::vector<std::uint8_t> out(buf, buf + size);
  WebPFree(buf);
  return out;
}

std::vector<std::uint8_t> encode_tiff(const std::vector<std::uint8_t>& rgba, int w, int h,
                                      const std::filesystem::path& scratch) {
  const auto path = scratch / "card.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) throw std::runtime_error("tiff open");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(h));
  for (int y = 0; y < h; ++y) {
    std::vector<std::uint8_t> row(rgba.begin() + static_cast<std::ptrdiff_t>(y) * w * 4,
                                  rgba.begin() + static_cast<std::ptrdiff_t>(y + 1) * w * 4);
    if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) < 0)
      throw std::runtime_error("tiff");
  }
  TIFFClose(tif);
  return read_file(path);
}

std::vector<std::uint8_t> encode_gif(int w, int h, bool interlaced, const std::filesystem::path& scratch) {
  const auto path = scratch / "card.gif";
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (gif == nullptr) throw std::runtime_error("gif open");
  GifColorType colors[4];
  for (int i = 0; i < 4; ++i) colors[i] = {kGifPalette[i][0], kGifPalette[i][1], kGifPalette[i][2]};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 2, 0, map);
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
  gcb.DelayTime = 10;
  gcb.TransparentColor = 3;
  GifByteType ext[4];
  const std::size_t n = EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  EGifPutImageDesc(gif, 0, 0, w, h, interlaced, nullptr);
  std::vector<std::vector<GifPixelType>> rows(static_cast<std::size_t>(h), std::vector<GifPixelType>(w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) rows[y][x] = static_cast<GifPixelType>((x + y) % 4);
  }
  if (interlaced) {
    const int start[4] = {0, 4, 2, 1};
    const int step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < h; y += step[pass]) EGifPutLine(gif, rows[y].data(), w);
    }
  } else {
    for (int y = 0; y < h; ++y) EGifPutLine(gif, rows[y].data(), w);
  }
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> white(static_cast<std::size_t>(w), 1);
  for (int y = 0; y < h; ++y) EGifPutLine(gif, white.data(), w);
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return read_file(path);
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ostrel::image::testing
