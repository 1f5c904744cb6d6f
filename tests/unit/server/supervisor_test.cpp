#include "zivuzi/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "shell/paths.hpp"
#include "zivuzi/server_state.hpp"

namespace zivuzi::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// One started server as the test sees it: alive until it ends, answering while alive unless
// told not to.
struct ServerSim {
  std::shared_ptr<shell::EventQueue> queue = std::make_shared<shell::EventQueue>(8, 1);
  bool alive = true;
  bool answers = true;
  int status = 200;  // what it answers with
  bool honours_stop = true;
  // Whether it listens on the port, as the platform layer tells it; nothing: it cannot tell.
  std::optional<bool> listening;
  int* in_flight = nullptr;

  // The guard lets one end through per server, however often it is stopped or killed afterwards,
  // so the queue's producer is done once and the end is counted once. The last words go in ahead
  // of the termination, so they are there to be quoted when the end is reported.
  void end(shell::Terminated how, std::string last_words = {}) {
    if (!alive) return;
    alive = false;
    if (!last_words.empty()) queue->push(shell::StderrLine{last_words + "\n"});
    queue->push(how);
    queue->producer_done();
    ++*in_flight;  // its end now travels through the log writer's thread
  }
};

class SimChild final : public shell::ChildProcess {
 public:
  explicit SimChild(std::shared_ptr<ServerSim> sim) : sim_(std::move(sim)) {}
  Result<void> terminate() override {
    sim_->end({std::nullopt, 9});
    return {};
  }
  void request_stop() override {
    if (sim_->honours_stop) sim_->end({0, std::nullopt});
  }
  bool wait_until_gone(milliseconds) override { return !sim_->alive; }
  std::int64_t pid() const override { return 4242; }
  std::optional<bool> listens_on(std::uint16_t) override {
    if (sim_->listening && !sim_->alive) return false;
    return sim_->listening;
  }

 private:
  std::shared_ptr<ServerSim> sim_;
};

class SimClient final : public shell::HttpClient {
 public:
  explicit SimClient(std::function<int()> answer) : answer_(std::move(answer)) {}
  Result<shell::HttpResponse> get(const std::string&, const shell::HttpHeaders&,
                                  const shell::HttpHeadHandler& on_head,
                                  const shell::HttpBodyHandler&) override {
    // Status 0 stands for nobody listening: it becomes an error and on_head is not called. Any
    // other number is an HTTP answer, a 404 as much as a 200.
    const int status = answer_();
    if (status == 0) return fail("Connection refused");
    shell::HttpResponse response;
    response.status = status;
    on_head(response);
    return response;
  }

