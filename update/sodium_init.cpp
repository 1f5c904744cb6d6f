/*
 * Counts sodium_init's 1 (already initialised) as success; the first result, even a failure, is
 * kept.
 */
#include "update/sodium_init.hpp"

#include <sodium.h>

namespace zivuzi::update {

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace zivuzi::update
