ostrel_fuzz_target(fuzz_json ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_json.cpp
  json/error_texts.cpp json/reader.cpp json/reader_typed.cpp json/value.cpp json/writer.cpp
  config/config.cpp util/json_escape.cpp util/log.cpp util/utf8.cpp util/text.cpp util/sha256.cpp platform/fs_posix.cpp)
