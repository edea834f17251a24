ostrel_fuzz_target(fuzz_multipart ${CMAKE_CURRENT_SOURCE_DIR}/multipart.cpp api/http/multipart.cpp util/percent.cpp util/utf8.cpp)
