// Fuzz target: reading and unpacking a zip package. Whatever the archive holds, every file
// written must lie inside the folder it was unpacked into.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "update/zip_extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = [] {
    std::random_device random;
    return fs::temp_directory_path() / ("zivuzi-zip-fuzz-" + std::to_string(random()));
  }();
  const fs::path target = root / "unpacked";
  std::error_code error;
  fs::remove_all(root, error);
  fs::create_directories(target, error);

  const auto entries = zivuzi::update::read_zip_entries({data, size});
  if (entries) {
    for (const auto& entry : *entries) {
      for (const auto& part : entry.parts) {
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of("/\\:") != std::string::npos) {
          std::abort();
        }
      }
    }
  }
  const auto extracted = zivuzi::update::extract_zip({data, size}, target);
  // Nothing may appear beside the target folder.
  for (const auto& e : fs::directory_iterator(root, error)) {
    if (e.path() != target) std::abort();
  }
  if (extracted && !entries) std::abort();
  fs::remove_all(root, error);
  return 0;
}
