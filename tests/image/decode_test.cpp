#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "image/image.h"
#include "image/image_fixtures.h"
#include "support/test_pictures.h"

namespace ostrel::image {
namespace {

namespace fs = std::filesystem;
using testing::test_card;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("ostrel-image-test-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::uint8_t* pixel(const DecodedImage& img, int x, int y) {
  return &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
}

struct LosslessCase {
  const char* name;
  ImageFormat format;
  bool alpha;  // the format keeps the alpha channel
};

class LosslessFormats : public ::testing::TestWithParam<LosslessCase> {
 protected:
  std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba, int w, int h) {
    switch (GetParam().format) {
      case ImageFormat::Png:
        return testing::encode_png(rgba, w, h);
      case ImageFormat::Bmp:
        return testing::encode_bmp(rgba, w, h);
      case ImageFormat::WebP:
        return testing::encode_webp_lossless(rgba, w, h);
      case ImageFormat::Tiff:
        return testing::encode_tiff(rgba, w, h, dir_.path());
      default:
        return {};
    }
  }
  TempDir dir_;
};

TEST_P(LosslessFormats, HeaderThenExactPixelsTopRowFirst) {
  const int w = 12;
  const int h = 6;
  const auto card = test_card(w, h, GetParam().alpha);
  const auto bytes = encode(card, w, h);
  ASSERT_EQ(sniff_image_format(bytes), GetParam().format);

  const auto header = read_image_header(bytes, GetParam().format);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->width, 12u);
  EXPECT_EQ(header->height, 6u);

  const auto img = decode_image(bytes, GetParam().format);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 12u);
  EXPECT_EQ(img->height, 6u);
  EXPECT_FALSE(img->scaled());
  if (GetParam().alpha) {
    // The colour under a fully transparent pixel is not kept by every encoder.
    auto want = card;
    std::vector<std::uint8_t> got(img->rgba.begin(), img->rgba.end());
    for (auto* v : {&want, &got}) {
      ASSERT_GE(v->size(), 4u);  // also tells the optimiser that the last pixel exists
      std::fill(v->end() - 4, v->end() - 1, 0);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(img->rgba.back(), 0);
  } else {
    for (std::size_t i = 0; i < card.size(); i += 4) {
      ASSERT_EQ(img->rgba[i], card[i]) << i;
      ASSERT_EQ(img->rgba[i + 1], card[i + 1]) << i;
      ASSERT_EQ(img->rgba[i + 2], card[i + 2]) << i;
      ASSERT_EQ(img->rgba[i + 3], 255) << i;
    }
  }
  // Top row first: pixel (0, 0) is the red one.
  EXPECT_EQ(pixel(*img, 0, 0)[0], 255);
  EXPECT_EQ(pixel(*img, 0, 0)[1], 0);
  EXPECT_EQ(pixel(*img, 3, 5)[1], 80);
}

INSTANTIATE_TEST_SUITE_P(Formats, LosslessFormats,
                         ::testing::Values(LosslessCase{"png", ImageFormat::Png, true},
                                           LosslessCase{"bmp", ImageFormat::Bmp, true},
                                           LosslessCase{"webp", ImageFormat::WebP, true},
                                           LosslessCase{"tiff", ImageFormat::Tiff, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecode, NearTheSourceAndScaledByTheDecoder) {
  const auto card = test_card(16, 8);
  const auto bytes = testing::encode_jpeg(card, 16, 8, 100);
  const auto img = decode_image(bytes, ImageFormat::Jpeg);
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, 16u);
  ASSERT_EQ(img->height, 8u);
  for (std::size_t i = 0; i < card.size(); ++i) ASSERT_NEAR(img->rgba[i], card[i], 12) << i;

  // A 256 x 128 picture under a limit of 64 decodes at a quarter scale, 2:1 kept.
  const auto big = test::solid_rgba(256, 128, {200, 40, 90, 255});
  const auto jpeg = testing::encode_jpeg(big, 256, 128);
  const auto small = decode_image(jpeg, ImageFormat::Jpeg, DecodeLimits{64});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->width, 64u);
  EXPECT_EQ(small->height, 32u);
  EXPECT_EQ(small->source_width, 256u);
  EXPECT_TRUE(small->scaled());
  EXPECT_NEAR(pixel(*small, 30, 10)[0], 200, 6);
  // A limit between DCT scales: decoded at the scale above it, then averaged down.
  const auto odd = decode_image(jpeg, ImageFormat::Jpeg, DecodeLimits{100});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 100u);
  EXPECT_EQ(odd->height, 50u);
  EXPECT_NEAR(pixel(*odd, 50, 25)[1], 40, 6);
}

