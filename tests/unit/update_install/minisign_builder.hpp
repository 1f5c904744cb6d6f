#pragma once
// Minisign key and signature files made in memory with libsodium, for tests that need files the
// real tool would not write (broken lines, other algorithms) or that must run where the tool is
// not installed.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/test_release.hpp"

namespace zivuzi::update::test {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string as_text(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// BLAKE2b-512 of `bytes` by libsodium, independent of the program's own hash.
inline std::array<std::uint8_t, crypto_generichash_BYTES_MAX> library_blake2b_512(
    std::string_view bytes) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  if (sodium_init() < 0) std::abort();
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  return digest;
}

struct SignatureParts {
  std::string algorithm;  // "Ed" or "ED"
  std::string key_id;
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes

  // The signature file's text with `eol` ending each line.
  std::string file(std::string_view eol = "\n") const {
    std::string text = "untrusted comment: signature from a test key";
    text.append(eol).append(to_base64(algorithm + key_id + signature)).append(eol);
    text.append("trusted comment: ").append(trusted_comment).append(eol);
    text.append(to_base64(global_signature)).append(eol);
    return text;
  }
};

class TestKey {
 public:
  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  std::string key_id() const { return as_text(key_id_.data(), key_id_.size()); }

  std::string public_key_file(std::string_view eol = "\n") const {
    std::string text = "untrusted comment: minisign public key";
    text.append(eol)
        .append(to_base64("Ed" + key_id() + as_text(public_key_.data(), public_key_.size())))
        .append(eol);
    return text;
  }
  std::string public_key_setting() const { return to_base64(public_key_file()); }

  // A signature over `data`, prehashed with BLAKE2b-512 when `prehashed`.
  SignatureParts sign(std::string_view data, bool prehashed = true,
                      std::string trusted_comment = zivuzi::test::release_1_5_0_comment()) const {
    SignatureParts parts;
    parts.algorithm = prehashed ? "ED" : "Ed";
    parts.key_id = key_id();
    std::string message(data);
    if (prehashed) {
      const auto digest = library_blake2b_512(data);
      message = as_text(digest.data(), digest.size());
    }
    parts.signature = detached(message);
    parts.trusted_comment = std::move(trusted_comment);
    parts.global_signature = detached(parts.signature + parts.trusted_comment);
    return parts;
  }

  std::string signature_setting(std::string_view data, bool prehashed = true) const {
    return to_base64(sign(data, prehashed).file());
  }

 private:
  std::string detached(const std::string& message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_.data());
    return as_text(sig.data(), sig.size());
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace zivuzi::update::test
