/*
 * Runs detect_installer_kind and parse_content_length over tables of inputs, one test for each
 * row. A row pairs an input with its expected answer, and an empty optional stands for a refusal.
 * The detector must also give its fixed error text, while a refused length is just no value.
 */
#include "update/installer_kind.hpp"

#include <gtest/gtest.h>

#include <string>

#include "update/body_limit.hpp"

namespace zivuzi::update {
namespace {

struct KindCase {
  std::string bytes;
  std::optional<InstallerKind> kind;  // nothing: "invalid updater binary format"
};

class InstallerKindFromBytes : public ::testing::TestWithParam<KindCase> {};

TEST_P(InstallerKindFromBytes, FirstMatchWins) {
  const auto& c = GetParam();
  const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
  const auto kind = detect_installer_kind({data, c.bytes.size()});
  if (c.kind) {
    ASSERT_TRUE(kind.has_value()) << kind.error().message;
    EXPECT_EQ(*kind, *c.kind);
  } else {
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().message, "invalid updater binary format");
  }
}

using namespace std::string_literals;
// The s suffix keeps the NUL in `MZ\x90\x00`, so the detector gets 4 bytes; a bare literal would
// end after 3. `PK\x03\x04` is still found at offset 4 behind `PK00`, but `PK\x05\x06` there is
// not. The 8-byte MSI mark cut to 7 bytes is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallerKindFromBytes,
    ::testing::Values(
        KindCase{"PK\x03\x04rest"s, InstallerKind::kZip},
        KindCase{"PK\x05\x06"s, InstallerKind::kZip}, KindCase{"PK\x07\x08"s, InstallerKind::kZip},
        KindCase{"PK00PK\x03\x04"s, InstallerKind::kZip}, KindCase{"MZ"s, InstallerKind::kNsis},
        KindCase{"MZ\x90\x00"s, InstallerKind::kNsis},
        KindCase{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, InstallerKind::kMsi},
        KindCase{"%PDF-1.7"s, std::nullopt}, KindCase{""s, std::nullopt},
        KindCase{"M"s, std::nullopt}, KindCase{"PK"s, std::nullopt},
        KindCase{"PK\x03"s, std::nullopt}, KindCase{"PK\x01\x02"s, std::nullopt},
        KindCase{"PK00PK\x05\x06"s, std::nullopt},
        KindCase{"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, std::nullopt}, KindCase{"mz"s, std::nullopt}));

struct LengthCase {
  std::string value;
  std::optional<std::uint64_t> total;
};

class ContentLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ContentLength, KnownOnlyForAPlainDecimal) {
  EXPECT_EQ(parse_content_length(GetParam().value), GetParam().total);
}

// 18446744073709551615 is the largest uint64_t; one more must give no value instead of wrapping to
// 0. One leading plus and leading zeros are accepted, so `+42` gives 42 and `007` gives 7, but a
// minus sign, blanks or trailing bytes leave the length unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentLength,
    ::testing::Values(LengthCase{"0", 0}, LengthCase{"1234", 1234}, LengthCase{"+42", 42},
                      LengthCase{"007", 7},
                      LengthCase{"18446744073709551615", 18446744073709551615ull},
                      LengthCase{"18446744073709551616", std::nullopt},
                      LengthCase{"99999999999999999999", std::nullopt},
                      LengthCase{"", std::nullopt}, LengthCase{"+", std::nullopt},
                      LengthCase{"++1", std::nullopt}, LengthCase{"-1", std::nullopt},
                      LengthCase{"12 ", std::nullopt}, LengthCase{"\t12", std::nullopt},
                      LengthCase{"1e3", std::nullopt}, LengthCase{"0x10", std::nullopt},
                      LengthCase{"12\x7f", std::nullopt}, LengthCase{"1\xd9\xa3", std::nullopt}));

}  // namespace
}  // namespace zivuzi::update
