// Fuzz target: the minisign key and signature readers, on the file text and on its base64 form,
// and the check of whatever signature they accept.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivuzi::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = parse_public_key_file(text);
  const auto signature = parse_signature_file(text);
  decode_public_key(text);
  decode_signature(text);
  if (key && signature) {
    // A file cannot be both, but the check must cope with anything the readers give.
    verify(*key, *signature, {data, size});
  } else if (signature) {
    MinisignPublicKey other;
    other.key_id = signature->key_id;
    const auto result = verify(other, *signature, {data, size});
    if (result) std::abort();  // an all-zero key verifies nothing
  }
  return 0;
}
