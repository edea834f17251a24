ostrel_fuzz_target(fuzz_library ${CMAKE_CURRENT_SOURCE_DIR}/library.cpp
  content/content.cpp
  json/error_texts.cpp json/reader.cpp json/reader_typed.cpp json/value.cpp json/writer.cpp
  util/json_escape.cpp util/uuid.cpp util/rfc3339.cpp util/log.cpp util/utf8.cpp platform/fs_posix.cpp)
