// GIF through giflib: the first frame only, placed on the logical screen (transparent where the
// frame does not reach or where its transparent colour is used). Reading stops after that
// frame, so an animation's later frames cost nothing.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "image/codecs.h"

namespace ostrel::image::detail {

namespace {

struct MemoryInput {
  Bytes data;
  std::size_t pos = 0;
};

int read_memory(GifFileType* gif, GifByteType* buf, int len) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  if (len <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), in->data.size() - in->pos);
  if (n > 0) std::memcpy(buf, in->data.data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

struct GifFile {
  GifFileType* gif = nullptr;
  ~GifFile() {
    if (gif != nullptr) {
      int err = 0;
      DGifCloseFile(gif, &err);
    }
  }
};

std::string gif_error(int code, std::string_view what) {
  const char* msg = GifErrorString(code);
  return "GIF " + std::string(what) + ": " + (msg != nullptr ? msg : "unknown error");
}

bool open_gif(MemoryInput& in, GifFile& f, std::string& error) {
  if (in.data.size() < 6 || std::memcmp(in.data.data(), "GIF", 3) != 0) {
    error = "not a GIF file";
    return false;
  }
  int err = 0;
  f.gif = DGifOpen(&in, read_memory, &err);
  if (f.gif == nullptr) {
    error = gif_error(err, "header is invalid");
    return false;
  }
  return true;
}

}  // namespace

expected<ImageHeader, std::string> gif_header(Bytes data) {
  MemoryInput in;
  in.data = data;
  GifFile f;
  std::string error;
  if (!open_gif(in, f, error)) return unexpected(error);
  if (f.gif->SWidth <= 0 || f.gif->SHeight <= 0)
    return unexpected(std::string("image has zero width or height"));
  return ImageHeader{ImageFormat::Gif, static_cast<std::uint32_t>(f.gif->SWidth),
                     static_cast<std::uint32_t>(f.gif->SHeight)};
}

namespace {

// One extension record, read to its end; a graphics control block sets the transparent index.
expected<void, std::string> read_extension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* ext = nullptr;
  if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR)
    return unexpected(gif_error(gif->Error, "decoding failed"));
  if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
    GraphicsControlBlock gcb;
    if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  }
  while (ext != nullptr) {
    if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
      return unexpected(gif_error(gif->Error, "decoding failed"));
  }
  return {};
}

// The image whose descriptor is next, drawn onto a transparent screen of the file's size.
expected<RawImage, std::string> decode_frame(GifFileType* gif, int transparent,
                                             std::uint64_t max_decoded_bytes) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return unexpected(gif_error(gif->Error, "decoding failed"));
  const GifImageDesc& d = gif->Image;
  if (d.Width <= 0 || d.Height <= 0) return unexpected(std::string("image has zero width or height"));
  const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
  if (map == nullptr) return unexpected(std::string("GIF decoding failed: the image has no colour table"));
  // A screen of size 0 (seen in some writers' files) takes the frame's size.
  const int cw = gif->SWidth > 0 ? gif->SWidth : d.Left + d.Width;
  const int ch = gif->SHeight > 0 ? gif->SHeight : d.Top + d.Height;
  if (static_cast<std::uint64_t>(cw) * static_cast<std::uint64_t>(ch) * 4 > max_decoded_bytes) {
    return unexpected(std::string("GIF decoding failed: the image is too large"));
  }
  RawImage out;
  out.width = static_cast<std::uint32_t>(cw);
  out.height = static_cast<std::uint32_t>(ch);
  out.rgba.assign(static_cast<std::size_t>(cw) * ch * 4, 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
  auto put_row = [&](int row) {
    const int y = d.Top + row;
    if (y < 0 || y >= ch) return;
    for (int x = 0; x < d.Width; ++x) {
      const int cx = d.Left + x;
      if (cx < 0 || cx >= cw) continue;
      const int idx = line[static_cast<std::size_t>(x)];
      if (idx == transparent || idx >= map->ColorCount) continue;
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * cw + cx) * 4];
      p[0] = map->Colors[idx].Red;
      p[1] = map->Colors[idx].Green;
      p[2] = map->Colors[idx].Blue;
      p[3] = 255;
    }
  };
  // Interlaced rows come in four passes; a plain image is one pass over every row.
  static const int kStart[4] = {0, 4, 2, 1};
  static const int kStep[4] = {8, 8, 4, 2};
  const int passes = d.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = d.Interlace ? kStart[pass] : 0;
    const int step = d.Interlace ? kStep[pass] : 1;
    for (int row = start; row < d.Height; row += step) {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR)
        return unexpected(gif_error(gif->Error, "decoding failed"));
      put_row(row);
    }
  }
  return out;
}

}  // namespace

expected<RawImage, std::string> gif_decode(Bytes data, std::uint64_t max_decoded_bytes) {
  MemoryInput in;
  in.data = data;
  GifFile f;
  std::string error;
  if (!open_gif(in, f, error)) return unexpected(error);
  GifFileType* gif = f.gif;
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR)
      return unexpected(gif_error(gif->Error, "decoding failed"));
    if (type == TERMINATE_RECORD_TYPE)
      return unexpected(std::string("GIF decoding failed: the file holds no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      if (auto read = read_extension(gif, transparent); !read) return unexpected(std::move(read.error()));
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) return decode_frame(gif, transparent, max_decoded_bytes);
  }
}

}  // namespace ostrel::image::detail
