// The control pipe: who may command, decided from a fake token; and a real pipe between threads
// and between two processes. This test program starts itself as the other process: with
// ZIVUZI_PIPE_PROBE set to a pipe name it connects, says a line, expects the echo and exits with
// kProbeExitBase, before the tests would run.

// clang-format off
#include <windows.h>
// clang-format on
#include "shell/win/control_pipe.hpp"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "shell/control_channel.hpp"
#include "shell/paths.hpp"
#include "shell/service_setup.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

using namespace std::chrono_literals;

// Differs from the probe's failure codes 2, 3 and 4, so the parent's check of the exit code also
// shows which step went wrong.
constexpr int kProbeExitBase = 10;

// Reads until `count` bytes came, the peer closed, or a read failed.
std::string read_exactly(ControlStream& stream, std::size_t count) {
  std::string got;
  while (got.size() < count) {
    // Asks for just the bytes still missing, so nothing after `count` is taken from the stream.
    // The 10 s limit applies to each read, not to the whole loop.
    auto some = stream.read_some(count - got.size(), 10s);
    // A failed read and the peer's end look the same to the caller: the text comes back short, and
    // comparing it with the expected text fails.
    if (!some || some->empty()) break;
    got += *some;
  }
  return got;
}

// The lambda runs while globals are initialized, before main, so a probe process never reaches the
// test runner. ExitProcess does not return, so the one value ever stored here is false, in an
// ordinary run.
const bool kProbe = [] {
  const char* name = std::getenv("ZIVUZI_PIPE_PROBE");
  if (name == nullptr) return false;
  auto stream = connect_control(ControlEndpoint{name}, 10s);
  if (!stream) ExitProcess(2);
  if (!(*stream)->write_all("hello from another process\n", 10s)) ExitProcess(3);
  if (read_exactly(**stream, 5) != "echo\n") ExitProcess(4);
  ExitProcess(kProbeExitBase);
}();

// `what` keeps the tests of one run apart and the process id keeps parallel runs apart: "talk" in
// process 4321 gives a name ending in "test-talk-4321".
ControlEndpoint test_endpoint(const char* what) {
  return ControlEndpoint{std::string("\\\\.\\pipe\\com.kestrova.zivuzi-test-") + what + "-" +
                         std::to_string(GetCurrentProcessId())};
}

// With a null token CheckTokenMembership looks at the caller's own effective token and counts a
// group only if it is enabled there. An administrator running without elevation therefore gets
// false, as does a failure of either call.
bool process_is_administrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         CheckTokenMembership(nullptr, sid, &member) && member;
}

// A token whose every answer the case chooses; it records whether the listener reverted.
struct FakeToken final : win::PipeClientToken {
  bool impersonates = true;
  std::optional<bool> administrator = false;  // nothing: the membership check fails
  std::optional<std::string> name = "HOST\\ada";
  bool reverts = true;
  // Successful impersonations are counted, but every call of revert() is, even one that then
  // reports failure. Equal counts mean that each identity taken on was given back and that nothing
  // was reverted without cause.
  int impersonated = 0;
  int reverted = 0;

  Result<void> impersonate() override {
    if (!impersonates) return fail("impersonation refused");
    ++impersonated;
    return {};
  }
  Result<bool> is_administrator() override {
    if (!administrator) return fail("membership unknown");
    return *administrator;
  }
  Result<std::string> user_name() override {
    if (!name) return fail("no name");
    return *name;
  }
  Result<void> revert() override {
    ++reverted;
    if (!reverts) return fail("revert refused");
    return {};
  }
};

