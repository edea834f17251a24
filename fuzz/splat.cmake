# The splat readers: PLY (ASCII and binary), plain .splat, KSPLAT, SPZ, SOG bundles, SSPROJ
# projects and glTF/GLB scenes, each on its own target. The loader's dispatch reaches every
# reader, so each target links them all with the ZIP reader, the decompressors, the image
# decoders and the JSON reader behind them.
set(OSTREL_SPLAT_READER_SOURCES
  gaussian_splat/gaussian_splat.cpp gaussian_splat/ply_reader.cpp gaussian_splat/splat_file.cpp
  gaussian_splat/sog_bundle.cpp gaussian_splat/spz_reader.cpp gaussian_splat/ssproj_project.cpp
  gaussian_splat/gltf_reader.cpp
  image/decode.cpp image/codec_stb.cpp image/codec_jpeg.cpp image/codec_webp.cpp image/codec_gif.cpp
  image/codec_tiff.cpp platform/memory_posix.cpp
  json/error_texts.cpp json/reader.cpp json/reader_typed.cpp json/value.cpp json/writer.cpp
  util/json_escape.cpp platform/fs_posix.cpp util/utf8.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_SPLAT_PKG REQUIRED IMPORTED_TARGET libzip libzstd zlib libwebp libtiff-4 libturbojpeg)
foreach(target IN ITEMS fuzz_splat_ply fuzz_splat_plain fuzz_ksplat fuzz_splat_sog fuzz_splat_spz
    fuzz_splat_ssproj fuzz_splat_gltf)
  string(REPLACE "fuzz_" "" main ${target})
  ostrel_fuzz_target(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${main}.cpp ${OSTREL_SPLAT_READER_SOURCES})
  target_include_directories(${target} PRIVATE /usr/include/stb)
  target_link_libraries(${target} PRIVATE PkgConfig::FUZZ_SPLAT_PKG gif)
endforeach()
