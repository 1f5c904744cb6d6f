#pragma once
// Downloading, verifying and starting a found update: the one entry point the update cycle calls
// after the user's go-ahead.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/http_client.hpp"
#include "update/download.hpp"
#include "update/installer_kind.hpp"
#include "update/minisign.hpp"
#include "update/update_description.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kNoInstallerInArchive =
    "binary for the current target not found in the archive";

// Everything the installation reaches outside itself, so tests can watch it without the process
// ending. default_install_environment() gives the real ones.
struct InstallEnvironment {
  shell::HttpClientFactory make_client;
  // The system's temporary folder; the installation makes its own directory inside.
  std::filesystem::path temp_dir;
  // SYSTEMROOT's value, or nothing when it is missing or not valid Unicode.
  std::function<std::optional<std::string>()> system_root;
  // Starts the installer with its argument text (shell::launch_installer).
  std::function<void(const std::filesystem::path& program, const std::string& arguments)> launch;
  // Ends the process at once with the given status. The real one never returns.
  std::function<void(int status)> exit_process;
  // Largest package accepted into memory.
  std::size_t max_package_bytes = kMaxPackageBytes;
};

// The real environment: the platform's HTTP client, temporary folder, SYSTEMROOT, installer
// launcher, and shell::end_process (standard streams flushed, no exit handlers or destructors).
InstallEnvironment default_install_environment();

// What the installation prepared just before the hand-off.
struct PreparedInstaller {
  InstallerKind kind = InstallerKind::kNsis;  // kNsis or kMsi
  std::filesystem::path installer;            // the installer file in the temporary directory
  std::string program;                        // what is started: the installer or msiexec
  std::string arguments;                      // its argument text
};

// Downloads `update.download_url`, verifies it against `update.signature` with `update.pubkey`,
// refuses it when the signature's trusted comment names another release than the one offered
// (update/signed_release.hpp), and only then writes it into a new temporary directory (a zip
// package is unpacked there and its first ".exe" or ".msi" file taken), runs the pre-exit hook,
// starts the installer through `env.launch` and ends the process with status 0 through
// `env.exit_process`.
//
// Blocking; call it from a background task. `on_chunk` is called per received piece with its
// size and the announced total, `on_done` once the body is in. It returns only with an error
// (nothing has been started then, and files already written stay), or when the injected exit
// returns, as it does in tests. Error texts are meant for the log as they are: the status error
// already carries its backquotes (see kDownloadStatusText).
Result<void> download_and_install(const UpdateDescription& update, const ChunkCallback& on_chunk,
                                  const DoneCallback& on_done, const InstallEnvironment& env);

// The download and the verification of download_and_install: the package, only once its
// signature has verified and it is signed as the release offered. Errors in the same order and with
// the same texts.
Result<std::vector<std::uint8_t>> download_verified_package(const UpdateDescription& update,
                                                            const ChunkCallback& on_chunk,
                                                            const DoneCallback& on_done,
                                                            const InstallEnvironment& env);

// The steps after the download, for a package already in memory: verification, files, hand-off.
// `digest`, when given, is the package's BLAKE2b-512, computed while it arrived; an "ED"
// signature is then checked against it instead of hashing the package again.
Result<void> install_package(const UpdateDescription& update, std::span<const std::uint8_t> package,
                             const InstallEnvironment& env,
                             const std::optional<Blake2b512>& digest = std::nullopt);

// Verifies nothing: writes (or unpacks) a verified package into a new directory below
// `temp_dir` and works out what to start. Used by install_package.
Result<PreparedInstaller> prepare_installer(const UpdateDescription& update,
                                            std::span<const std::uint8_t> package,
                                            const InstallEnvironment& env);

// "<app name>-<version>-updater-" and six random letters and digits.
std::string updater_directory_name(std::string_view app_name, std::string_view version);
// "<app name>-<version>-installer.exe" (or ".msi").
std::string installer_file_name(std::string_view app_name, std::string_view version,
                                InstallerKind kind);

// Creates a directory named by updater_directory_name() inside `temp_dir`, never one that
// already exists (another random name is tried then). Errors carry the system's message.
Result<std::filesystem::path> create_updater_directory(const std::filesystem::path& temp_dir,
                                                       std::string_view app_name,
                                                       std::string_view version);

// The first regular file directly in `directory`, in the order the directory listing gives, whose
// extension is exactly "exe" (NSIS) or "msi" (MSI).
Result<std::pair<std::filesystem::path, InstallerKind>> find_installer(
    const std::filesystem::path& directory);

}  // namespace zivuzi::update
