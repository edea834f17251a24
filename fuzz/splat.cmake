# The splat readers: PLY (ASCII and binary), plain .splat and KSPLAT, each on its own target.
set(OSTREL_SPLAT_READER_SOURCES
  gaussian_splat/gaussian_splat.cpp gaussian_splat/ply_reader.cpp gaussian_splat/splat_file.cpp
  platform/fs_posix.cpp util/utf8.cpp)
ostrel_fuzz_target(fuzz_splat_ply ${CMAKE_CURRENT_SOURCE_DIR}/splat_ply.cpp ${OSTREL_SPLAT_READER_SOURCES})
ostrel_fuzz_target(fuzz_splat_plain ${CMAKE_CURRENT_SOURCE_DIR}/splat_plain.cpp ${OSTREL_SPLAT_READER_SOURCES})
ostrel_fuzz_target(fuzz_ksplat ${CMAKE_CURRENT_SOURCE_DIR}/ksplat.cpp ${OSTREL_SPLAT_READER_SOURCES})
