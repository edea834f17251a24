ostrel_fuzz_target(fuzz_request ${CMAKE_CURRENT_SOURCE_DIR}/request.cpp
  api/http/request_reader.cpp api/http/http_types.cpp api/http/access.cpp api/http/error.cpp
  api/http/security_headers.cpp util/percent.cpp util/utf8.cpp)
