# Libraries of the Windows program. libsodium, libzip and GoogleTest are built for MinGW by
# scripts/windows-deps into a cache outside the tree; zlib comes from libz-mingw-w64-dev. PNG,
# HTTP and the event loop are the system's (WIC, WinHTTP, Win32), so their targets are empty.
set(ZIVUZI_WINDOWS_DEPS "/var/cache/zivuzi/windows-deps/current" CACHE PATH
    "Prefix of the MinGW libraries made by scripts/windows-deps")
if(NOT EXISTS ${ZIVUZI_WINDOWS_DEPS}/lib/libsodium.a)
  message(FATAL_ERROR "No MinGW libraries in ${ZIVUZI_WINDOWS_DEPS}: run scripts/windows-deps")
endif()
# The toolchain file puts the prefix on the search path; GoogleTest's package files live there.
get_filename_component(_deps ${ZIVUZI_WINDOWS_DEPS} REALPATH)

add_library(zivuzi_sodium STATIC IMPORTED)
set_target_properties(zivuzi_sodium PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libsodium.a
                      INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
                      INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
add_library(dep::sodium ALIAS zivuzi_sodium)

add_library(zivuzi_zlib STATIC IMPORTED)
set_target_properties(zivuzi_zlib PROPERTIES
                      IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a
                      INTERFACE_INCLUDE_DIRECTORIES /usr/x86_64-w64-mingw32/include)
add_library(zivuzi_zip STATIC IMPORTED)
set_target_properties(zivuzi_zip PROPERTIES IMPORTED_LOCATION ${_deps}/lib/libzip.a
                      INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
                      INTERFACE_LINK_LIBRARIES "zivuzi_zlib;bcrypt;advapi32")
add_library(dep::zip ALIAS zivuzi_zip)

add_library(zivuzi_system_png INTERFACE)  # WIC, linked by the shell layer
add_library(dep::png ALIAS zivuzi_system_png)
add_library(zivuzi_system_gio INTERFACE)  # the Win32 message loop needs nothing more
add_library(dep::gio ALIAS zivuzi_system_gio)
add_library(zivuzi_system_curl INTERFACE)  # WinHTTP, linked by the shell layer
add_library(dep::curl ALIAS zivuzi_system_curl)

# cpp-httplib without TLS for the development server and the tests' plain HTTP servers: the whole
# single header from Debian's source package, placed in the prefix by scripts/windows-deps.
add_library(zivuzi_httplib INTERFACE)
target_include_directories(zivuzi_httplib SYSTEM INTERFACE ${_deps}/include)
target_link_libraries(zivuzi_httplib INTERFACE ws2_32 crypt32 Threads::Threads)
add_library(dep::httplib ALIAS zivuzi_httplib)