 private:
  std::function<int()> answer_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zivuzi-supervisor-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override {
    // Closing the slot stops a server that is still alive at the end of a test, which lets its log
    // writer finish.
    slot_->close_and_stop();
    // The last server's log writer lets go of the log a moment after its end is written, and
    // Windows keeps a folder with an open file in it.
    std::error_code ignored;
    // With an error code, remove_all returns the largest value on failure and 0 when there was
    // nothing to remove, so just a failure is tried again, for about five seconds at most.
    for (int i = 0;
         i < 500 && std::filesystem::remove_all(root_, ignored) == static_cast<std::uintmax_t>(-1);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Runs the supervisor on this thread until `stop_when` holds at one of its waits.
  void run(std::function<bool()> stop_when) {
    SupervisorSettings s;
    s.launch.data_dir = root_;
    s.launch.executable = root_ / "zivuzi";
    s.launch.clock = [] { return std::chrono::system_clock::time_point{7s}; };
    s.launch.write_error = [this](std::string_view line) { errors_.emplace_back(line); };
    s.launch.identify = [](std::int64_t) -> Result<shell::ProcessIdentity> {
      return fail("not looked at");
    };
    s.launch.spawn = [this](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
      ++spawns_;
      if (spawn_error_) return fail(*spawn_error_);
      if (std::exchange(throw_at_spawn_, false)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      server_ = std::make_shared<ServerSim>();
      server_->in_flight = &in_flight_;
      if (on_spawn_) on_spawn_(*server_);
      return shell::SpawnedChild{std::make_unique<SimChild>(server_), server_->queue};
    };
    s.http_factory = [this](const shell::HttpClientOptions& o) {
      limits_.push_back(*o.total_timeout);
      return std::make_unique<SimClient>([this] {
        ++probes_;
        if (std::exchange(throw_at_probe_, false)) throw std::bad_alloc();
        if (end_lands_during_probe_ && server_ && !server_->alive) let_the_end_land();
        if (listener_) return listener_status_;
        const bool bound = !server_ || server_->listening.value_or(true);
        return server_ && server_->alive && server_->answers && bound ? server_->status : 0;
      });
    };
    s.now = [this] { return now_; };
    s.sleep = [this, stop_when](milliseconds d, std::stop_token token) {
      if (stop_when() || ++waits_ > 5000) stop_.request_stop();
      if (script_) script_(d);
      if (in_flight_ > 0) {
        // An end is on its way through the log writer's thread, and it cuts this wait short.
        for (int i = 0; i < 10000 && !token.stop_requested(); ++i) {
          std::this_thread::sleep_for(1ms);
        }
        return false;
      }
      if (token.stop_requested()) return false;
      now_ += d;
      waited_.push_back(d);
      return true;
    };
    s.report = [this](const ServerReport& r) {
      if (on_report_) on_report_(r);
      switch (r.kind) {
        case ServerReport::Kind::kStarting:
          reports_.push_back(r.asked ? "Starting (asked)" : "Starting");
          // A restart has taken the old server's end.
          if (r.asked) in_flight_ = 0;
          break;
        case ServerReport::Kind::kRunning:
          reports_.push_back("Running");
          break;
        case ServerReport::Kind::kStopped:
          reports_.push_back("Stopped: " + r.detail);
          in_flight_ = 0;
          break;
        case ServerReport::Kind::kStartFailed:
          reports_.push_back(format("Failed {}: {}{}{}", static_cast<int>(r.failure), r.detail,
                                    r.last_line.empty() ? "" : " / " + r.last_line,
                                    r.log_exists ? "" : " (no log)"));
          in_flight_ = 0;
          break;
      }
    };
    s.start_update_cycle = [this] { ++update_cycles_; };
    s.restarts = restarts_;
    auto supervisor = std::make_shared<Supervisor>(std::move(s), slot_);
    supervisor->run(stop_.get_token());
  }

  // A fresh start for the next case of a table: a new folder, slot and record of what happened.
  void next_case() {
    TearDown();
    SetUp();
    slot_ = std::make_shared<ChildSlot>();
    restarts_ = std::make_shared<RestartRequest>();
    stop_ = std::stop_source();
    now_ = {};
    in_flight_ = waits_ = spawns_ = probes_ = update_cycles_ = 0;
    listener_ = end_lands_during_probe_ = throw_at_spawn_ = throw_at_probe_ = false;
    server_.reset();
    on_spawn_ = nullptr;
    on_report_ = nullptr;
    script_ = nullptr;
    waited_.clear();
    limits_.clear();
    reports_.clear();
    errors_.clear();
  }

  // The supervision's lines, after the date line that begins the log.
  std::vector<std::string> log_lines() {
    std::ifstream in(root_ / "zivuzi.log");
    std::vector<std::string> lines;
    std::string first;
    if (std::getline(in, first)) {
      EXPECT_THAT(first, EndsWith(" [zivuzi-shell] 1970-01-01 (UTC)"));
    }
    for (std::string line; std::getline(in, line);) {
      if (line.find("[zivuzi-shell]") != std::string::npos) lines.push_back(line.substr(9));
    }
    return lines;
  }

  // Waits, bounded, until the log holds the last server's end; its report to us follows at once.
  void let_the_end_land() {
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(root_ / "zivuzi.log");
      std::stringstream text;
      text << in.rdbuf();
      std::size_t ends = 0;
      for (auto at = text.str().find("[terminated]"); at != std::string::npos;
           at = text.str().find("[terminated]", at + 1)) {
        ++ends;
      }
      // Each server writes one "[terminated]" when it ends, so with the earlier ones gone, as many
      // of them as spawns means that the newest end is logged too.
      if (ends >= static_cast<std::size_t>(spawns_)) break;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
  }

  // Asks for a restart from another thread, as the tray's menu and a control channel do.
  void ask_restart_elsewhere() {
    std::thread([restarts = restarts_] { restarts->request(); }).join();
  }

  int count(const std::string& report) {
    return static_cast<int>(std::count(reports_.begin(), reports_.end(), report));
  }

  std::filesystem::path root_;
  std::shared_ptr<ChildSlot> slot_ = std::make_shared<ChildSlot>();
  std::shared_ptr<RestartRequest> restarts_ = std::make_shared<RestartRequest>();
  std::stop_source stop_;
  SteadyTime now_{};
  int in_flight_ = 0;
  int waits_ = 0;
  int spawns_ = 0;
  int probes_ = 0;
  int update_cycles_ = 0;
  bool listener_ = false;
  int listener_status_ = 200;  // what the other program on the port answers
  bool end_lands_during_probe_ = false;
  bool throw_at_spawn_ = false;
  bool throw_at_probe_ = false;
  std::optional<std::string> spawn_error_;
  std::shared_ptr<ServerSim> server_;
  std::function<void(ServerSim&)> on_spawn_;
  std::function<void(milliseconds)> script_;
  std::function<void(const ServerReport&)> on_report_;
  std::vector<milliseconds> waited_;
  std::vector<milliseconds> limits_;
  std::vector<std::string> reports_;
  std::vector<std::string> errors_;  // standard error
};

TEST_F(SupervisorTest, AKilledServerIsStartedAgainAtOnceAndRunsAgain) {
  bool killed = false;
  // The flag is needed because the second server reaches a liveness wait as well, and the script
  // runs there even though the stop has been asked for.
  script_ = [&](milliseconds d) {
    if (d == kLivenessPeriod && !killed) {
      killed = true;
      server_->end({std::nullopt, 9});
    }
  };
  run([&] { return count("Running") == 2; });
  EXPECT_THAT(reports_,
              ElementsAre("Starting", "Running", "Stopped: signal 9", "Starting", "Running"));
  EXPECT_EQ(spawns_, 2);
  EXPECT_EQ(update_cycles_, 1) << "the cycle starts once, with the first answer";
  EXPECT_THAT(log_lines(), ElementsAre("[zivuzi-shell] The server ended (code=None "
                                       "signal=Some(9)); starting it again at once",
                                       "[zivuzi-shell] Starting the server again"));
  // The first probe of a start goes out at once, and the first start again too: nothing was
  // waited out before either Running.
  EXPECT_TRUE(waited_.empty());
  EXPECT_EQ(limits_.front(), kProbeTimeLimit);
}

TEST_F(SupervisorTest, AServerThatEndsAtOnceIsStartedAtGrowingIntervals) {
  on_spawn_ = [](ServerSim& sim) { sim.end({3, std::nullopt}, "hublet: bad configuration"); };
  // The end arrives while the first probe is out, so no wait of the start sees it come: the
  // wait before the next start must still be waited out.
  end_lands_during_probe_ = true;
  // Eight starts have seven gaps. The first restart comes at once, and the other six wait 1, 2, 4,
  // 8, 16 and 32 seconds.
  run([&] { return spawns_ == 8; });
  // The only waits that ran out are those between the starts.
  EXPECT_THAT(waited_, ElementsAre(1s, 2s, 4s, 8s, 16s, 32s));
  EXPECT_EQ(reports_[1], "Failed 1: exit code 3 / hublet: bad configuration")
      << "at once, with the server's own last words";
  EXPECT_EQ(count("Running"), 0);
  EXPECT_EQ(update_cycles_, 1) << "a release whose server cannot start can still be replaced";
  EXPECT_EQ(probes_, 2 * 8) << "the look at the port before each start, and the first attempt";
  EXPECT_THAT(log_lines()[0], HasSubstr("The server ended before it answered (code=Some(3) "
                                        "signal=None); starting it again at once"));
}

TEST_F(SupervisorTest, AHungServerIsForcedAfterThreeMissedChecksAndStartedAgain) {
  // The first server falls silent but stays alive, so its end has to come from the supervisor. The
  // second one answers, which lets the run finish.
  script_ = [&](milliseconds d) {
    if (d == kLivenessPeriod && spawns_ == 1) server_->answers = false;
  };
  run([&] { return count("Running") == 2; });
  // The report gives the hang as the reason, while the log also has the signal that carried out
  // the end.
  EXPECT_THAT(reports_, ElementsAre("Starting", "Running", "Stopped: it stopped answering",
                                    "Starting", "Running"));
  EXPECT_THAT(waited_, ElementsAre(kLivenessPeriod, kLivenessPeriod, kLivenessPeriod));
  EXPECT_THAT(log_lines(),
              ElementsAre("[zivuzi-shell] The server did not answer 3 checks in a row; ending it",
                          "[zivuzi-shell] The server ended (code=None signal=Some(9)); starting "
                          "it again at once",
                          "[zivuzi-shell] Starting the server again"));
  // Entry 0 is the look at the port, entry 1 the first probe of the start, and entry 2 the first
  // liveness check.
  EXPECT_EQ(limits_[2], kLivenessTimeLimit);
}

TEST_F(SupervisorTest, AnotherListenerNeverMakesItRunningAndOursStartsOnceItIsGone) {
  listener_ = true;
  // While the other program has the port, ours ends as soon as it is spawned. The probes still get
  // a 200 from that program, and this must not pass for our server running.
  on_spawn_ = [this](ServerSim& sim) {
    if (listener_) sim.end({1, std::nullopt}, "cannot listen on 127.0.0.1:9876: in use");
  };
  script_ = [&](milliseconds) {
    if (spawns_ == 3) listener_ = false;
  };
  run([&] { return count("Running") == 1; });
  // The listener goes away during the third start's wait. Ours ended for want of the port, and
  // is told so, with its own words.
  const std::string failed = "Failed 4: exit code 1 / cannot listen on 127.0.0.1:9876: in use";
  EXPECT_THAT(reports_, ElementsAre("Starting", failed, "Starting", failed, "Starting", failed,
                                    "Starting", "Running"));
  EXPECT_EQ(update_cycles_, 1);
}

TEST_F(SupervisorTest, OursStartsSoonAfterTheOtherProgramLeavesThePortWithoutTheWholeBackoff) {
  // Every start fails for want of the port; after the fourth the back-off says 4 s, and the
  // other program is closed at once: the next start follows at the next look at the port.
  listener_ = true;
  on_spawn_ = [this](ServerSim& sim) {
    if (listener_) sim.end({1, std::nullopt}, "cannot listen on 127.0.0.1:9876: in use");
  };
  script_ = [&](milliseconds d) {
    if (spawns_ == 4 && d >= kPortFreeLook) listener_ = false;
  };
  run([&] { return count("Running") == 1 || spawns_ > 6; });
  EXPECT_EQ(spawns_, 5);
  EXPECT_EQ(reports_.back(), "Running");
  // The delays of 1 s and 2 s, each looked through once a second, then one look of the 4 s.
  EXPECT_THAT(waited_, ElementsAre(kPortFreeLook, kPortFreeLook, kPortFreeLook, kPortFreeLook));
  // The back-off itself is as it was: the fourth failure still counted.
  const std::vector<std::string> lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("starting it again in 4 s") != std::string::npos;
  }));
}

