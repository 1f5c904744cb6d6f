/*
 * Builds one pipe name and two SDDL strings, and turns a client's token into a decision that
 * starts with no rights.
 */
#include "shell/win/control_pipe.hpp"

namespace zivuzi::shell::win {
namespace {

constexpr char kUnknownClient[] = "a client whose token could not be read";

}  // namespace

std::wstring control_pipe_sddl(std::wstring_view own_sid) {
  // The deny entry stands first because Windows checks entries in order, so a network logon is
  // refused before an allow entry can match.
  std::wstring sddl = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;LS)";
  sddl += L"(A;;GA;;;";
  sddl += own_sid;
  sddl += L")(A;;0x12019b;;;IU)(A;;0x12019b;;;AU)";
  return sddl;
}

std::wstring own_pipe_name(std::wstring_view sid, unsigned long session) {
  std::wstring name = L"\\\\.\\pipe\\com.kestrova.zivuzi.own-";
  name += sid;
  name += L"-" + std::to_wstring(session);
  return name;
}

std::wstring own_pipe_sddl(std::wstring_view own_sid) {
  std::wstring sddl = L"D:P(D;;GA;;;NU)(A;;GA;;;";
  sddl += own_sid;
  sddl += L")";
  return sddl;
}

Result<PipePeerDecision> decide_pipe_peer(PipeClientToken& token) {
  PipePeerDecision decision{false, kUnknownClient};
  // Nothing to revert yet, so the default decision stands.
  if (!token.impersonate()) return decision;
  if (auto member = token.is_administrator()) decision.may_command = *member;
  if (auto name = token.user_name()) decision.who = std::move(*name);
  // Reached even when both queries above failed; without it the thread would keep acting as the
  // client.
  if (auto reverted = token.revert(); !reverted) {
    return fail("could not return to the service's own identity after checking a client: " +
                reverted.error().message);
  }
  return decision;
}

}  // namespace zivuzi::shell::win
