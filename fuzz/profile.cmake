ostrel_fuzz_target(fuzz_profile ${CMAKE_CURRENT_SOURCE_DIR}/profile.cpp
  profile/profile_format.cpp profile/validate.cpp profile/profile.cpp
  util/uuid.cpp util/rfc3339.cpp json/json.cpp)