TEST_F(SupervisorTest, AListenerThatAnswersWithAnyStatusHoldsThePort) {
  // Whatever else serves HTTP on the port (a 404 for our status address) is not ours either.
  listener_ = true;
  listener_status_ = 404;
  on_spawn_ = [](ServerSim& sim) { sim.end({1, std::nullopt}, "cannot listen: in use"); };
  run([&] { return spawns_ == 2; });
  EXPECT_EQ(reports_.at(1), "Failed 4: exit code 1 / cannot listen: in use");
  EXPECT_EQ(count("Running"), 0);
  EXPECT_THAT(log_lines()[0], HasSubstr("Another program answers on port 9876"));
}

TEST_F(SupervisorTest, AServerThatNeverAnswersIsEndedAfterTheAttemptsAndStartedAgain) {
  on_spawn_ = [](ServerSim& sim) { sim.answers = false; };
  run([&] { return spawns_ == 2; });
  EXPECT_THAT(reports_, ElementsAre("Starting", "Failed 2: ", "Starting"));
  // Nobody at the port: tried again soon, then later each time, then once a second, until the
  // attempts' time is up.
  ASSERT_GT(waited_.size(), 6u);
  EXPECT_THAT(std::vector<milliseconds>(waited_.begin(), waited_.begin() + 7),
              ElementsAre(20ms, 40ms, 80ms, 160ms, 320ms, 640ms, kProbePause));
  EXPECT_TRUE(std::all_of(waited_.begin() + 6, waited_.end(),
                          [](milliseconds d) { return d == kProbePause; }));
  const milliseconds total = std::accumulate(waited_.begin(), waited_.end(), milliseconds{0});
  EXPECT_LT(total, kProbeAttempts * kProbePause);
  EXPECT_GE(total + kProbePause, kProbeAttempts * kProbePause) << "the whole time was given";
  // A look before the start, one probe per wait and a last one, then the next start's look and
  // first attempt.
  EXPECT_EQ(probes_, 1 + static_cast<int>(waited_.size()) + 1 + 2);
  EXPECT_EQ(update_cycles_, 1);
  EXPECT_THAT(log_lines()[0], HasSubstr("did not answer within 30 s; ending it"));
}

