#pragma once
// What a release check hands on when it finds a newer version: everything the download and the
// installation need.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/http_client.hpp"

namespace zivuzi::update {

// The installer's mode. Only passive is used by this program (NSIS "/P /R", msiexec
// "/passive"); the others exist so the switch tables read as a whole.
enum class InstallMode { kPassive, kBasicUi, kQuiet };

struct UpdateDescription {
  std::string version;              // canonical semantic-version text, e.g. "1.5.0"
  std::string current_version;      // the running program's version text
  std::optional<std::string> date;  // the manifest's "pub_date" text, already validated
  std::optional<std::string> notes;
  // The share of installations an automatic check offers it to (update/rollout.hpp).
  int rollout_percent = 100;
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
  nlohmann::json raw_json;
  std::string app_name;  // names the temporary files
  std::string pubkey;    // base64 of the minisign public-key file
  InstallMode install_mode = InstallMode::kPassive;
  std::vector<std::string> current_args;  // the program path first
  std::function<void()> pre_exit_hook;    // the shell's clean-up before the process ends
  shell::HttpClientOptions http_options;  // User-Agent, extra trusted root; TLS checks always on
};

}  // namespace zivuzi::update
