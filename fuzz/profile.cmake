ostrel_fuzz_target(fuzz_profile ${CMAKE_CURRENT_SOURCE_DIR}/profile.cpp
  profile/profile_format.cpp profile/validate.cpp profile/profile.cpp
  json/error_texts.cpp json/reader.cpp json/reader_typed.cpp json/value.cpp json/writer.cpp
  util/json_escape.cpp util/uuid.cpp util/rfc3339.cpp util/utf8.cpp)
