#include "update/file_write.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace zivuzi::update {
namespace {

std::unexpected<Error> os_error(int code) {
  // The stream does not always leave a reason behind; EIO is the closest general one.
  return fail(std::generic_category().message(code != 0 ? code : EIO));
}

}  // namespace

Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return os_error(errno);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return os_error(errno);
  return {};
}

}  // namespace zivuzi::update
