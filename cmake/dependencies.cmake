# Third-party libraries, as imported targets with one name on both platforms:
#   dep::json dep::sodium dep::zip dep::curl dep::png dep::gio dep::httplib, and on Linux
#   dep::systemd (sd_notify for the service role)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
add_library(dep::json ALIAS nlohmann_json::nlohmann_json)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/dependencies-windows.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 glib-2.0)
  find_package(OpenSSL REQUIRED)
  add_library(dep::sodium ALIAS PkgConfig::SODIUM)
  add_library(dep::zip ALIAS PkgConfig::LIBZIP)
  add_library(dep::curl ALIAS PkgConfig::CURL)
  add_library(dep::png ALIAS PkgConfig::PNG)
  add_library(dep::gio ALIAS PkgConfig::GIO)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  add_library(dep::systemd ALIAS PkgConfig::SYSTEMD)
  # Debian ships cpp-httplib as a compiled library with OpenSSL, zlib and brotli support; the
  # development server and the tests' HTTP(S) servers use it.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(dep::httplib ALIAS PkgConfig::HTTPLIB)
  # Where the system's libraries keep a 32-bit time_t while this program is built with 64-bit
  # times (Debian 12's armhf, cmake/toolchain-armhf.cmake): cpp-httplib's classes hold time_t
  # members and are made inside its library, so code that uses them is compiled with the
  # library's time_t, or the two would disagree on their size.
  if(ZIVUZI_LIBRARY_TIME_BITS EQUAL 32)
    set_property(TARGET PkgConfig::HTTPLIB APPEND PROPERTY INTERFACE_COMPILE_OPTIONS -U_TIME_BITS)
  endif()
endif()
