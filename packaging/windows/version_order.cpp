// version-order: the setup's way to tell whether the installed version is newer than its own, by
// the same order the program's updater uses (semantic versions, pre-releases below the release).
//
//   version-order.exe INSTALLED OFFERED
//
// Prints how INSTALLED stands to OFFERED and exits with 0 when it is older, 1 when it is the same
// version, 2 when it is newer, 3 when either is not a version, 4 on wrong usage.

#include <compare>
#include <cstdio>

#include "common/semver.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: version-order INSTALLED OFFERED\n");
    return 4;
  }
  const auto installed = zivuzi::parse_semver(argv[1]);
  const auto offered = zivuzi::parse_semver(argv[2]);
  if (!installed || !offered) {
    std::printf("not a version: %s\n", installed ? argv[2] : argv[1]);
    return 3;
  }
  const auto order = *installed <=> *offered;
  if (order < 0) {
    std::printf("%s is older than %s\n", argv[1], argv[2]);
    return 0;
  }
  if (order == 0) {
    std::printf("%s is the same as %s\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("%s is newer than %s\n", argv[1], argv[2]);
  return 2;
}
