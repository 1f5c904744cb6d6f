#pragma once
// Keys and signatures made by the real `minisign` tool (Linux tests only).
//
//   zivuzi::test::MinisignKey key(dir, "release");      // minisign -G -W
//   std::string pubkey = key.public_key_setting();      // base64 of the .pub file
//   std::string signature = key.sign_setting(file);     // base64 of the .sig file (prehashed),
//                                                       // signed as release 1.5.0 of this platform
//   std::string legacy = key.sign_setting(file, true);  // minisign -l
//   key.sign_setting(file, false, "kestrova-zivuzi 1.3.0 linux-x86_64");  // another comment
//   key.sign_setting(file, false, kToolsOwnComment);    // no -t: minisign writes its own
//
// The tool's output is hidden; a failing command throws, so a test stops at its set-up.

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/test_release.hpp"

namespace zivuzi::test {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Single quotes for the shell.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline void run_quietly(const std::string& command) {
  const std::string line = command + " </dev/null >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Signs without -t, so that minisign writes its own trusted comment ("timestamp:... file:...").
inline const std::optional<std::string> kToolsOwnComment = std::nullopt;

// A key pair without a password, made in `dir` as NAME.pub and NAME.key.
class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), key_(dir / (name + ".key")) {
    run_quietly("minisign -G -W -f -p " + shell_quote(pub_.string()) + " -s " +
                shell_quote(key_.string()));
  }

  const std::filesystem::path& public_key_file() const { return pub_; }
  std::string public_key_setting() const { return base64_of(read_whole_file(pub_)); }

  // Signs `file` into `file`.sig (prehashed, or the legacy form with `legacy`) with the trusted
  // comment `comment` (minisign's own without one) and returns the signature file's path.
  std::filesystem::path sign(
      const std::filesystem::path& file, bool legacy = false,
      const std::optional<std::string>& comment = release_1_5_0_comment()) const {
    const auto sig = std::filesystem::path(file.string() + ".sig");
    run_quietly("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                shell_quote(key_.string()) + " -m " + shell_quote(file.string()) + " -x " +
                shell_quote(sig.string()) + (comment ? " -t " + shell_quote(*comment) : ""));
    return sig;
  }
  std::string sign_setting(
      const std::filesystem::path& file, bool legacy = false,
      const std::optional<std::string>& comment = release_1_5_0_comment()) const {
    return base64_of(read_whole_file(sign(file, legacy, comment)));
  }

 private:
  std::filesystem::path pub_;
  std::filesystem::path key_;
};

}  // namespace zivuzi::test
