# The model importers: glTF/GLB (on tinygltf, with the image decoders behind it), OBJ and ZIP
# archives, each on its own target. The ZIP target reaches the other two through the archive's
# chosen model. The nested target builds deep documents in all three containers and imports them
# through the dispatch by file name.
set(OSTREL_MODEL_IMPORT_SOURCES
  model_asset/gltf_import.cpp model_asset/gltf_document.cpp model_asset/gltf_materials.cpp
  model_asset/gltf_accessors.cpp model_asset/gltf_scene.cpp model_asset/gltf_meshes.cpp
  model_asset/obj_import.cpp model_asset/zip_import.cpp model_asset/mesh_build.cpp
  model_asset/vertex_lists.cpp model_asset/vertex_lists_avx2.cpp model_asset/object_scene.cpp
  image/decode.cpp image/codec_stb.cpp image/codec_jpeg.cpp image/codec_webp.cpp image/codec_gif.cpp
  image/codec_tiff.cpp platform/memory_posix.cpp
  json/nesting.cpp json/error_texts.cpp json/reader.cpp json/reader_typed.cpp json/value.cpp json/writer.cpp
  util/json_escape.cpp util/uuid.cpp util/utf8.cpp util/text.cpp)
# The eight-lane list writers alone are built for AVX2, as in the program.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set_source_files_properties(${OSTREL_SRC}/model_asset/vertex_lists_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-ffp-contract=off")
endif()
find_package(PkgConfig REQUIRED)
find_package(TinyGLTF REQUIRED)
pkg_check_modules(FUZZ_MODEL_PKG REQUIRED IMPORTED_TARGET libzip libwebp libtiff-4 libturbojpeg)
foreach(target IN ITEMS fuzz_model_gltf fuzz_model_obj fuzz_model_zip fuzz_model_nested)
  string(REPLACE "fuzz_" "" main ${target})
  ostrel_fuzz_target(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${main}.cpp ${OSTREL_MODEL_IMPORT_SOURCES})
  target_include_directories(${target} PRIVATE /usr/include/stb)
  target_link_libraries(${target} PRIVATE PkgConfig::FUZZ_MODEL_PKG TinyGLTF::TinyGLTF gif)
endforeach()