TEST(ControlPipePeer, CommandOnlyFromAnAdministratorsTokenAndAlwaysRevertsAfterImpersonating) {
  struct Case {
    const char* what;
    bool impersonates;
    std::optional<bool> administrator;
    std::optional<std::string> name;
    bool may_command;
    std::string who;
  };
  const std::string unknown = "a client whose token could not be read";
  // The rows separate the right from the name. An unknown membership refuses the command but keeps
  // the name, and an unknown name leaves an administrator's right in place. When impersonation is
  // refused, the token's favourable answers must not count at all.
  const std::vector<Case> cases = {
      {"administrator", true, true, "HOST\\root", true, "HOST\\root"},
      {"ordinary user", true, false, "HOST\\ada", false, "HOST\\ada"},
      {"membership check fails", true, std::nullopt, "HOST\\ada", false, "HOST\\ada"},
      {"name unknown, administrator", true, true, std::nullopt, true, unknown},
      {"impersonation refused", false, true, "HOST\\root", false, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToken token;
    token.impersonates = c.impersonates;
    token.administrator = c.administrator;
    token.name = c.name;
    auto decision = win::decide_pipe_peer(token);
    // Trouble with reading the client's token is a decision against the client, not an error of
    // the listener.
    ASSERT_TRUE(decision) << decision.error().message;
    EXPECT_EQ(decision->may_command, c.may_command);
    EXPECT_EQ(decision->who, c.who);
    // In the refused row both counts must be 0: reverting without having impersonated would fail
    // here too.
    EXPECT_EQ(token.reverted, token.impersonated);
  }
}

// The client is an administrator here, yet the result must be an error and not a decision: a
// thread that could not revert would go on working under the client's identity.
TEST(ControlPipePeer, AListenerThatCannotRevertToItselfFails) {
  FakeToken token;
  token.administrator = true;
  token.reverts = false;
  auto decision = win::decide_pipe_peer(token);
  ASSERT_FALSE(decision);
  EXPECT_NE(decision.error().message.find("revert refused"), std::string::npos);
}

TEST(ControlPipeSecurity, DescriptorParsesAsAProtectedDaclThatNeverGivesUsersNewInstances) {
  // Windows parses the text into a real descriptor, so the checks below read the access entries
  // that would apply and do not depend on how the string is spelled.
  const std::wstring sddl = win::control_pipe_sddl(L"S-1-5-21-1-2-3-1001");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr))
      << win::last_error_message();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // A protected DACL takes no inheritable entries from a parent, so the entries walked below are
  // the whole list.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  int user_aces = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inside the entry, starting at SidStart, so the address of that field is
    // the SID.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (IsWellKnownSid(sid, WinInteractiveSid) || IsWellKnownSid(sid, WinAuthenticatedUserSid)) {
      ++user_aces;
      // FILE_CREATE_PIPE_INSTANCE is the same bit as FILE_APPEND_DATA, which generic write access
      // includes. Granting users generic write would thus let them create server instances of this
      // pipe, so read and write data are checked as separate bits.
      EXPECT_EQ(allowed->Mask & FILE_CREATE_PIPE_INSTANCE, 0u);
      EXPECT_EQ(allowed->Mask & (FILE_READ_DATA | FILE_WRITE_DATA),
                static_cast<DWORD>(FILE_READ_DATA | FILE_WRITE_DATA));
    }
  }
  // Without this count the mask checks in the loop would pass just as well on a DACL that names
  // neither group.
  EXPECT_EQ(user_aces, 2);
  // The conversion allocated the descriptor and `dacl` points into it, so it is freed after the
  // last entry has been read.
  LocalFree(descriptor);
  // What a client asks for is within what users are given.
  EXPECT_EQ(win::kPipeClientAccess & FILE_APPEND_DATA, 0u);
}