TEST(GifDecode, FirstFrameOnlyWithTransparency) {
  TempDir dir;
  for (const bool interlaced : {false, true}) {
    const auto bytes = testing::encode_gif(10, 9, interlaced, dir.path());
    ASSERT_EQ(sniff_image_format(bytes), ImageFormat::Gif);
    const auto img = decode_image(bytes, ImageFormat::Gif);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->width, 10u);
    ASSERT_EQ(img->height, 9u);
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 10; ++x) {
        const int idx = (x + y) % 4;
        const std::uint8_t* p = pixel(*img, x, y);
        if (idx == 3) {
          ASSERT_EQ(p[3], 0) << x << "," << y;
        } else {
          ASSERT_EQ(p[0], testing::kGifPalette[idx][0]) << x << "," << y << " interlaced " << interlaced;
          ASSERT_EQ(p[1], testing::kGifPalette[idx][1]);
          ASSERT_EQ(p[3], 255);
        }
      }
    }
  }
}

TEST(DecodeLimitsTest, RefusesPicturesBeyondTheByteCapBeforeDecoding) {
  // A PNG whose header claims 20000 x 20000 (1.6 GB of RGBA) and holds no pixel data.
  std::vector<std::uint8_t> png = {0x89, 'P',  'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0,    0, 0,
                                   13,   'I',  'H', 'D', 'R',  0,    0,    0x4e, 0x20, 0, 0,
                                   0x4e, 0x20, 8,   6,   0,    0,    0,    0,    0,    0, 0};
  const auto header = read_image_header(png, ImageFormat::Png);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->width, 20000u);
  const auto r = decode_image(png, ImageFormat::Png);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("20000x20000"), std::string::npos) << r.error();

  // The same rule with a small cap on a real picture of every codec.
  TempDir dir;
  const auto card = test_card(8, 8);
  const std::pair<ImageFormat, std::vector<std::uint8_t>> files[] = {
      {ImageFormat::Png, testing::encode_png(card, 8, 8)},
      {ImageFormat::Jpeg, testing::encode_jpeg(card, 8, 8)},
      {ImageFormat::WebP, testing::encode_webp_lossless(card, 8, 8)},
      {ImageFormat::Gif, testing::encode_gif(8, 8, false, dir.path())},
      {ImageFormat::Tiff, testing::encode_tiff(card, 8, 8, dir.path())},
      {ImageFormat::Bmp, testing::encode_bmp(card, 8, 8)},
  };
  for (const auto& [format, bytes] : files) {
    DecodeLimits limits;
    limits.max_decoded_bytes = 8 * 8 * 4 - 1;
    EXPECT_FALSE(decode_image(bytes, format, limits)) << image_format_name(format);
    limits.max_decoded_bytes = 8 * 8 * 4;
    EXPECT_TRUE(decode_image(bytes, format, limits)) << image_format_name(format);
  }
}

TEST(DecodeLimitsTest, ScalesDownToTheTextureLimitKeepingAspect) {
  const auto card = test::solid_rgba(64, 32, {10, 20, 30, 255});
  const auto png = testing::encode_png(card, 64, 32);
  const auto img = decode_image(png, ImageFormat::Png, DecodeLimits{16});
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 16u);
  EXPECT_EQ(img->height, 8u);
  EXPECT_EQ(img->source_width, 64u);
  EXPECT_EQ(img->source_height, 32u);
  EXPECT_EQ(img->rgba.size(), 16u * 8u * 4u);
  EXPECT_EQ(pixel(*img, 7, 3)[2], 30);
}

