#pragma once

namespace zivuzi::update {

// Initialises libsodium once per process (safe to call from any thread, any number of times).
// Returns false when the library cannot be used.
bool ensure_sodium();

}  // namespace zivuzi::update
