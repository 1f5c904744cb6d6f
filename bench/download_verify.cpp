// Benchmark: download and signature check of a large signed package over loopback HTTPS.
//
// Our path (update::download_verified_package: the download into one buffer with the BLAKE2b-512
// digest computed while the body arrives, then the minisign verification in memory) runs in a
// child process so its peak resident memory can be read on its own; it is compared in the same
// run with `curl -o FILE` followed by `minisign -V` on that file, served by the same local HTTPS
// server. For reference it also runs the download followed by a verification that hashes the
// whole buffer afterwards. Prints times, the time ratios and the peak memory against the package
// size. It never fails on a figure.
//
//   download_verify [size in MiB, default 256] [rounds, default 3]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/http_client.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/minisign_tool.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  long peak_kib = 0;  // the largest resident set of any process of the run
  int status = -1;
  double cpu_seconds = 0;  // user + system time of the process
};

// Runs `argv` and waits for it, timing it and reading its peak resident memory.
Run run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The child side: our download and verification, nothing written. `whole_pass` takes the
// download and then hashes the whole buffer, as the verification alone would.
int ours(bool whole_pass, const std::string& url, const std::string& ca_file,
         const std::string& pub_file, const std::string& sig_file) {
  zivuzi::update::UpdateDescription update;
  // The release the package is signed as (the key's default trusted comment).
  update.version = "1.5.0";
  update.current_version = "1.4.0";
  update.download_url = url;
  update.http_options.user_agent = "zivuzi-bench/1";
  update.http_options.extra_ca_file = ca_file;
  update.pubkey = zivuzi::test::base64_of(zivuzi::test::read_whole_file(pub_file));
  update.signature = zivuzi::test::base64_of(zivuzi::test::read_whole_file(sig_file));
  zivuzi::update::InstallEnvironment env;
  env.make_client = zivuzi::shell::make_http_client;

  const auto start = Clock::now();
  auto downloaded = Clock::now();
  zivuzi::Result<std::vector<std::uint8_t>> package;
  if (whole_pass) {
    package = zivuzi::update::download_package(env.make_client, update.http_options, url, {}, {});
    downloaded = Clock::now();
    if (package) {
      if (auto v = zivuzi::update::verify_package(update.pubkey, update.signature, *package); !v) {
        package = std::unexpected(v.error());
      }
    }
  } else {
    package = zivuzi::update::download_verified_package(
        update, {}, [&] { downloaded = Clock::now(); }, env);
  }
  if (!package) {
    std::fprintf(stderr, "download or verification failed: %s\n", package.error().message.c_str());
    return 1;
  }
  std::printf("  %s: download %.3f s, then %.3f s to the verified package\n",
              whole_pass ? "whole-buffer pass" : "ours",
              std::chrono::duration<double>(downloaded - start).count(),
              std::chrono::duration<double>(Clock::now() - downloaded).count());
  return 0;
}

void write_package(const std::filesystem::path& path, std::size_t size) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  for (std::size_t written = 0; written < size; written += block.size() * 8) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(block.data());
    bytes[0] = written == 0 ? 'M' : bytes[0];
    bytes[1] = written == 0 ? 'Z' : bytes[1];
    std::fwrite(block.data(), 1, std::min(block.size() * 8, size - written), file);
  }
  std::fclose(file);
}

