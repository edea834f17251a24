ostrel_fuzz_target(fuzz_library ${CMAKE_CURRENT_SOURCE_DIR}/library.cpp
  content/content.cpp json/json.cpp util/uuid.cpp util/rfc3339.cpp util/log.cpp util/utf8.cpp platform/fs_posix.cpp)