// The size announced before the pixels are decoded is the size of the result, scaled or not
// (JPEG through the decoder's own scaling, PNG through the area average); a file refused
// before its header is read announces nothing.
TEST(DecodeFile, AnnouncesTheResultSizeBeforeDecoding) {
  TempDir dir;
  const auto card = test_card(96, 48);
  testing::write_file(dir.path() / "card.jpg", testing::encode_jpeg(card, 96, 48));
  testing::write_file(dir.path() / "card.png", testing::encode_png(card, 96, 48));
  testing::write_file(dir.path() / "notes.txt", {'h', 'e', 'l', 'l', 'o'});
  struct Case {
    const char* file;
    std::uint32_t max_dimension;
    std::optional<ImageSize> announced;
  };
  const Case cases[] = {
      {"card.jpg", 0, ImageSize{96, 48}},  {"card.jpg", 24, ImageSize{24, 12}},
      {"card.jpg", 40, ImageSize{40, 20}}, {"card.png", 32, ImageSize{32, 16}},
      {"notes.txt", 0, std::nullopt},      {"missing.png", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ImageSize> announced;
    const auto img = decode_image_file(dir.path() / c.file, DecodeLimits{c.max_dimension},
                                       [&](ImageSize size) { announced = size; });
    EXPECT_EQ(announced, c.announced) << c.file << " " << c.max_dimension;
    if (img) {
      EXPECT_EQ((ImageSize{img->width, img->height}), *announced) << c.file << " " << c.max_dimension;
    }
  }
}

TEST(FitWithin, Table) {
  struct Case {
    std::uint32_t w, h, max;
    ImageSize want;
  };
  const Case cases[] = {
      {16384, 8192, 8192, {8192, 4096}}, {8192, 4096, 8192, {8192, 4096}}, {100, 50, 0, {100, 50}},
      {50, 100, 20, {10, 20}},           {10000, 1, 100, {100, 1}},        {3, 2, 2, {2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_within(c.w, c.h, c.max), c.want) << c.w << "x" << c.h;
}

TEST(Downscale, AveragesTheCoveredArea) {
  // 4 x 2 -> 2 x 1: each output pixel is the mean of a 2 x 2 block.
  const std::vector<std::uint8_t> src = {
      0,   0, 0, 255, 100, 0, 0, 255, 10, 10, 10, 255, 30, 30, 30, 255,
      200, 0, 0, 255, 100, 0, 0, 255, 50, 50, 50, 255, 70, 70, 70, 255,
  };
  const auto out = downscale_rgba(src, {4, 2}, {2, 1});
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()),
            (std::vector<std::uint8_t>{100, 0, 0, 255, 40, 40, 40, 255}));
  // 3 -> 2 (fractional coverage): outputs cover 1.5 pixels each.
  const std::vector<std::uint8_t> row = {0, 0, 0, 0, 90, 90, 90, 90, 180, 180, 180, 180};
  const auto two = downscale_rgba(row, {3, 1}, {2, 1});
  EXPECT_EQ(two[0], 30);   // (0 * 1 + 90 * 0.5) / 1.5
  EXPECT_EQ(two[4], 150);  // (90 * 0.5 + 180) / 1.5
}

TEST(DecodeFile, ErrorsAndFormatChoice) {
  TempDir dir;
  const auto missing = decode_image_file(dir.path() / "nope.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const auto is_dir = decode_image_file(dir.path());
  ASSERT_FALSE(is_dir);

  // The content's signature wins over a wrong extension.
  const auto card = test_card(4, 4);
  testing::write_file(dir.path() / "really_png.jpg", testing::encode_png(card, 4, 4));
  const auto ok = decode_image_file(dir.path() / "really_png.jpg");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::vector<std::uint8_t>(ok->rgba.begin(), ok->rgba.end()), card);

  testing::write_file(dir.path() / "notes.txt", {'h', 'e', 'l', 'l', 'o'});
  const auto unknown = decode_image_file(dir.path() / "notes.txt");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The image format could not be determined");

  // Garbage behind a known extension goes to that format's reader, which refuses it.
  testing::write_file(dir.path() / "broken.webp", {'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(decode_image_file(dir.path() / "broken.webp"));

  // Truncated files of every format fail cleanly.
  const std::vector<std::vector<std::uint8_t>> whole = {
      testing::encode_png(test_card(32, 32), 32, 32),
      testing::encode_jpeg(test_card(32, 32), 32, 32),
      testing::encode_webp_lossless(test_card(32, 32), 32, 32),
      testing::encode_gif(32, 32, false, dir.path()),
      testing::encode_tiff(test_card(32, 32), 32, 32, dir.path()),
      testing::encode_bmp(test_card(32, 32), 32, 32)};
  for (const auto& bytes : whole) {
    const auto format = sniff_image_format(bytes);
    ASSERT_TRUE(format);
    std::vector<std::uint8_t> cut(bytes.begin(),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3));
    const auto r = decode_image(cut, *format);
    // JPEG and BMP give a damaged picture; the others refuse it. None crashes.
    if (*format != ImageFormat::Jpeg && *format != ImageFormat::Bmp) {
      EXPECT_FALSE(r) << image_format_name(*format);
    }
  }
}

TEST(Extensions, Table) {
  EXPECT_EQ(image_format_from_extension("a/b.PNG"), ImageFormat::Png);
  EXPECT_EQ(image_format_from_extension("x.jpeg"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_extension("x.JPG"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_extension("x.webp"), ImageFormat::WebP);
  EXPECT_EQ(image_format_from_extension("x.gif"), ImageFormat::Gif);
  EXPECT_EQ(image_format_from_extension("x.tif"), ImageFormat::Tiff);
  EXPECT_EQ(image_format_from_extension("x.tiff"), ImageFormat::Tiff);
  EXPECT_EQ(image_format_from_extension("x.bmp"), ImageFormat::Bmp);
  EXPECT_EQ(image_format_from_extension("x.mp4"), std::nullopt);
  EXPECT_EQ(image_format_from_extension("noext"), std::nullopt);
}

// A JPEG decoded into a caller's picture has the pixels decode_image gives it, each row at its
// pitch, and nothing beside its rows is written; anything but a JPEG of that size is left alone.
TEST(JpegDecode, IntoACallersPictureAsDecodeImageGivesIt) {
  std::vector<std::uint8_t> card = test_card(48, 32);
  std::uint32_t noise = 7;
  for (std::size_t i = 0; i < card.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      card[i + c] = static_cast<std::uint8_t>(card[i + c] ^ ((noise = noise * 1664525u + 1013904223u) >> 27));
  const auto jpeg = testing::encode_jpeg(card, 48, 32, 90);
  const auto own = decode_image(jpeg, ImageFormat::Jpeg);
  ASSERT_TRUE(own) << own.error();

  // Rows 80 pixels apart, the decoded rows 8 pixels in; the rest keeps its filler.
  constexpr std::size_t kStride = 80 * 4, kOffset = 8 * 4;
  std::vector<std::uint8_t> picture(kStride * 34, 0xAB);
  const auto into = decode_jpeg_into(jpeg, {48, 32}, picture.data() + kStride + kOffset, kStride);
  ASSERT_TRUE(into) << into.error();
  EXPECT_TRUE(*into);
  std::vector<std::uint8_t> expected(picture.size(), 0xAB);
  for (std::size_t row = 0; row < 32; ++row)
    std::copy_n(own->rgba.data() + row * 48 * 4, 48 * 4, expected.data() + (row + 1) * kStride + kOffset);
  EXPECT_TRUE(picture == expected);

  // A truncated file decodes as far as it goes, as decode_image takes it.
  const std::vector<std::uint8_t> cut(jpeg.begin(),
                                      jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
  const auto cut_own = decode_image(cut, ImageFormat::Jpeg);
  ASSERT_TRUE(cut_own) << cut_own.error();
  std::vector<std::uint8_t> cut_into(48 * 32 * 4);
  ASSERT_TRUE(decode_jpeg_into(cut, {48, 32}, cut_into.data(), 48 * 4).value_or(false));
  EXPECT_TRUE(std::equal(cut_into.begin(), cut_into.end(), cut_own->rgba.begin()));

  struct Other {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ImageSize size;
  };
  const Other others[] = {
      {"another size", jpeg, {48, 31}},
      {"a PNG", testing::encode_png(card, 48, 32), {48, 32}},
      {"no picture", std::vector<std::uint8_t>(64, 0x55), {48, 32}},
      {"a damaged header", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20), {48, 32}},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    std::vector<std::uint8_t> untouched(48 * 32 * 4, 0xAB);
    const auto r = decode_jpeg_into(o.bytes, o.size, untouched.data(), 48 * 4);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::uint8_t b) { return b == 0xAB; }));
  }
  // The thread's decoder, used again after those failures, still decodes as before.
  const auto again = decode_image(jpeg, ImageFormat::Jpeg);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->rgba == own->rgba);
}

}  // namespace
}  // namespace ostrel::image

