#pragma once
// An extra trusted root certificate for the Windows HTTP client: a private update host's root,
// trusted beside the system's roots without adding it to the Windows certificate store.

// clang-format off
#include <windows.h>
// clang-format on
#include <wincrypt.h>

#include <memory>
#include <string>

#include "common/error.hpp"

namespace zivuzi::shell::win {

class ExtraRoot {
 public:
  // Reads the PEM certificates of the file at `path` (UTF-8); each becomes a trusted root.
  static Result<ExtraRoot> load(const std::string& path);

  // Whether the certificate a server presented (with the intermediates it sent) is valid for a
  // server named `host`: its chain must end in one of the system's trusted roots or in this root,
  // be in date, allow server authentication and name `host`. The error tells why not.
  Result<void> verify(PCCERT_CONTEXT server_certificate, const std::wstring& host) const;

 private:
  struct Engine;
  explicit ExtraRoot(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}

  std::shared_ptr<const Engine> engine_;
};

}  // namespace zivuzi::shell::win
