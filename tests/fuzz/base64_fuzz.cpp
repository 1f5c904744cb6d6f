// Fuzz target: the base64 decoder. Whatever it accepts must encode back to the very same text,
// since only canonical, padded input is valid.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = zivuzi::update::decode_base64(text);
  if (!decoded) {
    if (decoded.error().message.empty()) std::abort();
    return 0;
  }
  std::string encoded(sodium_base64_encoded_len(decoded->size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), decoded->data(), decoded->size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);
  if (encoded != text) std::abort();
  return 0;
}
