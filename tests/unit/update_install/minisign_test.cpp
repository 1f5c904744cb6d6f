/*
 * Signs a small package with keys made in memory and checks what the minisign reader and verifier
 * accept and which error they give. The verify tests go through verify_package, which takes the
 * key file and the signature file each wrapped whole in base64. The parse tests hand the inner
 * text straight to the file parsers, so no outer base64 is involved. The decode tests cover the
 * layer between: base64 errors, then UTF-8. Keys are random on each run, so no expectation may
 * depend on their bytes.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "minisign_builder.hpp"

namespace zivuzi::update {
namespace {

using test::SignatureParts;
using test::TestKey;
using test::to_base64;

// The span only borrows the text, so the string behind it must outlive the verify call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kPackage = "MZ pretend installer \x00\x01\x02 with some bytes";

TEST(MinisignVerify, BothAlgorithmsAndLineEndingsVerifyWithTheSameKey) {
  const TestKey key;
  for (const bool prehashed : {true, false}) {
    for (const std::string_view eol : {"\n", "\r\n"}) {
      const auto parts = key.sign(kPackage, prehashed);
      // Base64 is applied twice: the builder encodes the key and signature lines inside the files,
      // and to_base64 then wraps the whole text, line endings included.
      const auto result = verify_package(to_base64(key.public_key_file(eol)),
                                         to_base64(parts.file(eol)), bytes_of(kPackage));
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value())
          << (prehashed ? "ED" : "Ed") << " eol " << eol.size() << ": " << result.error().message;
    }
  }
}

TEST(MinisignVerify, AFileWithoutFinalLineFeedIsRead) {
  const TestKey key;
  auto key_file = key.public_key_file();
  // Drops the line feed after the key line; the same step below drops the one after the global
  // signature, so the last line ends with the text.
  key_file.pop_back();
  auto sig_file = key.sign(kPackage).file();
  sig_file.pop_back();
  EXPECT_TRUE(verify_package(to_base64(key_file), to_base64(sig_file), bytes_of(kPackage)));
}

struct TamperCase {
  const char* name;
  std::function<void(SignatureParts&, std::string& data)> tamper;
  std::string_view error;
};

TEST(MinisignVerify, EveryTamperingIsCaught) {
  const TestKey key;
  const TestKey other;
  // The global signature covers the signature plus the trusted comment, so adding `x` to the
  // comment breaks it though the package is untouched. Flipping `ED` to `Ed` makes the verifier
  // check the raw bytes against a signature made over their digest. The lambdas with [&] refer to
  // `key` and `other`, which must therefore outlive the table.
  const TamperCase cases[] = {
      {"one changed byte of the package", [](SignatureParts&, std::string& data) { data[5] ^= 1; },
       kVerificationFailed},
      {"package cut short", [](SignatureParts&, std::string& data) { data.pop_back(); },
       kVerificationFailed},
      {"trusted comment changed", [](SignatureParts& s, std::string&) { s.trusted_comment += "x"; },
       kVerificationFailed},
      {"global signature changed",
       [](SignatureParts& s, std::string&) { s.global_signature[0] ^= 1; }, kVerificationFailed},
      {"signature changed", [](SignatureParts& s, std::string&) { s.signature[10] ^= 1; },
       kVerificationFailed},
      {"prehashed flag flipped", [](SignatureParts& s, std::string&) { s.algorithm = "Ed"; },
       kVerificationFailed},
      {"signed by another key", [&](SignatureParts& s, std::string& data) { s = other.sign(data); },
       kKeyIdMismatch},
      {"another key under our key id",
       [&](SignatureParts& s, std::string& data) {
         // Neither signature covers the key id, so it can be swapped without breaking them. With
         // our id the file gets past the id comparison and must fail on the signature itself,
         // hence a different error from the row before.
         s = other.sign(data);
         s.key_id = key.key_id();
       },
       kVerificationFailed},
  };
  for (const auto& c : cases) {
    std::string data = kPackage;
    // Sign first, then tamper: each row starts from a valid pair, and the change to `data` or
    // `parts` alone must cause the refusal.
    auto parts = key.sign(data);
    c.tamper(parts, data);
    const auto result =
        verify_package(key.public_key_setting(), to_base64(parts.file()), bytes_of(data));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

struct FileCase {
  const char* name;
  std::string file;
  std::string_view error;
};

TEST(MinisignParse, MalformedSignatureFilesAreRefused) {
  const TestKey key;
  const auto good = key.sign(kPackage);
  const std::string comment = "untrusted comment: x\n";
  // The decoded line is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all.
  const std::string line2 = to_base64(good.algorithm + good.key_id + good.signature) + "\n";
  const std::string line3 = "trusted comment: " + good.trusted_comment + "\n";
  const std::string line4 = to_base64(good.global_signature) + "\n";
  // Changes a copy, so `good` stays intact for the other rows, and encodes afterwards: a field one
  // byte short still gives valid base64, and its length is what gets it refused.
  auto with = [&](auto change) {
    auto parts = good;
    change(parts);
    return parts.file();
  };
  const FileCase cases[] = {
      {"empty", "", kInvalidMinisignEncoding},
      {"comment only", comment, kInvalidMinisignEncoding},
      {"no trusted comment", comment + line2, kInvalidMinisignEncoding},
      {"no global signature", comment + line2 + line3, kInvalidMinisignEncoding},
      {"empty global signature line", comment + line2 + line3 + "\n", kInvalidMinisignEncoding},
      {"lines out of order", comment + line3 + line2 + line4, kInvalidMinisignEncoding},
      {"prefix in other case", comment + line2 + "Trusted comment: t\n" + line4,
       kInvalidMinisignEncoding},
      {"prefix without its space", comment + line2 + "trusted comment:t\n" + line4,
       kInvalidMinisignEncoding},
      {"bad inner base64", comment + "RWQ!\n" + line3 + line4, kInvalidMinisignEncoding},
      {"inner base64 with a blank", comment + " " + line2 + line3 + line4,
       kInvalidMinisignEncoding},
      {"signature line one byte short", with([](SignatureParts& s) { s.signature.pop_back(); }),
       kInvalidMinisignEncoding},
      {"signature line one byte long", with([](SignatureParts& s) { s.signature += 'x'; }),
       kInvalidMinisignEncoding},
      {"global signature short", with([](SignatureParts& s) { s.global_signature.pop_back(); }),
       kInvalidMinisignEncoding},
      {"algorithm Eb", with([](SignatureParts& s) { s.algorithm = "Eb"; }), kUnsupportedAlgorithm},
      {"algorithm ed", with([](SignatureParts& s) { s.algorithm = "ed"; }), kUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    const auto result = parse_signature_file(c.file);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

TEST(MinisignParse, SignatureFieldsAreReadFromTheirLines) {
  const TestKey key;
  const auto parts = key.sign(kPackage, false, "a trusted: comment\twith tab");
  // The fifth line must be ignored, and the `\r` of each `\r\n` must not end up in the trusted
  // comment, which itself holds a colon and a tab.
  const auto parsed = parse_signature_file(parts.file("\r\n") + "extra line\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_FALSE(parsed->prehashed);
  EXPECT_EQ(test::as_text(parsed->key_id.data(), 8), key.key_id());
  EXPECT_EQ(parsed->trusted_comment, "a trusted: comment\twith tab");
  EXPECT_EQ(test::as_text(parsed->signature.data(), 64), parts.signature);
}

TEST(MinisignParse, MalformedKeyFilesAreRefused) {
  const TestKey key;
  // Cuts off the comment line, so the key stands where a comment is expected and no second line
  // follows.
  const std::string key_line = key.public_key_file().substr(key.public_key_file().find('\n') + 1);
  // 2 + 8 + 32 = 42 bytes in the layout of a key line. The 32 bytes are filler, since parsing
  // alone is tested here.
  const std::string raw = std::string("Ed") + key.key_id() + std::string(32, 'k');
  // The short key loses its first byte, so it no longer starts with `Ed` either. The encoding
  // error is expected all the same: length is judged before algorithm.
  const FileCase cases[] = {
      {"empty", "", kInvalidMinisignEncoding},
      {"comment only", "untrusted comment: k\n", kInvalidMinisignEncoding},
      {"key on the first line", key_line, kInvalidMinisignEncoding},
      {"key one byte short", "c\n" + to_base64(raw.substr(1)) + "\n", kInvalidMinisignEncoding},
      {"key one byte long", "c\n" + to_base64(raw + "k") + "\n", kInvalidMinisignEncoding},
      {"algorithm Xd", "c\n" + to_base64("Xd" + raw.substr(2)) + "\n", kUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    const auto result = parse_public_key_file(c.file);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

TEST(MinisignDecode, OuterBase64AndUtf8ErrorsNameTheirInput) {
  const TestKey key;
  const std::string signature = key.signature_setting(kPackage);

  // The outer base64 errors come through unchanged, for the key and for the signature.
  EXPECT_EQ(verify_package("abc", signature, bytes_of(kPackage)).error().message,
            "Invalid input length: 3");
  // The added line feed is byte 10 and sits right after the last base64 character, so its offset
  // equals the length of the signature setting.
  EXPECT_EQ(verify_package(key.public_key_setting(), signature + "\n", bytes_of(kPackage))
                .error()
                .message,
            "Invalid symbol 10, offset " + std::to_string(signature.size()) + ".");

  // The outer base64 is valid here and the decoded bytes are not UTF-8. The message quotes the
  // setting as it was given, not the decoded bytes.
  const std::string not_utf8 = to_base64("untrusted comment: \xff\xfe\nxx\n");
  const std::string expected =
      "The signature " + not_utf8 +
      " could not be decoded, please check if it is a valid base64 string. The signature must be "
      "the whole contents of the \".sig\" file written by our release packaging step, given as a "
      "string.";
  EXPECT_EQ(verify_package(key.public_key_setting(), not_utf8, bytes_of(kPackage)).error().message,
            expected);
  const std::string key_not_utf8 = to_base64("\xc0\xaf");  // an overlong "/"
  EXPECT_EQ(decode_public_key(key_not_utf8).error().message,
            "The signature " + key_not_utf8 +
                " could not be decoded, please check if it is a valid base64 string. The "
                "signature must be the whole contents of the \".sig\" file written by our release "
                "packaging step, given as a string.");
}

TEST(MinisignDecode, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The last rows have well-formed lead and continuation bytes and fail on their value: ED A0 80
  // works out to U+D800, and F4 90 80 80 to U+110000, one past the end of Unicode.
  const Case cases[] = {
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x86\x92\xf0\x9f\x99\x82", true},  // é → 🙂
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc3\x28", false},          // bad continuation
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace zivuzi::update