namespace ostrel::image {
namespace {

TEST(TiffDecode, HalfTransparentPixelsKeepStraightAlpha) {
  TempDir dir;
  const auto card = test::solid_rgba(4, 2, {200, 100, 50, 128});
  const auto img = decode_image(testing::encode_tiff(card, 4, 2, dir.path()), ImageFormat::Tiff);
  ASSERT_TRUE(img) << img.error();
  for (std::size_t i = 0; i < img->rgba.size(); i += 4) {
    EXPECT_NEAR(img->rgba[i], 200, 2);
    EXPECT_NEAR(img->rgba[i + 1], 100, 2);
    EXPECT_NEAR(img->rgba[i + 2], 50, 2);
    EXPECT_EQ(img->rgba[i + 3], 128);
  }
}

// A damaged JPEG is refused in the decoder's words about the file, not with the name of the
// library function that noticed it.
TEST(JpegDecode, ADamagedFileIsRefusedWithoutTheLibrarysFunctionName) {
  // Bytes that are no JPEG at all, handed to the JPEG decoder.
  std::vector<std::uint8_t> damaged(64, 0x55);
  const auto header = read_image_header(damaged, ImageFormat::Jpeg);
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().starts_with("JPEG header is invalid: ")) << header.error();
  EXPECT_EQ(header.error().find("tjDecompress"), std::string::npos) << header.error();
  EXPECT_EQ(header.error().find("()"), std::string::npos) << header.error();
}

}  // namespace
}  // namespace ostrel::image
