#pragma once
// Local HTTP(S) servers for tests (Linux only: cpp-httplib with OpenSSL).
//
//   zivuzi::test::LocalServer server;                    // HTTPS, certificate from a new CA
//   server.routes().Get("/x", [](const auto&, auto& res) { res.set_content("hi", "text/plain"); });
//   server.start();
//   options.extra_ca_file = server.ca_file();             // trust the throw-away CA
//   client->get_all(server.url("/x"), {});
//
// Every server makes its own throw-away certificate authority in a temporary folder, issues a
// certificate for 127.0.0.1 and localhost from it, and listens on an ephemeral port of 127.0.0.1
// on a thread of its own. The folder is removed and the thread joined when the server goes.
// ClosedPort gives a port on which connections are refused, for "unreachable" cases.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zivuzi::test {

namespace detail {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

inline PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (itself when issuer is null).
inline X509Ptr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                EVP_PKEY* issuer_key, long serial, bool is_ca,
                                const std::string& subject_alt_names) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zivuzi tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_subject_alt_name, subject_alt_names.c_str());
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "opening a PEM file");
  bool ok = cert != nullptr
                ? PEM_write_X509(file, cert) == 1
                : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(file) == 0 && ok;
  check(ok, "writing a PEM file");
}

}  // namespace detail

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zivuzi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A throw-away certificate authority and one server certificate issued by it, as PEM files:
// ca.pem (the root to trust), server.pem and server-key.pem.
class TestCertificates {
 public:
  // `subject_alt_names` in OpenSSL's notation, e.g. "DNS:localhost,IP:127.0.0.1".
  explicit TestCertificates(const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1") {
    auto ca_key = detail::make_key();
    auto ca = detail::make_certificate(ca_key.get(), "Zivuzi test root", nullptr, ca_key.get(), 1,
                                       true, "");
    auto server_key = detail::make_key();
    auto server = detail::make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), 2,
                                           false, subject_alt_names);
    detail::write_pem(ca_file(), ca.get(), nullptr);
    detail::write_pem(cert_file(), server.get(), nullptr);
    detail::write_pem(key_file(), nullptr, server_key.get());
  }

  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::string cert_file() const { return (dir_.path() / "server.pem").string(); }
  std::string key_file() const { return (dir_.path() / "server-key.pem").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A local test server on 127.0.0.1 and an ephemeral port. Register routes on routes() before
// start(); the server stops and its thread is joined in the destructor.
class LocalServer {
 public:
  enum class Scheme { kHttps, kHttp };

  explicit LocalServer(Scheme scheme = Scheme::kHttps,
                       const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1")
      : scheme_(scheme) {
    if (scheme == Scheme::kHttps) {
      certs_ = std::make_unique<TestCertificates>(subject_alt_names);
      server_ = std::make_unique<httplib::SSLServer>(certs_->cert_file().c_str(),
                                                     certs_->key_file().c_str());
      if (!server_->is_valid()) throw std::runtime_error("the test HTTPS server did not set up");
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
  }
  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Where routes are registered (Get, set_error_handler, ...), before start().
  httplib::Server& routes() { return *server_; }

  // Binds and starts serving; returns once connections are accepted.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server could not bind a port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens, so connections queue up; waiting for the accept loop only
    // makes sure that stop() finds it running.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!server_->is_running()) throw std::runtime_error("the test server did not start");
  }

  // Binds here and serves from a child process instead of a thread. For tests that fork this
  // process themselves (death tests): a fork copies only the forking thread, so a lock that one
  // of the server's threads holds at that moment would stay locked in the copy for ever.
  void start_in_child_process() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server could not bind a port");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("the test server could not fork");
    if (child_ == 0) {
      // Connections queue up on the bound socket until the accept loop runs. The parent ends
      // this process with SIGKILL; nothing of the test's runs here on the way out.
      server_->listen_after_bind();
      ::_exit(0);
    }
  }

  void stop() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
      child_ = 0;
    }
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http), without a trailing slash.
  std::string base_url() const {
    return std::string(scheme_ == Scheme::kHttps ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
  }
  // The base URL followed by `path_and_query`, which starts with "/".
  std::string url(std::string_view path_and_query) const {
    return base_url() + std::string(path_and_query);
  }
  // The PEM file of the root that issued this server's certificate (empty for plain HTTP).
  std::string ca_file() const { return certs_ ? certs_->ca_file() : std::string(); }

 private:
  Scheme scheme_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  pid_t child_ = 0;
  int port_ = 0;
};

// A port of 127.0.0.1 that is bound but not listening for as long as this object lives, so a
// connection to it is refused at once and no other program can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" with the given scheme.
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zivuzi::test
