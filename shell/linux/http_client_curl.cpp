// The HTTP client on libcurl (OpenSSL back end).

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "shell/http_client.hpp"

namespace zivuzi::shell {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// libcurl's global set-up is done once per process and never undone: other threads may still
// be using handles when the program ends.
Result<void> ensure_global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return fail(format("could not initialise the HTTP library: {}", curl_easy_strerror(code)));
  }
  return {};
}

// Reads every certificate of a PEM file.
Result<std::vector<X509Ptr>> load_pem_certificates(const std::string& path) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return fail(format("cannot read the extra trusted root certificate file \"{}\"", path));
  }
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  // Reading stops with an "no start line" error at the end of the file; that is not a fault.
  ERR_clear_error();
  if (certs.empty()) {
    return fail(
        format("the extra trusted root certificate file \"{}\" holds no PEM certificate", path));
  }
  return certs;
}

// Called by libcurl after it has loaded the system's trusted roots into the TLS context, so the
// extra roots are added on top of them instead of replacing them.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<const std::vector<X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *certs) {
    // A root that is already in the store is reported as an error; it is trusted all the same.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

// The no-proxy list libcurl gets: the user's own (no_proxy, then NO_PROXY) plus this machine's
// names and addresses, so that local servers are never reached through a proxy. Setting the list
// replaces the environment's, which is why the user's entries are carried over.
std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

using Clock = std::chrono::steady_clock;

// The state of one request, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  // Stall watch: when bytes last arrived (or left), and the counts seen then.
  std::optional<std::chrono::milliseconds> stall_timeout;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_received = 0;
  curl_off_t last_sent = 0;
  bool stalled = false;
  const HttpHeadHandler* on_head = nullptr;
  const HttpBodyHandler* on_body = nullptr;
  HttpResponse response;
  bool head_delivered = false;
  bool body_skipped = false;
  bool body_refused = false;
  std::string callback_error;

  // Hands the final response's head to the caller once. Returns whether the body is wanted.
  bool deliver_head() {
    if (head_delivered) return !body_skipped;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    body_skipped = *on_head && !(*on_head)(response);
    return !body_skipped;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->last_activity = Clock::now();
  if (t->head_delivered) return length;  // trailers after the body are not kept
  add_header_line(t->response.headers, std::string_view(data, length));
  return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->last_activity = Clock::now();
  // Exceptions must not unwind through libcurl; they become the request's error.
  try {
    if (!t->deliver_head()) return 0;
    if (*t->on_body && !(*t->on_body)(std::string_view(data, length))) {
      t->body_refused = true;
      return 0;
    }
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  } catch (...) {
    t->callback_error = "unknown error in a response handler";
    return 0;
  }
  return length;
}

// Called by libcurl while a request runs, at least once a second even when nothing moves, from
// connecting on. Ends the request once nothing has moved for the stall time. (libcurl's own
// low-speed limit works in whole seconds on an average speed, so it would also end a transfer
// that is slow but still moving.)
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (received != t->last_received || sent != t->last_sent) {
    t->last_received = received;
    t->last_sent = sent;
    t->last_activity = now;
    return 0;
  }
  if (t->stall_timeout && now - t->last_activity >= *t->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// What a failed transfer means to the user: a server that could not be reached, or one whose
// certificate was refused.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kUnreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::kCertificate;
    default:
      return ErrorKind::kOther;
  }
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> get(const std::string& url, const HttpHeaders& headers,
                           const HttpHeadHandler& on_head,
                           const HttpBodyHandler& on_body) override {
    if (auto init = ensure_global_init(); !init) return std::unexpected(init.error());
    std::vector<X509Ptr> extra_roots;
    if (!options_.extra_ca_file.empty()) {
      auto loaded = load_pem_certificates(options_.extra_ca_file);
      if (!loaded) return std::unexpected(loaded.error());
      extra_roots = std::move(*loaded);
    }

    EasyHandle easy(curl_easy_init());
    if (!easy) return fail(format("error sending request for url ({}): out of memory", url));
    CURL* h = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.handle = h;
    transfer.on_head = &on_head;
    transfer.on_body = &on_body;
    transfer.stall_timeout = options_.stall_timeout;

    HeaderList header_list;
    for (const auto& [name, value] : headers) {
      std::string line = name + ": " + value;
      curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
      if (appended == nullptr) return fail("out of memory while building request headers");
      (void)header_list.release();
      header_list.reset(appended);
    }
    const std::string no_proxy = no_proxy_list();

    CURLcode setup = CURLE_OK;
    auto set = [&setup](CURLcode code) {
      if (setup == CURLE_OK) setup = code;
    };
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    // Only web addresses, also when following redirects; and a request that starts on HTTPS
    // stays on HTTPS, so a redirect cannot hand the update check or a download to a plain-text
    // server (the Windows client behaves the same).
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                         std::string(redirect_protocols(url)).c_str()));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str()));
    // Credentials written in a proxy variable go to the proxy only when it asks for them, in
    // the strongest way it offers (the Windows client does the same).
    set(curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY));
    if (options_.total_timeout) {
      set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(options_.total_timeout->count())));
    }
    if (options_.stall_timeout) {
      set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
      set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
      set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
    }
    if (!options_.user_agent.empty()) {
      set(curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str()));
    }
    if (header_list) set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    if (!extra_roots.empty()) {
      set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots));
      set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra_roots));
    }
    if (setup != CURLE_OK) {
      return fail(
          format("could not set up the request for url ({}): {}", url, curl_easy_strerror(setup)));
    }

    const CURLcode code = curl_easy_perform(h);
    if (!transfer.callback_error.empty()) {
      return fail(
          format("error reading the response from url ({}): {}", url, transfer.callback_error));
    }
    if (transfer.body_refused) {
      return fail(format("error reading the response from url ({}): the receiver stopped it", url));
    }
    if (transfer.stalled) {
      const std::string detail = stall_message(*options_.stall_timeout);
      if (transfer.head_delivered) {
        return fail(format("error reading the response body from url ({}): {}", url, detail));
      }
      return fail(format("error sending request for url ({}): {}", url, detail),
                  ErrorKind::kUnreachable);
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_skipped)) {
      const char* detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      if (transfer.head_delivered) {
        return fail(format("error reading the response body from url ({}): {}", url, detail));
      }
      return fail(format("error sending request for url ({}): {}", url, detail), kind_of(code));
    }
    // A response without a body never reached the body callback.
    if (!transfer.head_delivered) {
      try {
        transfer.deliver_head();
      } catch (const std::exception& e) {
        return fail(format("error reading the response from url ({}): {}", url, e.what()));
      }
    }
    return std::move(transfer.response);
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace zivuzi::shell