TEST_F(SupervisorTest, AServerReadsRunningAtItsFirstAnswerWithoutWaitingASecond) {
  // It listens only after a few probes have found nobody there.
  on_spawn_ = [](ServerSim& sim) { sim.listening = false; };
  script_ = [&](milliseconds) {
    if (waited_.size() == 2) server_->listening = true;
  };
  run([&] { return count("Running") == 1; });
  EXPECT_THAT(reports_, ElementsAre("Starting", "Running"));
  EXPECT_THAT(waited_, ElementsAre(20ms, 40ms, 80ms));
}

TEST_F(SupervisorTest, OursReadsRunningOnceTheOtherProgramHasLeftThePort) {
  // Another program answers on the port when ours starts, and ours waits for the port (as a real
  // server may) instead of ending. The other one then leaves: either ours is seen listening, or,
  // where the platform cannot tell, a probe finds nobody before ours listens.
  struct Case {
    const char* what;
    std::optional<bool> platform_tells;
  };
  for (const Case& c : {Case{"ours seen listening", true}, Case{"nobody there", std::nullopt}}) {
    SCOPED_TRACE(c.what);
    next_case();
    listener_ = true;
    on_spawn_ = [&](ServerSim& sim) {
      sim.listening = c.platform_tells ? std::optional(false) : std::nullopt;
      if (!c.platform_tells) sim.answers = false;
    };
    script_ = [&](milliseconds) {
      if (waited_.size() == 3) {
        listener_ = false;
        // Ours binds at once where the platform tells; else it answers a moment later.
        if (c.platform_tells) server_->listening = true;
      }
      if (waited_.size() == 4 && !c.platform_tells) server_->answers = true;
    };
    run([&] { return count("Running") == 1 || waited_.size() > 40; });
    EXPECT_THAT(reports_, ElementsAre("Starting", "Running"));
    EXPECT_EQ(spawns_, 1);
    EXPECT_THAT(log_lines(),
                ElementsAre(HasSubstr("Another program answers on port 9876"),
                            HasSubstr("The other program has left port 9876; answers there are "
                                      "our server's")));
  }
}

