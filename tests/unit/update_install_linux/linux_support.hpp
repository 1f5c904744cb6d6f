#pragma once
// Shared set-up of the Linux installation tests: a signed package served over local HTTPS, and an
// environment with the real HTTP client whose launch and exit are recorded.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/http_client.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/unit/update_install/install_support.hpp"
#include "update/install.hpp"

namespace zivuzi::update::test {

inline InstallEnvironment recording_environment(const std::filesystem::path& temp_dir,
                                                Recorder& recorded) {
  InstallEnvironment env;
  env.make_client = shell::make_http_client;
  env.temp_dir = temp_dir;
  env.system_root = [] { return std::optional<std::string>(); };
  record_handoff(env, recorded);
  return env;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::vector<std::filesystem::path> tree(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    found.push_back(e.path());
  return found;
}

// An update description for a package at `url`, verified with `pubkey`, trusting `server`'s root.
inline UpdateDescription describe(const zivuzi::test::LocalServer& server, const std::string& url,
                                  const std::string& pubkey, const std::string& signature) {
  UpdateDescription update;
  update.version = "1.5.0";
  update.current_version = "1.4.0";
  update.download_url = url;
  update.signature = signature;
  update.pubkey = pubkey;
  update.app_name = "Kestrova Zivuzi";
  update.current_args = {"/opt/zivuzi/zivuzi"};
  update.http_options.user_agent = "zivuzi-test/1";
  update.http_options.extra_ca_file = server.ca_file();
  return update;
}

}  // namespace zivuzi::update::test
