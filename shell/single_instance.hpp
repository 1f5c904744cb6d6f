#pragma once
// One running instance per user. The first launch holds a per-user lock and listens; a later
// launch hands its working directory and arguments to the first one and ends.
//
// Names, formed from the program's identifier:
//   identifier + "-sim"  the lock (Windows: a named mutex created owned; Linux: a lock file)
//   identifier + "-sic"  the listener (Windows: the hidden window's class; Linux: a Unix socket)
//   identifier + "-siw"  Windows: the hidden window's title
// Windows: the message is WM_COPYDATA with dwData kSecondLaunchMessageId and the UTF-8 bytes of
// the hand-over text including its NUL; the window answers every WM_COPYDATA with 1.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/app_shell.hpp"

namespace zivuzi::shell {

inline constexpr std::string_view kLockSuffix = "-sim";
inline constexpr std::string_view kListenerClassSuffix = "-sic";
inline constexpr std::string_view kListenerTitleSuffix = "-siw";
inline constexpr std::uintptr_t kSecondLaunchMessageId = 1542;

// What a second launch hands over.
struct SecondLaunch {
  std::string cwd;                // empty when unknown or not valid UTF-8
  std::vector<std::string> args;  // as received, the program first
};

// The hand-over text: the working directory, each argument preceded by "|", then one NUL byte.
std::string encode_second_launch(std::string_view cwd, std::span<const std::string> args);

// Reads a hand-over text: everything up to the first NUL (or the end), split at "|"; the first
// field is the working directory, the rest are the arguments.
SecondLaunch decode_second_launch(std::string_view text);

// The most of a hand-over text a listener keeps; anything beyond is cut off (the text only tells
// that a later launch happened).
inline constexpr std::size_t kMaxSecondLaunchBytes = 64 * 1024;

// Adds a received piece of a hand-over text to `text`, keeping at most kMaxSecondLaunchBytes.
// Returns whether the text is complete: its NUL has arrived or the bound is reached.
bool collect_second_launch(std::string& text, std::string_view piece);

// Called on the main thread for each later launch.
using SecondLaunchHandler = std::function<void(SecondLaunch launch)>;

// Holds the lock and the listener for as long as it lives.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
  enum class Outcome {
    kFirst,       // we hold the lock and listen for later launches
    kHandedOver,  // another instance runs and has our message: clean up and end with status 0
    kUnlisted,    // the lock is held but nobody listens yet: run normally, without listening
  };
  Outcome outcome = Outcome::kFirst;
  std::unique_ptr<InstanceGuard> guard;  // keep for the life of the process (kFirst only)
};

// Claims the single instance for `identifier`, before the event loop runs. For kFirst, later
// launches reach `on_second_launch` on `shell`'s main thread once its loop runs. Hands over our
// working directory and `args`. Only messages from the same user are accepted. Fails when the
// lock or the listener cannot be set up.
Result<InstanceClaim> claim_single_instance(AppShell& shell, std::string_view identifier,
                                            std::span<const std::string> args,
                                            SecondLaunchHandler on_second_launch);

}  // namespace zivuzi::shell
