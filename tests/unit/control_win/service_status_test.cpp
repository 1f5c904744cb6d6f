// What the service tells the service control manager through a start, the controls it gets and
// its stop, recorded instead of reported.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/win/service_status.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zivuzi::shell::win {
namespace {

// Stands in for the manager on both sides: it stores each status that the keeper reports and sends
// controls to it, counting how often the keeper asks for a stop.
struct Recorder {
  std::vector<SERVICE_STATUS> reports;
  int stops = 0;
  // The callback holds `this` and appends to `reports`, so `reports` is declared first and a
  // Recorder must stay where it was built; a copy would report into the original.
  ServiceStatusKeeper keeper{[this](const SERVICE_STATUS& s) { reports.push_back(s); }};
  DWORD send(DWORD control) {
    return keeper.control(control, [this] { ++stops; });
  }
  // Needs at least one report, so tests call it after starting().
  const SERVICE_STATUS& last() const { return reports.back(); }
};

constexpr DWORD kAcceptsStops =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

TEST(ServiceStatus, StartRunStopAndEndAsTheManagerExpects) {
  Recorder r;
  r.keeper.starting();
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.last().dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(r.last().dwWaitHint, kStartWaitHintMs);
  // Checkpoints count progress within a pending state. They begin at 1 here and go back to 0, with
  // the wait hint, once the service runs.
  EXPECT_EQ(r.last().dwCheckPoint, 1u);
  EXPECT_EQ(r.last().dwControlsAccepted, 0u) << "no stop before the start is reported done";

  r.keeper.running();
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(r.last().dwControlsAccepted, kAcceptsStops);
  EXPECT_EQ(r.last().dwCheckPoint, 0u);
  EXPECT_EQ(r.last().dwWaitHint, 0u);

  EXPECT_EQ(r.send(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(r.stops, 1);
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(r.last().dwWaitHint, kStopWaitHintMs);
  // Once stopping, the service no longer offers to take stops, just as during the start.
  EXPECT_EQ(r.last().dwControlsAccepted, 0u);
  const DWORD checkpoint = r.last().dwCheckPoint;

  // The orderly stop says how long it takes; each pending report moves the checkpoint on.
  r.keeper.stopping(3500);
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(r.last().dwWaitHint, 3500u);
  // A checkpoint that grows within the wait hint is how the manager tells a slow stop from a hung
  // one.
  EXPECT_GT(r.last().dwCheckPoint, checkpoint);

  r.keeper.stopped(0);
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(r.last().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(r.last().dwServiceSpecificExitCode, 0u);
  // Neither stopping() nor stopped() asks for a stop again; the count stays at the one from the
  // control.
  EXPECT_EQ(r.stops, 1);
}

TEST(ServiceStatus, EachStopControlRequestsTheStopOnceAndOthersAreNotImplemented) {
  struct Case {
    const char* what;
    DWORD control;
    DWORD answer;
    int stops;
    DWORD state_after;
  };
  // All three ways of being told to end lead to the same stop. Interrogate is answered without a
  // change of state, and the controls not supported are refused and leave the service running.
  const std::vector<Case> cases = {
      {"stop", SERVICE_CONTROL_STOP, NO_ERROR, 1, SERVICE_STOP_PENDING},
      {"shutdown", SERVICE_CONTROL_SHUTDOWN, NO_ERROR, 1, SERVICE_STOP_PENDING},
      {"pre-shutdown", SERVICE_CONTROL_PRESHUTDOWN, NO_ERROR, 1, SERVICE_STOP_PENDING},
      {"interrogate", SERVICE_CONTROL_INTERROGATE, NO_ERROR, 0, SERVICE_RUNNING},
      {"pause", SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, 0, SERVICE_RUNNING},
      {"parameters", SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, 0, SERVICE_RUNNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.keeper.starting();
    r.keeper.running();
    // Interrogate must repeat the current status to the manager, so the count of reports has to
    // grow by one although the state stays the same.
    const std::size_t before = r.reports.size();
    EXPECT_EQ(r.send(c.control), c.answer);
    EXPECT_EQ(r.stops, c.stops);
    EXPECT_EQ(r.keeper.current().dwCurrentState, c.state_after);
    if (c.control == SERVICE_CONTROL_INTERROGATE) {
      EXPECT_EQ(r.reports.size(), before + 1);
    }
    // Asked again (shutdown after stop): no second request.
    r.send(c.control);
    EXPECT_EQ(r.stops, c.stops);
  }
}

// The start may still be finishing when the stop arrives. running() must then leave the pending
// stop in place, or the manager would see a running service that is on its way out.
TEST(ServiceStatus, AStopDuringTheStartIsNotOvertakenByTheStartsEnd) {
  Recorder r;
  r.keeper.starting();
  EXPECT_EQ(r.send(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(r.stops, 1);
  r.keeper.running();
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  r.keeper.stopped(0);
  // A stop that arrives after the end is accepted but changes nothing: the state stays stopped and
  // no second request is made.
  EXPECT_EQ(r.send(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(r.stops, 1);
}

TEST(ServiceStatus, AFailedEndIsAServiceSpecificErrorWithItsStatus) {
  Recorder r;
  r.keeper.starting();
  // Ends straight from the start, without running(), as a start that fails would. The status 3
  // goes into the service-specific field, and the general code says to look there.
  r.keeper.stopped(3);
  EXPECT_EQ(r.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(r.last().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(r.last().dwServiceSpecificExitCode, 3u);
}

}  // namespace
}  // namespace zivuzi::shell::win