TEST_F(SupervisorTest, AFailureOnItsThreadIsToldAndSupervisionGoesOn) {
  struct Case {
    const char* what;
    bool at_spawn;  // else during a check of the running server
    std::vector<std::string> reports;
    std::string log;
  };
  const std::string spawn_error =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  for (const Case& c : {
           Case{
               "a thread that cannot start",
               true,
               {"Starting", "Failed 0: " + spawn_error, "Starting", "Running"},
               "Keeping the server running failed: " + spawn_error + "; starting it again at once"},
           Case{"no memory for a check",
                false,
                {"Starting", "Running", "Stopped: its supervision failed: std::bad_alloc",
                 "Starting", "Running"},
                "Keeping the server running failed: std::bad_alloc; starting it again at once"},
       }) {
    SCOPED_TRACE(c.what);
    next_case();
    throw_at_spawn_ = c.at_spawn;
    script_ = [&](milliseconds d) {
      if (!c.at_spawn && d == kLivenessPeriod && spawns_ == 1) throw_at_probe_ = true;
    };
    std::shared_ptr<ServerSim> first;
    on_spawn_ = [&](ServerSim&) {
      if (!first) first = server_;
    };
    run([&] { return count("Running") == (c.at_spawn ? 1 : 2); });
    EXPECT_EQ(reports_, c.reports);
    EXPECT_THAT(log_lines(), ::testing::Contains(HasSubstr(c.log)));
    // Never a server left unwatched: the one that ran when it failed was ended.
    if (!c.at_spawn) {
      ASSERT_TRUE(first);
      EXPECT_FALSE(first->alive);
    }
  }
}

