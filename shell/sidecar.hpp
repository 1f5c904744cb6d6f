#pragma once
// Finding a program shipped beside ours.

#include <filesystem>
#include <string_view>

namespace zivuzi::shell {

// `exe_dir` (its parent when `exe_dir` is named "deps") joined with `base_name`; when
// `extension` is not empty it is appended as ".<extension>" unless the name already ends in
// exactly that extension. locate_sidecar() is this with the platform's extension.
std::filesystem::path locate_sidecar_with_extension(const std::filesystem::path& exe_dir,
                                                    std::string_view base_name,
                                                    std::string_view extension);

}  // namespace zivuzi::shell
