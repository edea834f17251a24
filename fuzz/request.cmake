ostrel_fuzz_target(fuzz_request ${CMAKE_CURRENT_SOURCE_DIR}/request.cpp
  api/request_reader.cpp api/http_types.cpp api/access.cpp
  api/security_headers.cpp util/percent.cpp util/utf8.cpp)
