/*
 * Fills the placeholders of an endpoint by plain text replacement on the whole URL, then parses
 * the result again, so a value that breaks the URL comes back as an error.
 */
#include "update/endpoint.hpp"

namespace zivuzi::update {
namespace {

void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), value);
    // Goes on behind the inserted value, so a value containing the pattern is not replaced again.
    // The pattern must not be empty, or the loop would never end.
    pos += value.size();
  }
}

}  // namespace

std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(version.size());
  for (char ch : version) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex.
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x1F || b >= 0x7F || ch == '+') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<Url> fill_endpoint(const Url& endpoint, std::string_view current_version,
                          std::string_view target, std::string_view arch,
                          std::string_view installer_kind) {
  const std::string version = encode_version(current_version);
  std::string text = endpoint.to_string();
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", installer_kind);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", arch);
  replace_all(text, "{{bundle_type}}", installer_kind);
  return parse_url(text);
}

}  // namespace zivuzi::update
