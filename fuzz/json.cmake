ostrel_fuzz_target(fuzz_json ${CMAKE_CURRENT_SOURCE_DIR}/json.cpp
  json/json.cpp config/config.cpp util/log.cpp util/utf8.cpp util/sha256.cpp platform/fs_posix.cpp)
