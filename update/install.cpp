#include "update/install.hpp"

#include <sodium.h>

#include <optional>
#include <system_error>

#include "update/file_write.hpp"
#include "update/installer_args.hpp"
#include "update/minisign.hpp"
#include "update/package_hasher.hpp"
#include "update/signed_release.hpp"
#include "update/sodium_init.hpp"
#include "update/zip_extract.hpp"

namespace zivuzi::update {
namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomNameLength = 6;
// A name already taken is so unlikely that a few tries only guard against a hostile process
// filling in names ahead of us.
constexpr int kDirectoryAttempts = 16;

std::string path_text(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string updater_directory_name(std::string_view app_name, std::string_view version) {
  std::string name;
  name.append(app_name).append("-").append(version).append("-updater-");
  ensure_sodium();
  for (std::size_t i = 0; i < kRandomNameLength; ++i) {
    name += kNameAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kNameAlphabet.size()))];
  }
  return name;
}

std::string installer_file_name(std::string_view app_name, std::string_view version,
                                InstallerKind kind) {
  std::string name;
  name.append(app_name).append("-").append(version).append("-installer");
  name += kind == InstallerKind::kMsi ? ".msi" : ".exe";
  return name;
}

Result<std::filesystem::path> create_updater_directory(const std::filesystem::path& temp_dir,
                                                       std::string_view app_name,
                                                       std::string_view version) {
  for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
    const std::string name = updater_directory_name(app_name, version);
    auto directory = temp_dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
    std::error_code error;
    // create_directory reports false without an error when the name exists already.
    if (std::filesystem::create_directory(directory, error)) {
      // The system's temporary folder is shared: keep what we unpack to ourselves.
      std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      return directory;
    }
    if (error) return fail(error.message());
  }
  return fail(std::make_error_code(std::errc::file_exists).message());
}

Result<std::pair<std::filesystem::path, InstallerKind>> find_installer(
    const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return fail(error.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return fail(error.message());
    const auto extension = it->path().extension();
    std::optional<InstallerKind> kind;
    if (extension == ".exe") kind = InstallerKind::kNsis;
    if (extension == ".msi") kind = InstallerKind::kMsi;
    // A folder named like an installer cannot be started; look on.
    if (kind && it->is_regular_file(error)) return std::pair{it->path(), *kind};
  }
  if (error) return fail(error.message());
  return fail(std::string(kNoInstallerInArchive));
}

Result<PreparedInstaller> prepare_installer(const UpdateDescription& update,
                                            std::span<const std::uint8_t> package,
                                            const InstallEnvironment& env) {
  auto kind = detect_installer_kind(package);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == InstallerKind::kZip) {
    // A damaged or hostile archive is refused before the directory exists.
    if (auto entries = read_zip_entries(package); !entries) {
      return std::unexpected(entries.error());
    }
  }
  auto directory = create_updater_directory(env.temp_dir, update.app_name, update.version);
  if (!directory) return std::unexpected(directory.error());

  PreparedInstaller prepared;
  if (*kind == InstallerKind::kZip) {
    if (auto extracted = extract_zip(package, *directory); !extracted) {
      return std::unexpected(extracted.error());
    }
    auto found = find_installer(*directory);
    if (!found) return std::unexpected(found.error());
    prepared.installer = found->first;
    prepared.kind = found->second;
  } else {
    const std::string name = installer_file_name(update.app_name, update.version, *kind);
    prepared.installer =
        *directory / std::filesystem::path(std::u8string(name.begin(), name.end()));
    prepared.kind = *kind;
    if (auto written = write_file(prepared.installer, package); !written) {
      return std::unexpected(written.error());
    }
  }

  if (prepared.kind == InstallerKind::kMsi) {
    prepared.arguments =
        msi_arguments(update.install_mode, path_text(prepared.installer), update.current_args);
    prepared.program = msiexec_program(env.system_root ? env.system_root() : std::nullopt);
  } else {
    prepared.arguments = nsis_arguments(update.install_mode, update.current_args);
    prepared.program = path_text(prepared.installer);
  }
  return prepared;
}

namespace {

// The package's signature with the updater's key, then the release it was signed as: a package
// signed as another version or for another platform than offered is refused here, before
// anything is written.
Result<void> check_offered_package(const UpdateDescription& update,
                                   std::span<const std::uint8_t> package,
                                   const std::optional<Blake2b512>& digest) {
  auto key = decode_public_key(update.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = decode_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify(*key, *signature, package, digest); !verified) return verified;
  return check_signed_release(signature->trusted_comment, update.version, program_platform(),
                              update.current_version);
}

// Each refusal of the signature is told to the user as one.
Result<void> verify_offered_package(const UpdateDescription& update,
                                    std::span<const std::uint8_t> package,
                                    const std::optional<Blake2b512>& digest) {
  auto checked = check_offered_package(update, package, digest);
  if (!checked) return fail(std::move(checked.error().message), ErrorKind::kSignature);
  return checked;
}

// Writes a verified package out and starts it: files, pre-exit hook, launch, exit.
Result<void> hand_off(const UpdateDescription& update, std::span<const std::uint8_t> package,
                      const InstallEnvironment& env) {
  auto prepared = prepare_installer(update, package, env);
  if (!prepared) return std::unexpected(prepared.error());
  if (update.pre_exit_hook) update.pre_exit_hook();
  const auto& program = prepared->program;
  env.launch(std::filesystem::path(std::u8string(program.begin(), program.end())),
             prepared->arguments);
  env.exit_process(0);
  return {};
}

}  // namespace

Result<void> install_package(const UpdateDescription& update, std::span<const std::uint8_t> package,
                             const InstallEnvironment& env,
                             const std::optional<Blake2b512>& digest) {
  if (auto verified = verify_offered_package(update, package, digest); !verified) return verified;
  return hand_off(update, package, env);
}

Result<std::vector<std::uint8_t>> download_verified_package(const UpdateDescription& update,
                                                            const ChunkCallback& on_chunk,
                                                            const DoneCallback& on_done,
                                                            const InstallEnvironment& env) {
  // An "ED" signature covers the package's digest: hash the package while it arrives. Anything
  // else (the legacy form, or a signature that does not even read) is left to the verification
  // after the download, which reports it in its turn.
  std::optional<PackageHasher> hasher;
  if (is_prehashed_signature(update.signature)) {
    try {
      hasher.emplace();
    } catch (const std::system_error&) {
      // No thread to be had: the verification hashes the whole package afterwards instead.
    }
  }
  auto package =
      download_package(env.make_client, update.http_options, update.download_url, on_chunk, on_done,
                       env.max_package_bytes, hasher ? &*hasher : nullptr);
  if (!package) return std::unexpected(package.error());
  std::optional<Blake2b512> digest;
  if (hasher) digest = hasher->finish();
  if (auto verified = verify_offered_package(update, *package, digest); !verified) {
    return std::unexpected(verified.error());
  }
  return package;
}

Result<void> download_and_install(const UpdateDescription& update, const ChunkCallback& on_chunk,
                                  const DoneCallback& on_done, const InstallEnvironment& env) {
  auto package = download_verified_package(update, on_chunk, on_done, env);
  if (!package) return std::unexpected(package.error());
  return hand_off(update, *package, env);
}

}  // namespace zivuzi::update
