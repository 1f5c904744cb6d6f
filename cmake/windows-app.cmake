# The Windows program: a GUI-subsystem executable (no console window) with its resources (icon
# group, version block, manifest) compiled by windres from app/windows/zivuzi.rc, which names its
# files relative to the source tree.
enable_language(RC)
configure_file(${CMAKE_SOURCE_DIR}/app/windows/version.rc.h.in
               ${CMAKE_BINARY_DIR}/generated/config/version.rc.h @ONLY)
target_sources(zivuzi PRIVATE ${CMAKE_SOURCE_DIR}/app/windows/zivuzi.rc)
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/app/windows/zivuzi.rc PROPERTIES
  OBJECT_DEPENDS
  "${CMAKE_SOURCE_DIR}/icons/icon.ico;${CMAKE_SOURCE_DIR}/app/windows/zivuzi.manifest;${CMAKE_BINARY_DIR}/generated/config/version.rc.h")
set_target_properties(zivuzi PROPERTIES WIN32_EXECUTABLE TRUE)
