#pragma once
// Minisign public keys and signatures: reading the files and checking a package against them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "update/blake2b.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kNotUtf8Text =
    "The signature {} could not be decoded, please check if it is a valid base64 string. The "
    "signature must be the whole contents of the \".sig\" file written by our release packaging "
    "step, given as a string.";
inline constexpr std::string_view kInvalidMinisignEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kKeyIdMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  // True for "ED": the signature covers the BLAKE2b-512 digest of the data, not the data.
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public-key file: an untrusted comment line, then the base64 of "Ed" (or "ED"), the
// 8-byte key id and the 32-byte key. Lines end in LF or CR LF; lines after the second are
// ignored.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);

// Reads a signature file: an untrusted comment line; the base64 of the algorithm ("Ed" or "ED"),
// the key id and the 64-byte signature; "trusted comment: " and the trusted comment; the base64 of
// the 64-byte global signature. Lines end in LF or CR LF; lines after the fourth are ignored.
Result<MinisignSignature> parse_signature_file(std::string_view text);

// The two settings texts: base64 of a whole file, decoded and required to be UTF-8, then parsed.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_text);
Result<MinisignSignature> decode_signature(std::string_view base64_text);

// Checks `data` against the signature: same key id, the Ed25519 signature over the data ("Ed")
// or over its BLAKE2b-512 digest ("ED"), then the global signature over the signature bytes
// followed by the trusted comment. `digest`, when given, must be the BLAKE2b-512 of `data`
// (computed while it arrived): an "ED" check then uses it instead of hashing `data` again.
Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                    std::span<const std::uint8_t> data,
                    const std::optional<Blake2b512>& digest = std::nullopt);

// All of the above from the two base64 texts, in this order: key, signature, check.
Result<void> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                            std::span<const std::uint8_t> data,
                            const std::optional<Blake2b512>& digest = std::nullopt);

// True when `signature_base64` reads as a signature of the "ED" form, so that hashing the
// package while it arrives pays off. Errors count as false; verify_package reports them.
bool is_prehashed_signature(std::string_view signature_base64);

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace zivuzi::update
