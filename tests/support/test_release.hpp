#pragma once
// The release that the installation tests offer and sign their packages as.

#include <string>

#include "update/signed_release.hpp"

namespace zivuzi::test {

// The trusted comment of release 1.5.0 for this program's platform, written out as the release
// tool writes it (not through update::release_comment, so that a change of the form shows).
inline std::string release_1_5_0_comment() {
  return "kestrova-zivuzi 1.5.0 " + zivuzi::update::program_platform();
}

}  // namespace zivuzi::test
