/*
 * Builds the path of a program beside ours purely from the given names, without checking that the
 * file exists.
 */
#include "shell/sidecar.hpp"

#include <string>

#include "shell/child_process.hpp"
#include "shell/executable_extension.hpp"

namespace zivuzi::shell {

std::filesystem::path locate_sidecar_with_extension(const std::filesystem::path& exe_dir,
                                                    std::string_view base_name,
                                                    std::string_view extension) {
  std::filesystem::path dir = exe_dir;
  // For "bin/deps/" the filename is empty, so without this step the "deps" test below would miss
  // it.
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  if (dir.filename() == "deps") dir = dir.parent_path();
  std::filesystem::path program = dir / std::filesystem::path(base_name);
  if (!extension.empty()) {
    std::string dotted(1, '.');
    dotted.append(extension);
    // Appending keeps earlier dots: "tool.v2" with "exe" becomes "tool.v2.exe", while "tool.exe"
    // stays as it is.
    if (program.extension() != dotted) program += dotted;
  }
  return program;
}

std::filesystem::path locate_sidecar(const std::filesystem::path& exe_dir,
                                     std::string_view base_name) {
  return locate_sidecar_with_extension(exe_dir, base_name, executable_extension());
}

}  // namespace zivuzi::shell
