#pragma once
// The pieces of the control pipe that decide something: who may open it (its security
// descriptor), and whether a connected client may give commands (from its token).

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::shell::win {

// The installed service's pipe.
inline constexpr std::wstring_view kServicePipeName = L"\\\\.\\pipe\\com.kestrova.zivuzi.service";
// At most this many instances of one pipe exist at once: the connected clients and the one that
// waits for the next client.
inline constexpr DWORD kMaxPipeInstances = 32;

// The first byte a client writes after it opened its end, before anything of the protocol. The
// system lets a pipe's server impersonate its client only after it has read from the pipe; the
// listener reads this byte, then asks the client's token. It never reaches the protocol.
inline constexpr char kPipeHello = '\x01';
// How long a connected client has to send kPipeHello before the listener drops it. Clients that
// have not sent it yet wait side by side, so one of them never holds up another.
inline constexpr DWORD kPipeHelloTimeoutMs = 2000;

// The pipe of a user's own copy that owns its server, for the user `sid` in the session
// `session`: "\\.\pipe\com.kestrova.zivuzi.own-SID-SESSION".
std::wstring own_pipe_name(std::wstring_view sid, unsigned long session);
// Its security descriptor: full control for that user alone; network logons denied.
std::wstring own_pipe_sddl(std::wstring_view own_sid);

// What a client opens its end with: read, and write data only. Without FILE_APPEND_DATA, which
// for a pipe is FILE_CREATE_PIPE_INSTANCE, a client can talk to the service but never add an
// instance of its own under the service's name.
inline constexpr DWORD kPipeClientAccess = GENERIC_READ | FILE_WRITE_DATA;

// The pipe's security descriptor in SDDL, for a listener running as the user `own_sid` (an SDDL
// SID string): a protected DACL with full control for the local system, Administrators, the
// LocalService account and the listener's own user; read, write data and attributes (0x12019b,
// no pipe instance creation) for interactive and authenticated users; network logons denied.
// docs/architecture.md says why.
std::wstring control_pipe_sddl(std::wstring_view own_sid);

// What the operating system says about a connected client, asked through impersonation: the
// listener impersonates the client, reads its token, and reverts.
class PipeClientToken {
 public:
  virtual ~PipeClientToken() = default;
  // ImpersonateNamedPipeClient.
  virtual Result<void> impersonate() = 0;
  // CheckTokenMembership of the impersonation token against BUILTIN\Administrators.
  virtual Result<bool> is_administrator() = 0;
  // The token's user, "DOMAIN\user".
  virtual Result<std::string> user_name() = 0;
  // RevertToSelf.
  virtual Result<void> revert() = 0;
};

// The client's right to command and its name, decided from its token alone: a client whose
// token cannot be read may read the state but not command. Fails only when the listener could
// not revert to its own identity, which must end the listener.
struct PipePeerDecision {
  bool may_command = false;
  std::string who;
};
Result<PipePeerDecision> decide_pipe_peer(PipeClientToken& token);

}  // namespace zivuzi::shell::win
