// The development server as a real process: the contract the tray program relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Runs the built server as a child process and judges it from outside, by its HTTP answers, its
// config file, its captured output and its exit status. A test passes settings to start(), in most
// cases waits until the server answers, and then has it end by a signal, by the end of its input
// or by its own refusal to run. pid_ and input_ carry the child from step to step: whoever reaps
// it sets pid_ back to -1, so TearDown kills only a child that is still unreaped. The output files
// in dir_ are read once the child has ended.
extern char** environ;

namespace {

namespace fs = std::filesystem;
const fs::path kHublet = fs::path(ZIVUZI_BUILD_DIR) / "hublet";

// A port that was free a moment ago (the kernel's choice for port 0).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // After bind the local struct still holds port 0; getsockname fills in the chosen one, in
  // network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened gives an empty string, so a search in it fails the expectation
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Hublet : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; removing the directory first clears what
    // an earlier run with the same id left.
    dir_ = fs::temp_directory_path() /
           ("hublet-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // SIGKILL cannot be caught, so the wait after it ends, and the child is gone before its
  // directory is removed.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    fs::remove_all(dir_);
  }

  // Starts the server with our environment plus `vars`, output captured to files.
  void start(const std::vector<std::string>& vars) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), vars.begin(), vars.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change between here and the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Standard input is a pipe we hold, as the tray program does; closing it asks for a stop.
    int input[2];
    // Close-on-exec keeps the write end out of the child. With a copy of it the child would hold
    // its own input open and never see the end.
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    // A test may call start() repeatedly, so the pipe of the previous child is closed here.
    if (input_ >= 0) close(input_);
    input_ = input[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = kHublet.string();
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy as descriptor 0.
    close(input[0]);
  }

  // Waits for the end, at most about ten seconds; returns the exit status or 128 + the signal.
  int wait_for_end() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Waits (bounded) until the status address answers; returns its status or -1.
  int wait_for_status(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    for (int i = 0; i < 200; ++i) {
      if (auto res = client.Get("/api/auth/status")) return res->status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Sends SIGTERM and returns the exit status, waiting at most about ten seconds.
  int stop() {
    kill(pid_, SIGTERM);
    return wait_for_end();
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int input_ = -1;  // our end of the server's standard input
};

TEST_F(Hublet, AnswersStatusServesPageWritesConfigAndStopsOnSigterm) {
  int port = free_port();
  // SetUp does not create "data", so finding the config there also shows that the server makes
  // missing parent directories.
  fs::path config = dir_ / "data" / "config.json";
  start({"MODE=web", "PORT=" + std::to_string(port), "CONFIG_PATH=" + config.string(),
         "ZIVUZI_SHELL=true"});
  ASSERT_EQ(wait_for_status(port), 200);

  httplib::Client client("localhost", port);
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_NE(root->body.find("Kestrova Zivuzi"), std::string::npos);
  EXPECT_NE(root->body.find(std::to_string(port)), std::string::npos);
  EXPECT_NE(root->body.find("started by the tray program"), std::string::npos);
  // No credentials and no cookies are needed for the status address.
  auto status = client.Get("/api/auth/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  EXPECT_NE(read_file(config).find("\"port\": " + std::to_string(port)), std::string::npos);
  EXPECT_EQ(stop(), 0);
  // Read after stop(), when whatever the server held in its output buffers has been written at
  // exit.
  EXPECT_NE(read_file(dir_ / "out").find("started by the tray program"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "out").find("hublet: stopped"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "err").find("listening on http://localhost:" + std::to_string(port)),
            std::string::npos);
}

TEST_F(Hublet, KeepsAnExistingConfigAndRunsStandaloneWithoutTheMarker) {
  int port = free_port();
  fs::path config = dir_ / "config.json";
  { std::ofstream(config) << "{\"mine\": true}\n"; }
  start({"MODE=web", "PORT=" + std::to_string(port), "CONFIG_PATH=" + config.string(),
         "ZIVUZI_SHELL="});
  ASSERT_EQ(wait_for_status(port), 200);
  EXPECT_EQ(read_file(config), "{\"mine\": true}\n");
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(read_file(dir_ / "out").find("standalone"), std::string::npos);
}

TEST_F(Hublet, UnderTheTrayProgramTheEndOfItsInputStopsIt) {
  int port = free_port();
  start({"MODE=web", "PORT=" + std::to_string(port),
         "CONFIG_PATH=" + (dir_ / "config.json").string(), "ZIVUZI_SHELL=true"});
  ASSERT_EQ(wait_for_status(port), 200);
  // This is the one write end, so closing it gives the server end of file. The exchange leaves -1
  // behind, so TearDown does not close the same number twice.
  close(std::exchange(input_, -1));
  EXPECT_EQ(wait_for_end(), 0);
  EXPECT_NE(read_file(dir_ / "out").find("standard input ended, stopping"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "out").find("hublet: stopped"), std::string::npos);
}

TEST_F(Hublet, SharesItsPortWithNoOtherListenerAndSaysWhy) {
  // Another listener that allows sharing as far as it can: ours must still be refused.
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  const int yes = 1;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(other, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  start({"MODE=web", "PORT=" + std::to_string(port),
         "CONFIG_PATH=" + (dir_ / "config.json").string(), "ZIVUZI_SHELL=true"});
  // Failure to listen exits with 1, unlike the 2 for bad settings below. The other socket stays
  // open until the child has ended, so the port is taken throughout.
  EXPECT_EQ(wait_for_end(), 1);
  EXPECT_NE(read_file(dir_ / "err")
                .find("hublet: cannot listen on 127.0.0.1:" + std::to_string(port) +
                      ": Address already in use"),
            std::string::npos)
      << read_file(dir_ / "err");
  close(other);
}

TEST_F(Hublet, RejectsBadModeAndPort) {
  // The cases are an unknown mode with a valid port, a port above 65535, and digits followed by
  // letters.
  for (auto vars : {std::vector<std::string>{"MODE=desktop", "PORT=1234"},
                    std::vector<std::string>{"MODE=web", "PORT=99999"},
                    std::vector<std::string>{"MODE=web", "PORT=12ab"}}) {
    vars.push_back("CONFIG_PATH=" + (dir_ / "c.json").string());
    start(vars);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << vars[0] << " " << vars[1];
    // No config file may appear: the settings have to be refused before anything is written.
    EXPECT_FALSE(fs::exists(dir_ / "c.json"));
  }
}

}  // namespace
