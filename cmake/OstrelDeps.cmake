# Every third-party library comes from a Debian package (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(ostrel_deps INTERFACE)
target_compile_definitions(ostrel_deps INTERFACE
  USE_OS_TZDB=1 ONLY_C_LOCALE=1 HAS_STRING_VIEW=1
  BOOST_ASIO_NO_DEPRECATED=1
  FMT_HEADER_ONLY=0)
target_link_libraries(ostrel_deps INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
# Only the libraries a program or the core calls into are recorded as needed: each one listed but
# unused would still be mapped and bound at every start.
target_link_options(ostrel_deps INTERFACE LINKER:--as-needed)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(ostrel_deps INTERFACE nlohmann_json::nlohmann_json fmt::fmt OpenSSL::Crypto)

if(NOT OSTREL_FUZZ)
  find_package(CLI11 REQUIRED)
  find_package(SDL2 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  pkg_check_modules(OSTREL_PKG REQUIRED IMPORTED_TARGET
    epoxy egl x11 x11-xcb xcb xext xtst libzip libzstd libwebp libtiff-4 libturbojpeg)
  # librsvg (with its GLib, cairo and pango chain) and libcurl (with its TLS, IDN, SSH, LDAP and
  # Kerberos chain) are loaded on first use (src/image/svg_raster.cpp,
  # src/platform/curl_on_demand_posix.cpp): only their headers are needed here, so that start-up
  # does not map and bind some sixty libraries that only some paths use.
  # SDL2, libepoxy, libcrypto, ICU, libtiff and libzip stay on the link line for their headers and
  # for the test programs that call them directly, but the core defines every function of theirs
  # that it calls and opens the library with the first such call
  # (src/platform/*_on_demand_posix.cpp), so that --as-needed records none of them for the core or
  # the program.
  pkg_check_modules(OSTREL_SVG REQUIRED librsvg-2.0)
  target_include_directories(ostrel_deps SYSTEM INTERFACE ${OSTREL_SVG_INCLUDE_DIRS} ${CURL_INCLUDE_DIRS})
  find_library(GIF_LIB gif REQUIRED)
  find_library(QRCODEGEN_LIB NAMES qrcodegencpp REQUIRED)
  find_path(QRCODEGEN_INCLUDE NAMES qrcodegen.hpp PATH_SUFFIXES qrcodegencpp qrcodegen REQUIRED)
  find_library(IMGUI_LIB imgui REQUIRED)
  find_path(IMGUI_INCLUDE NAMES imgui.h PATH_SUFFIXES imgui REQUIRED)
  # Debian's Dear ImGui is built against the system stb (font packing and rasterising).
  find_library(STB_LIB stb REQUIRED)
  # Time zones for the schedule's local clock (the system's zone database).
  find_library(DATE_TZ_LIB date-tz REQUIRED)
  # Unicode case mapping (search texts).
  find_package(ICU REQUIRED COMPONENTS uc)
  # The glTF 2.0 loader of the model import (Debian's shared build of tinygltf).
  find_package(TinyGLTF REQUIRED)
  target_include_directories(ostrel_deps INTERFACE
    ${QRCODEGEN_INCLUDE} ${IMGUI_INCLUDE} ${IMGUI_INCLUDE}/backends /usr/include/stb)
  target_link_libraries(ostrel_deps INTERFACE
    CLI11::CLI11 SDL2::SDL2 ZLIB::ZLIB Boost::headers
    PkgConfig::OSTREL_PKG TinyGLTF::TinyGLTF ${GIF_LIB} ${QRCODEGEN_LIB} ${IMGUI_LIB} ${STB_LIB} ${DATE_TZ_LIB} ICU::uc rt)
endif()