TEST(ControlPipe, AClientAndTheListenerTalkBothWaysAndTheListenerNamesItsPeer) {
  const ControlEndpoint endpoint = test_endpoint("talk");
  auto listener = listen_control(endpoint);
  ASSERT_TRUE(listener) << listener.error().message;
  // accept() blocks until a client has come, so it runs on its own thread while this one connects.
  // get() then waits for it and hands over the stream and the peer.
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto client = connect_control(endpoint, 10s);
  ASSERT_TRUE(client) << client.error().message;
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().message;
  // The same user on both ends: the peer's right is this process's own membership.
  EXPECT_EQ(server->peer.may_command, process_is_administrator());
  EXPECT_NE(server->peer.who.find('\\'), std::string::npos) << server->peer.who;

  // The greeting byte never reaches the protocol: the first bytes read are the client's.
  ASSERT_TRUE((*client)->write_all("{\"v\":1}\n", 5s));
  EXPECT_EQ(read_exactly(*server->stream, 8), "{\"v\":1}\n");
  // More than the pipe's buffer in one write: it waits for the reader, then completes.
  const std::string big(200 * 1024, 'x');
  // The reader has to be running before the write starts. All 204800 bytes do not fit in the pipe
  // at once, so a write with nobody reading would use up its 10 s.
  auto reader = std::async(std::launch::async, [&] { return read_exactly(**client, big.size()); });
  ASSERT_TRUE(server->stream->write_all(big, 10s));
  EXPECT_EQ(reader.get(), big);

  // The server's end closes after a last line: the client reads the line, then the end.
  ASSERT_TRUE(server->stream->write_all("bye\n", 5s));
  // Destroying the stream must not take the unread line with it. Disconnecting a named pipe
  // discards what the client has not read yet, so the order of work in the stream's close matters
  // here.
  server->stream.reset();
  EXPECT_EQ(read_exactly(**client, 4), "bye\n");
  // The peer's end is a successful read of nothing, which callers can tell from a timeout or a
  // broken stream, both of which are errors.
  auto end = (*client)->read_some(16, 5s);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, "");
}

TEST(ControlPipe, ReadsTimeOutAndCloseFromAnotherThreadCutsAWaitingReadShort) {
  const ControlEndpoint endpoint = test_endpoint("quiet");
  auto listener = listen_control(endpoint);
  ASSERT_TRUE(listener) << listener.error().message;
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto client = connect_control(endpoint, 10s);
  ASSERT_TRUE(client) << client.error().message;
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().message;

  // Silence must be an error and not an empty text, because an empty text means that the peer has
  // closed.
  auto quiet = server->stream->read_some(64, 100ms);
  ASSERT_FALSE(quiet);
  EXPECT_NE(quiet.error().message.find("within 100 ms"), std::string::npos);

  // A read that would wait a minute ends as soon as another thread closes the stream.
  auto waiting = std::async(std::launch::async, [&] { return (*client)->read_some(64, 60s); });
  // Still waiting after 200 ms shows that the read really blocks, so its end below can be put down
  // to close().
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  (*client)->close();
  // The 10 s allowed here are well under the read's own 60 s, so its timeout cannot be what ended
  // it.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto cut = waiting.get();
  // A read cut short by closing one's own side is an error, unlike the empty read that the other
  // side gets below. Later reads on the closed stream fail as well.
  ASSERT_FALSE(cut);
  EXPECT_FALSE((*client)->read_some(64, 1s));
  // The listener's side sees the client's end go.
  auto gone = server->stream->read_some(64, 10s);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(*gone, "");
}