TEST_F(SupervisorTest, AFailureWhileTellingOfAFailureIsSaidAndSupervisionStillGoesOn) {
  // The first start's report fails, and so does the report of that failure: memory that is
  // short for a while.
  int failing_reports = 2;
  on_report_ = [&](const ServerReport&) {
    if (failing_reports > 0) {
      --failing_reports;
      throw std::bad_alloc();
    }
  };
  run([&] { return count("Running") == 1; });
  EXPECT_THAT(errors_, ElementsAre("[zivuzi-shell] Keeping the server running failed: "
                                   "std::bad_alloc; starting it again in 300 s\n"));
  EXPECT_THAT(waited_, ::testing::Contains(kRestartDelayCap));
  EXPECT_THAT(reports_, ElementsAre("Starting", "Running"));
  EXPECT_EQ(spawns_, 1);
}

// What the tray shows of a server that answers only with errors, over a minute of the
// supervisor's own clock after the first failure: the failure at every look, although the server
// is started again meanwhile. "Starting..." is shown once, for the first start.
TEST_F(SupervisorTest, AServerThatAnswersOnlyWithErrorsReadsFailedThroughTheRetries) {
  on_spawn_ = [](ServerSim& sim) { sim.status = 500; };
  std::vector<ServerStatus> shown;
  ServerState state({[&](ServerStatus s) { shown.push_back(s); }, [](std::string, std::string) {}},
                    "zivuzi.log", "http://localhost:9876/api/auth/status");
  on_report_ = [&](const ServerReport& r) { state.handle(r); };
  std::optional<SteadyTime> failed_at;
  int spawns_at_failure = 0;
  int looks = 0;
  script_ = [&](milliseconds) {
    if (shown.empty()) return;
    if (!failed_at) {
      if (shown.back() != ServerStatus::kFailedToStart) return;
      failed_at = now_;
      spawns_at_failure = spawns_;
      return;
    }
    if (now_ - *failed_at > 60s) return;
    ++looks;
    EXPECT_EQ(shown.back(), ServerStatus::kFailedToStart)
        << std::chrono::duration_cast<milliseconds>(now_ - *failed_at).count()
        << " ms after the first failure";
  };
  run([&] { return failed_at && now_ - *failed_at > 60s; });
  ASSERT_TRUE(failed_at.has_value());
  EXPECT_GE(looks, 50) << "a look at every wait of the minute: the probes' pauses and more";
  EXPECT_GE(spawns_ - spawns_at_failure, 2) << "the server is started again meanwhile";
  EXPECT_GE(count("Failed 3: 500"), 2) << "and fails again, with the status it answered";
  EXPECT_EQ(std::count(shown.begin(), shown.end(), ServerStatus::kStarting), 1);
  EXPECT_EQ(shown.front(), ServerStatus::kStarting);
  EXPECT_EQ(count("Running"), 0);
}

TEST_F(SupervisorTest, AStartThatFailsIsRetriedWithTheReason) {
  spawn_error_ = "No such file or directory";
  run([&] { return spawns_ == 3; });
  // The path comes from locate_sidecar, so it carries the extension of the platform that runs the
  // test.
  const std::string failed =
      "Failed 0: " + shell::path_to_text(shell::locate_sidecar(root_, "hublet")) +
      ": No such file or directory";
  EXPECT_THAT(reports_, ElementsAre("Starting", failed, "Starting", failed, "Starting", failed));
  EXPECT_EQ(update_cycles_, 1);
  EXPECT_THAT(log_lines()[0], HasSubstr(": No such file or directory; starting it again at once"));
}

TEST_F(SupervisorTest, ADataFolderThatCannotBeMadeIsToldOnceAndNoLogIsPointedAt) {
  // A plain file at the folder's path makes creating the folder fail at each start.
  std::filesystem::create_directories(root_.parent_path());
  std::ofstream(root_) << "a file where the data folder should be";
  on_spawn_ = [](ServerSim& sim) { sim.end({1, std::nullopt}); };
  run([&] { return spawns_ == 3; });
  std::filesystem::remove(root_);
  EXPECT_EQ(std::count_if(errors_.begin(), errors_.end(),
                          [](const std::string& line) {
                            return line.starts_with("[zivuzi-shell] The data folder ") &&
                                   line.ends_with("): nothing is logged\n");
                          }),
            1);
  // The run is stopped at a wait of the third start, whose own end may or may not be reported by
  // then, so two reports are certain and a third is possible.
  EXPECT_GE(count("Failed 1: exit code 1 (no log)"), 2);
}