double best(const std::vector<Run>& runs) {
  double b = runs.front().seconds;
  for (const auto& r : runs) b = std::min(b, r.seconds);
  return b;
}
long peak(const std::vector<Run>& runs) {
  long p = 0;
  for (const auto& r : runs) p = std::max(p, r.peak_kib);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && (std::string(argv[1]) == "--ours" || std::string(argv[1]) == "--whole"))
    return ours(std::string(argv[1]) == "--whole", argv[2], argv[3], argv[4], argv[5]);

  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t size = mib << 20;

  zivuzi::test::TempDir work;
  const auto package = work.path() / "package.exe";
  const auto fetched = work.path() / "fetched.exe";
  std::printf("preparing a %zu MiB package and its signature...\n", mib);
  write_package(package, size);
  const zivuzi::test::MinisignKey key(work.path(), "bench");
  const auto signature = key.sign(package);
  // curl's copy must verify with the same signature file.
  std::filesystem::copy_file(signature, fetched.string() + ".sig");

  const int fd = ::open(package.c_str(), O_RDONLY);
  zivuzi::test::LocalServer server;
  server.routes().Get("/package.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               thread_local std::vector<char> buffer(1 << 20);
                               const auto n =
                                   ::pread(fd, buffer.data(), std::min(length, buffer.size()),
                                           static_cast<off_t>(offset));
                               if (n <= 0) return false;
                               return sink.write(buffer.data(), static_cast<std::size_t>(n));
                             });
  });
  server.start();
  const std::string url = server.url("/package.exe");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  std::vector<Run> our_runs, whole_runs, curl_runs, minisign_runs, pair_runs;
  const std::vector<std::string> child_args = {url, server.ca_file(),
                                               key.public_key_file().string(), signature.string()};
  const auto run_ours = [&](const char* mode) {
    std::vector<std::string> command = {self, mode};
    command.insert(command.end(), child_args.begin(), child_args.end());
    return run_process(command);
  };
  const auto run_pair = [&] {
    std::filesystem::remove(fetched);
    const auto curl = run_process(
        {"curl", "-s", "-S", "-f", "--cacert", server.ca_file(), "-o", fetched.string(), url});
    const auto check = run_process({"minisign", "-V", "-q", "-p", key.public_key_file().string(),
                                    "-m", fetched.string(), "-x", fetched.string() + ".sig"});
    curl_runs.push_back(curl);
    minisign_runs.push_back(check);
    pair_runs.push_back({curl.seconds + check.seconds, std::max(curl.peak_kib, check.peak_kib),
                         curl.status != 0 ? curl.status : check.status});
  };
  // The side that runs first in a round tends to pay for memory the system has not handed out
  // for a while (on a virtual machine, the host's first touch of it), so the order rotates.
  const std::vector<std::function<void()>> sides = {
      [&] { our_runs.push_back(run_ours("--ours")); },
      [&] { whole_runs.push_back(run_ours("--whole")); }, run_pair};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + round) % sides.size()]();
    std::printf(
        "  round %d: ours %.3f s (cpu %.3f s), whole-buffer pass %.3f s (cpu %.3f s), "
        "curl %.3f s (cpu %.3f s), minisign %.3f s\n",
        round, our_runs.back().seconds, our_runs.back().cpu_seconds, whole_runs.back().seconds,
        whole_runs.back().cpu_seconds, curl_runs.back().seconds, curl_runs.back().cpu_seconds,
        minisign_runs.back().seconds);
    for (const auto* r : {&our_runs.back(), &whole_runs.back(), &pair_runs.back()}) {
      if (r->status != 0) std::printf("round %d: a run failed with status %d\n", round, r->status);
    }
  }
  ::close(fd);

  const double ours_s = best(our_runs);
  const double whole_s = best(whole_runs);
  const double curl_s = best(curl_runs);
  const double pair_s = best(pair_runs);
  const double package_mib = static_cast<double>(size) / (1 << 20);
  const double our_peak_mib = static_cast<double>(peak(our_runs)) / 1024;
  std::printf("package                      %8.1f MiB, %d rounds, best time of each\n", package_mib,
              rounds);
  std::printf("ours: download + verify      %8.3f s  %7.1f MiB/s  peak RSS %7.1f MiB\n", ours_s,
              package_mib / ours_s, our_peak_mib);
  std::printf("  whole-buffer pass instead  %8.3f s\n", whole_s);
  std::printf("curl -o                      %8.3f s  peak RSS %7.1f MiB\n", curl_s,
              static_cast<double>(peak(curl_runs)) / 1024);
  std::printf("minisign -V                  %8.3f s  peak RSS %7.1f MiB\n", best(minisign_runs),
              static_cast<double>(peak(minisign_runs)) / 1024);
  std::printf("curl + minisign              %8.3f s\n", pair_s);
  std::printf("time ratio ours / pair       %8.3f   (goal: at most 0.6)\n", ours_s / pair_s);
  std::printf("time ratio ours / curl       %8.3f   (goal: at most 1.1)\n", ours_s / curl_s);
  std::printf("peak RSS - package           %8.1f MiB (goal: at most 32 MiB)\n",
              our_peak_mib - package_mib);
  std::printf("peak RSS / package           %8.3f\n", our_peak_mib / package_mib);
  return 0;
}
