ostrel_fuzz_target(fuzz_image ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_image.cpp
  image/decode.cpp image/codec_stb.cpp image/codec_jpeg.cpp image/codec_webp.cpp image/codec_gif.cpp
  image/codec_tiff.cpp platform/memory_posix.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_IMAGE_PKG REQUIRED IMPORTED_TARGET libwebp libtiff-4 libturbojpeg)
target_include_directories(fuzz_image PRIVATE /usr/include/stb)
target_link_libraries(fuzz_image PRIVATE PkgConfig::FUZZ_IMAGE_PKG gif)
