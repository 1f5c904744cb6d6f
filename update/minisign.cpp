/*
 * Turns minisign text into fixed-size key and signature records and checks data against them.
 * Base64 settings texts are decoded to a whole file, required to be UTF-8, split into lines and
 * parsed; verify() then compares key ids and checks two Ed25519 signatures, the first over the
 * data or its digest, the second over the first signature plus the trusted comment. Failures
 * travel back as error results, and the first one found ends the work.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/format.hpp"
#include "update/base64.hpp"
#include "update/sodium_init.hpp"

namespace zivuzi::update {
namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// Both decoded forms start with 2 algorithm bytes and 8 key id bytes, so the key or signature
// proper begins at offset 10. The totals are 42 and 74 bytes, and decode_line() accepts no other
// length.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

std::unexpected<Error> invalid_encoding() { return fail(std::string(kInvalidMinisignEncoding)); }

// Splits off the lines of a file. A line ends at LF; one CR right before the LF is dropped. The
// last line may lack its LF.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // Text that ends in LF yields one more, empty line: "a\r\nb\n" gives "a", "b", "" and then
  // nothing. Empty text likewise gives one empty line before nothing, so a missing line and an
  // empty one stay distinct. The views point into the caller's text, which must outlive them.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::string_view line;
    const auto lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The base64 line of a file, decoded, of exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_line(std::optional<std::string_view> line,
                                              std::size_t size) {
  if (!line) return invalid_encoding();
  auto bytes = decode_base64(*line);
  if (!bytes || bytes->size() != size) return invalid_encoding();
  return *std::move(bytes);
}

// "Ed" or "ED"; nothing for anything else.
std::optional<bool> read_algorithm(const std::vector<std::uint8_t>& bytes) {
  // Indexing needs at least two bytes; callers pass what decode_line() has already held to an
  // exact size.
  if (bytes[0] != 'E') return std::nullopt;
  if (bytes[1] == 'd') return false;
  if (bytes[1] == 'D') return true;
  return std::nullopt;
}

Result<std::string> decode_text(std::string_view base64_text) {
  auto bytes = decode_base64(base64_text);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  // The message quotes the base64 text as given, not the decoded bytes.
  if (!is_valid_utf8(text)) return fail(format(kNotUtf8Text, base64_text));
  return text;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // `min` is the smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80,
      // and is refused below as overlong.
      length = 2, min = 0x80, value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800, value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, value = lead & 0x07u;
    } else {
      return false;
    }
    // Compared as a remainder, which cannot wrap because i is below the size. A sequence cut short
    // at the end fails here, before its missing bytes are read.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      value = (value << 6) | (next & 0x3Fu);
    }
    // The range can be judged only once the value is complete: ED A0 80 has well-formed bytes but
    // gives 0xD800, a surrogate.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  LineReader lines(text);
  if (!lines.next()) return invalid_encoding();  // untrusted comment, not examined
  auto bytes = decode_line(lines.next(), kPublicKeyBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (!read_algorithm(*bytes)) return fail(std::string(kUnsupportedAlgorithm));
  MinisignPublicKey key;
  // The exact length checked above is what keeps these two copies inside the decoded bytes.
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  LineReader lines(text);
  if (!lines.next()) return invalid_encoding();  // untrusted comment, not examined
  auto bytes = decode_line(lines.next(), kSignatureBytes);
  if (!bytes) return std::unexpected(bytes.error());
  const auto trusted = lines.next();
  if (!trusted || !trusted->starts_with(kTrustedCommentPrefix)) return invalid_encoding();
  auto global = decode_line(lines.next(), kGlobalSignatureBytes);
  if (!global) return std::unexpected(global.error());

  // Looked at after all four lines have been read, so a file that is both malformed and of an
  // unknown algorithm reports the encoding error.
  const auto prehashed = read_algorithm(*bytes);
  if (!prehashed) return fail(std::string(kUnsupportedAlgorithm));
  MinisignSignature signature;
  signature.prehashed = *prehashed;
  std::copy_n(bytes->begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, signature.signature.size(), signature.signature.begin());
  // The prefix is cut off because the global signature covers the comment text alone. Everything
  // after it is kept byte for byte, further spaces included, since a changed byte would make
  // verify() fail.
  signature.trusted_comment = std::string(trusted->substr(kTrustedCommentPrefix.size()));
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

Result<MinisignPublicKey> decode_public_key(std::string_view base64_text) {
  auto text = decode_text(base64_text);
  if (!text) return std::unexpected(text.error());
  return parse_public_key_file(*text);
}

Result<MinisignSignature> decode_signature(std::string_view base64_text) {
  auto text = decode_text(base64_text);
  if (!text) return std::unexpected(text.error());
  return parse_signature_file(*text);
}

Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                    std::span<const std::uint8_t> data, const std::optional<Blake2b512>& digest) {
  // Equal ids prove nothing about the signature; this test gives a wrong key its own message
  // instead of a plain verification failure.
  if (key.key_id != signature.key_id) return fail(std::string(kKeyIdMismatch));
  if (!ensure_sodium()) return fail("The cryptography library could not be initialised");

  std::span<const std::uint8_t> signed_bytes = data;
  // Declared outside the branch because signed_bytes may point at it until the first signature
  // check is done.
  Blake2b512 package_digest{};
  if (signature.prehashed) {
    // A given digest is used as it is, without comparing it to `data`, so the result is only as
    // good as the caller's digest. For the "Ed" form it is ignored and the data itself is checked.
    package_digest = digest ? *digest : blake2b_512(data);
    signed_bytes = package_digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                  signed_bytes.size(), key.key.data()) != 0) {
    return fail(std::string(kVerificationFailed));
  }

  // The message is the 64 raw signature bytes followed directly by the comment; a 20-byte comment
  // makes 84 bytes. This ties the comment to this one signature, so its text should not be relied
  // on until this second check has passed.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

Result<void> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                            std::span<const std::uint8_t> data,
                            const std::optional<Blake2b512>& digest) {
  auto key = decode_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = decode_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  return verify(*key, *signature, data, digest);
}

// Parses the whole signature rather than peeking at the algorithm bytes, so a later broken line
// also gives false.
bool is_prehashed_signature(std::string_view signature_base64) {
  const auto signature = decode_signature(signature_base64);
  return signature && signature->prehashed;
}

}  // namespace zivuzi::update
