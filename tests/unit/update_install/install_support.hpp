#pragma once
// Fakes and fixtures for the installation tests: an HTTP client that serves one canned answer, a
// recording environment, zip archives made with libzip.

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "shell/http_client.hpp"
#include "update/install.hpp"

namespace zivuzi::update::test {

struct CannedAnswer {
  int status = 200;
  shell::HttpHeaders headers;
  std::vector<std::string> pieces;              // the body as the client delivers it
  std::optional<std::string> error_after_body;  // the client fails with this after the pieces
};

struct SeenRequest {
  std::string url;
  shell::HttpHeaders headers;
  shell::HttpClientOptions options;
};

class FakeHttpClient : public shell::HttpClient {
 public:
  FakeHttpClient(CannedAnswer answer, SeenRequest& seen)
      : answer_(std::move(answer)), seen_(seen) {}

  Result<shell::HttpResponse> get(const std::string& url, const shell::HttpHeaders& headers,
                                  const shell::HttpHeadHandler& on_head,
                                  const shell::HttpBodyHandler& on_body) override {
    seen_.url = url;
    seen_.headers = headers;
    shell::HttpResponse response{answer_.status, answer_.headers};
    if (!on_head(response)) return response;
    for (const auto& piece : answer_.pieces) {
      if (!on_body(piece)) return fail("body handler stopped the transfer");
    }
    if (answer_.error_after_body) return fail(*answer_.error_after_body);
    return response;
  }

 private:
  CannedAnswer answer_;
  SeenRequest& seen_;
};

// A folder of our own below the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("zivuzi-install-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  std::vector<std::filesystem::path> entries() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      found.push_back(entry.path());
    }
    return found;
  }

 private:
  std::filesystem::path path_;
};

// Everything the installation did to the outside, in order.
struct Recorder {
  std::vector<std::string> events;  // "hook", "launch", "exit 0"
  std::filesystem::path program;
  std::string arguments;
};

// Makes the environment record the installer hand-off and the process exit instead of doing them.
inline void record_handoff(InstallEnvironment& env, Recorder& recorder) {
  env.launch = [&recorder](const std::filesystem::path& program, const std::string& arguments) {
    recorder.events.push_back("launch");
    recorder.program = program;
    recorder.arguments = arguments;
  };
  env.exit_process = [&recorder](int status) {
    recorder.events.push_back("exit " + std::to_string(status));
  };
}

inline InstallEnvironment recording_environment(const std::filesystem::path& temp_dir,
                                                Recorder& recorder, CannedAnswer answer,
                                                SeenRequest& seen,
                                                std::optional<std::string> system_root = {}) {
  InstallEnvironment env;
  env.make_client = [answer = std::move(answer), &seen](const shell::HttpClientOptions& options) {
    seen.options = options;
    return std::make_unique<FakeHttpClient>(answer, seen);
  };
  env.temp_dir = temp_dir;
  env.system_root = [system_root] { return system_root; };
  record_handoff(env, recorder);
  return env;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ZipItem {
  std::string name;  // a trailing "/" makes a folder
  std::string content;
  bool symlink = false;  // stored as a Unix symbolic link pointing at `content`
};

// The bytes of a zip archive holding `items` in this order, made with libzip.
inline std::string make_zip(const std::filesystem::path& scratch,
                            const std::vector<ZipItem>& items) {
  // libzip writes no file for an archive without entries: the end record alone is one.
  if (items.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const auto file = scratch / "made.zip";
  std::filesystem::remove(file);
  int error = 0;
  zip_t* archive = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (const auto& item : items) {
    if (item.name.ends_with('/')) {
      zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (item.symlink && index >= 0) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (0120777u) << 16);
    }
  }
  zip_close(archive);
  return read_file(file);
}

}  // namespace zivuzi::update::test