TEST_F(SupervisorTest, ARestartStopsTheRunningServerInOrderAndStartsANewOneAtOnce) {
  struct Case {
    const char* what;
    bool honours_stop;
    std::vector<milliseconds> waited;  // the waits that ran out
    std::string first_end;             // how the first server ended
  };
  for (const Case& c :
       {Case{"it stops when asked", true, {}, "code=Some(0) signal=None"},
        Case{"it ignores the request", false, {kStopGrace}, "code=None signal=Some(9)"}}) {
    SCOPED_TRACE(c.what);
    next_case();
    std::shared_ptr<ServerSim> first;
    on_spawn_ = [&](ServerSim& sim) {
      sim.honours_stop = c.honours_stop;
      if (!first) first = server_;
    };
    bool asked = false;
    script_ = [&](milliseconds d) {
      if (d == kLivenessPeriod && !std::exchange(asked, true)) ask_restart_elsewhere();
    };
    run([&] { return count("Running") == 2; });
    // No end is told of, and the new server's "Starting..." is shown.
    EXPECT_THAT(reports_, ElementsAre("Starting", "Running", "Starting (asked)", "Running"));
    EXPECT_EQ(spawns_, 2);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->alive);
    EXPECT_EQ(waited_, c.waited) << "the new one starts at once, without a back-off delay";
    const std::vector<std::string> lines = log_lines();
    EXPECT_THAT(lines, ElementsAre("[zivuzi-shell] Restarting the server, as the user asked",
                                   "[zivuzi-shell] Starting the server again"));
    std::ifstream in(root_ / "zivuzi.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("[terminated] " + c.first_end));
    EXPECT_EQ(update_cycles_, 1);
  }
}

TEST_F(SupervisorTest, ARestartWhileItStartsEndsThatStartWithoutAFailure) {
  on_spawn_ = [&](ServerSim& sim) { sim.answers = spawns_ > 1; };
  bool asked = false;
  script_ = [&](milliseconds) {
    if (waited_.size() == 3 && !std::exchange(asked, true)) ask_restart_elsewhere();
  };
  run([&] { return count("Running") == 1; });
  EXPECT_THAT(reports_, ElementsAre("Starting", "Starting (asked)", "Running"));
  EXPECT_EQ(spawns_, 2);
  EXPECT_THAT(waited_, ElementsAre(20ms, 40ms, 80ms));
}

TEST_F(SupervisorTest, ARestartCutsTheWaitBetweenFailedStartsAndKeepsTheBackoffAsItWas) {
  // Every server ends at once. Four starts have waited 0, 1 and 2 s; during the wait of 4 s the
  // user asks, and the fifth start follows at once. Its end is the fifth in a row: 8 s, neither
  // one more step (16 s) nor afresh (at once).
  on_spawn_ = [](ServerSim& sim) { sim.end({3, std::nullopt}, "hublet: bad configuration"); };
  end_lands_during_probe_ = true;
  script_ = [&](milliseconds d) {
    if (d == 4s && spawns_ == 4) ask_restart_elsewhere();
  };
  run([&] { return spawns_ == 6; });
  EXPECT_THAT(waited_, ElementsAre(1s, 2s, 8s));
  ASSERT_EQ(reports_.size(), 12u);
  EXPECT_EQ(reports_[8], "Starting (asked)");
  EXPECT_EQ(count("Starting (asked)"), 1);
  const std::vector<std::string> lines = log_lines();
  const auto asked = std::find(lines.begin(), lines.end(),
                               "[zivuzi-shell] Restarting the server, as the user asked");
  ASSERT_NE(asked, lines.end());
  EXPECT_THAT(*(asked - 1), HasSubstr("starting it again in 4 s"));
  EXPECT_THAT(*(asked + 2), HasSubstr("starting it again in 8 s"));
}

TEST_F(SupervisorTest, AClosedSlotEndsItWithoutAnotherStartOrReport) {
  // Closing the slot asks the server to stop, and it ends with exit code 0. The supervisor must
  // take the closed slot as its own end, so no Stopped report follows.
  script_ = [&](milliseconds d) {
    if (d == kLivenessPeriod) slot_->close_and_stop();
  };
  // This condition never holds, so the run is meant to end through the slot and not through stop_.
  run([] { return false; });
  EXPECT_THAT(reports_, ElementsAre("Starting", "Running"));
  EXPECT_EQ(spawns_, 1);
  EXPECT_FALSE(server_->alive) << "the stop asked, and the server went";
}

}  // namespace
}  // namespace zivuzi::server
