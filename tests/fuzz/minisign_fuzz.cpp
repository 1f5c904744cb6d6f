// Fuzz target: the minisign key and signature readers, on the file text and on its base64 form,
// the check of whatever signature they accept, and the reading of its trusted comment as a release.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/minisign.hpp"
#include "update/signed_release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivuzi::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = parse_public_key_file(text);
  const auto signature = parse_signature_file(text);
  decode_public_key(text);
  decode_signature(text);
  if (signature) {
    const auto named = parse_release_comment(signature->trusted_comment);
    const bool accepted =
        check_signed_release(signature->trusted_comment, "1.5.0", "windows-x86_64", "1.4.0")
            .has_value();
    // Only a comment that names exactly the offered release and platform passes among ours.
    if (named && accepted && (named->platform != "windows-x86_64")) std::abort();
  }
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