TEST(ControlPipe, AClientThatNeverGreetsHoldsUpNoOneAndIsDropped) {
  const ControlEndpoint endpoint = test_endpoint("silent");
  auto listener = listen_control(endpoint);
  ASSERT_TRUE(listener) << listener.error().message;
  // Opened by hand, without the greeting byte.
  win::UniqueHandle silent(CreateFileW(win::widen(endpoint.address).c_str(), win::kPipeClientAccess,
                                       0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(silent) << win::last_error_message();
  // The silent client already holds a connection when accept() starts, so accept() has to get past
  // it to reach the one that greets.
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto client = connect_control(endpoint, 10s);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().message;
  // The byte arriving shows that the accepted stream belongs to the greeting client and not to the
  // silent one.
  ASSERT_TRUE((*client)->write_all("x", 5s));
  EXPECT_EQ(read_exactly(*server->stream, 1), "x");

  // After its time to greet, the silent client finds its end closed.
  auto next = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  char byte = 0;
  DWORD read = 0;
  const ULONGLONG asked = GetTickCount64();
  // The handle was opened for synchronous use, so this read blocks with no limit of its own until
  // the listener closes its end.
  EXPECT_FALSE(ReadFile(silent.get(), &byte, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << win::last_error_message();
  // The silent client connected some time before `asked`, so part of its time is already gone and
  // half of the limit is enough. The 100 ms allow for the coarse tick count: with a limit of 2000
  // ms, 900 ms measured here would pass.
  EXPECT_GE(GetTickCount64() - asked + 100, win::kPipeHelloTimeoutMs / 2);
  (*listener)->close();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  // The pending accept ends with an error, so the dropped client was not handed out as a peer
  // either.
  EXPECT_FALSE(next.get());
}

TEST(ControlPipe, ListenerCloseEndsAWaitingAcceptAndNothingListensAfterwards) {
  const ControlEndpoint endpoint = test_endpoint("close");
  auto listener = listen_control(endpoint);
  ASSERT_TRUE(listener) << listener.error().message;
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
  (*listener)->close();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(accepted.get());
  // This resets the pointer held in the result, destroying the listener. It has to come after
  // accepted.get(), since the other thread uses the listener until its accept returns.
  listener->reset();
  auto client = connect_control(endpoint, 1s);
  ASSERT_FALSE(client);
  // The kind, and not just the failure, is checked: it lets a caller tell that nobody is listening
  // from other errors.
  EXPECT_EQ(client.error().kind, ErrorKind::kUnreachable);
}

TEST(ControlPipe, AUsersOwnPipeIsNamedForItsUserAndSessionAndItsPeersMayCommand) {
  const auto endpoint = own_control_endpoint();
  ASSERT_TRUE(endpoint);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. "S-1-" is
  // how the text form of a user's SID begins.
  EXPECT_EQ(endpoint->address.rfind("\\\\.\\pipe\\com.kestrova.zivuzi.own-S-1-", 0), 0u)
      << endpoint->address;
  // The session id comes last, so one user logged on twice gets two pipes: in session 2 the name
  // ends in "-2".
  EXPECT_TRUE(endpoint->address.ends_with("-" + std::to_string(session))) << endpoint->address;
  auto listener = listen_own_control(*endpoint);
  ASSERT_TRUE(listener) << listener.error().message;
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto client = connect_control(*endpoint, 10s);
  ASSERT_TRUE(client) << client.error().message;
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().message;
  // True without regard to administrator membership, unlike a pipe from listen_control, where the
  // right follows the client's token.
  EXPECT_TRUE(server->peer.may_command);
}

TEST(ControlPipe, AnotherProcessConnectsSpeaksAndHearsTheAnswer) {
  const ControlEndpoint endpoint = test_endpoint("process");
  auto listener = listen_control(endpoint);
  ASSERT_TRUE(listener) << listener.error().message;
  const std::filesystem::path program = executable_path().value();
  // The quotes keep a path with spaces in one piece. CreateProcessW may write into the command
  // line, so it gets the string's own mutable buffer.
  std::wstring command_line = L"\"" + program.native() + L"\"";
  // The child inherits a copy of this environment when it is created. The variable is therefore
  // set just before and removed right after, which does not affect the child and keeps later
  // children from becoming probes.
  SetEnvironmentVariableA("ZIVUZI_PIPE_PROBE", endpoint.address.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableA("ZIVUZI_PIPE_PROBE", nullptr);
  ASSERT_TRUE(started) << win::last_error_message();
  win::UniqueHandle other(info.hProcess);
  CloseHandle(info.hThread);
  // A fault must not hang the test: the accept is ended when the other process ends first.
  std::thread watchdog([&] {
    // In a good run the child exits after it has read the echo, when accept() has long returned,
    // so closing the listener then disturbs nothing.
    if (WaitForSingleObject(other.get(), 60000) == WAIT_OBJECT_0) (*listener)->close();
  });
  auto server = (*listener)->accept();
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(read_exactly(*server->stream, 27), "hello from another process\n");
  ASSERT_TRUE(server->stream->write_all("echo\n", 5s));
  // Joining first means that the child has ended, or 60 s have passed, before its exit code is
  // read. The code of a process still running would be STILL_ACTIVE.
  watchdog.join();
  DWORD code = 0;
  GetExitCodeProcess(other.get(), &code);
  EXPECT_EQ(code, static_cast<DWORD>(kProbeExitBase));
}

}  // namespace
}  // namespace zivuzi::shell
