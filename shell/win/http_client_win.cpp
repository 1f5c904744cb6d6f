// <winsock2.h> before <windows.h>, and <windows.h> before the other system headers, which rely
// on its declarations.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <winhttp.h>
#include <ws2tcpip.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "shell/http_client.hpp"
#include "shell/win/extra_root.hpp"
#include "shell/win/proxy_choice.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle (session, connection or request).
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~InternetHandle() { close(); }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void close() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  HINTERNET handle_;
};

// Frees the strings WinHTTP hands out with GlobalAlloc.
struct GlobalText {
  wchar_t* text = nullptr;
  explicit GlobalText(wchar_t* owned) : text(owned) {}
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
};

// WinHTTP's own texts for the errors a user meets; systems without them in winhttp.dll's message
// table (Wine) get the same text.
std::string winhttp_message(DWORD code) {
  const char* text = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      text = "The operation timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      text = "The server name or address could not be resolved";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      text = "A connection with the server could not be established";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      text =
          "The connection with the server was reset or terminated, or an incompatible TLS "
          "protocol was encountered";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      text = "The server response could not be parsed";
      break;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      text = "The redirection failed";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      text = "A security error occurred: the server's certificate is not trusted or not valid";
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      text = "The server's certificate was issued for another host name";
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      text = "The server's certificate has expired or is not yet valid";
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      text = "The server's certificate was issued by an authority that is not trusted";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      text =
          "A secure connection with the server could not be established: the TLS handshake "
          "failed or the server's certificate was refused";
      break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      text = "The server's certificate has been revoked";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      text = "The URL scheme is not supported";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      text = "The URL is invalid";
      break;
    default:
      break;
  }
  if (text == nullptr) return win::system_message(code, L"winhttp.dll");
  return zivuzi::format("{} (os error {})", text, code);
}

// What a failed request means to the user: a server that could not be reached, or one whose
// certificate was refused.
ErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_TIMEOUT:
      return ErrorKind::kUnreachable;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return ErrorKind::kCertificate;
    default:
      return ErrorKind::kOther;
  }
}

std::unexpected<Error> winhttp_failure(std::string_view what) {
  return fail(zivuzi::format("{}: {}", what, winhttp_message(GetLastError())));
}

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = win::widen(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return win::narrow(value);
}

Result<void> set_proxy(HINTERNET session, const std::wstring& proxy, const std::wstring& bypass) {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info.lpszProxy = const_cast<wchar_t*>(proxy.c_str());
  info.lpszProxyBypass = bypass.empty() ? nullptr : const_cast<wchar_t*>(bypass.c_str());
  if (!WinHttpSetOption(session, WINHTTP_OPTION_PROXY, &info, sizeof(info))) {
    return winhttp_failure("Failed to set the proxy");
  }
  return {};
}

// The proxy of the user's Internet Settings for `url`: automatic detection or a configuration
// script when one of them is on, else the fixed proxy with its bypass list, else none.
Result<void> apply_system_proxy(HINTERNET session, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};  // no settings: go direct
  GlobalText auto_config_url{config.lpszAutoConfigUrl};
  GlobalText proxy{config.lpszProxy};
  GlobalText bypass{config.lpszProxyBypass};

  if (config.fAutoDetect || auto_config_url.text != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (config.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (auto_config_url.text != nullptr) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = auto_config_url.text;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found{};
    // When detection finds nothing, the fixed settings below still apply.
    if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &found)) {
      GlobalText found_proxy{found.lpszProxy};
      GlobalText found_bypass{found.lpszProxyBypass};
      if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && found_proxy.text != nullptr) {
        return set_proxy(session, found_proxy.text,
                         found_bypass.text != nullptr ? found_bypass.text : L"");
      }
      return {};
    }
  }
  if (proxy.text != nullptr && *proxy.text != L'\0') {
    return set_proxy(session, proxy.text, bypass.text != nullptr ? bypass.text : L"");
  }
  return {};
}

// Checks the servers a request is sent to against the system's roots and the extra root. Used on
// requests whose own certificate check lets unknown roots pass.
struct ServerCheck {
  const win::ExtraRoot* extra_root = nullptr;
  std::wstring host;             // of the server the request goes to now
  bool secure = true;            // whether that server is reached over TLS
  std::optional<Error> failure;  // from the first server that failed the check

  // Follows a redirect to `url`, absolute or relative to where the request was.
  void redirected(const wchar_t* url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    if (url != nullptr && WinHttpCrackUrl(url, 0, 0, &parts)) {
      host.assign(parts.lpszHostName, parts.dwHostNameLength);
      secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    }
  }

  void check(HINTERNET request) {
    if (failure) return;
    if (!secure) {
      failure = Error{zivuzi::format("Redirected from a secure to a plain connection to {}",
                                     win::narrow(host))};
      return;
    }
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof(certificate);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
        certificate == nullptr) {
      failure = Error{zivuzi::format("The server's certificate could not be read: {}",
                                     winhttp_message(GetLastError())),
                      ErrorKind::kCertificate};
      return;
    }
    auto verified = extra_root->verify(certificate, host);
    CertFreeCertificateContext(certificate);
    if (!verified) failure = Error{verified.error().message, ErrorKind::kCertificate};
  }
};

bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

// Shuts down the connection of `request` in both directions, so that nothing more can be sent
// on it. WinHTTP has no way to stop a request from its "sending request" report: closing the
// request there does not stop the send (Wine's WinHTTP sends it all the same). The connection's
// socket lives in this process; it is the one whose local address is the connection's, which no
// other connection shares. Whether it was found and shut down.
bool shut_down_connection(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  info.cbSize = sizeof(info);
  DWORD size = sizeof(info);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return false;
  // Socket handles are kernel handle values, multiples of four.
  for (UINT_PTR value = 4; value < 0x100000; value += 4) {
    sockaddr_storage local{};
    int length = sizeof(local);
    const auto candidate = static_cast<SOCKET>(value);
    if (getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        same_socket_address(local, info.LocalAddress)) {
      sockaddr_storage remote{};
      length = sizeof(remote);
      if (getpeername(candidate, reinterpret_cast<sockaddr*>(&remote), &length) == 0 &&
          same_socket_address(remote, info.RemoteAddress)) {
        return shutdown(candidate, SD_BOTH) == 0;
      }
    }
  }
  return false;
}

// Runs the check for every server a request is sent to, redirect targets included: WinHTTP
// reports "sending request" once the connection (and its TLS handshake) is up, before the
// request goes out, and reports each redirect before it follows it.
void CALLBACK on_request_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD) {
  if (context == 0) return;
  auto* server_check = reinterpret_cast<ServerCheck*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_REDIRECT) {
    server_check->redirected(static_cast<const wchar_t*>(info));
  } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    server_check->check(request);
    // A server that failed the check gets no byte of the request.
    if (server_check->failure) shut_down_connection(request);
  }
}

// Hands the proxy's credentials to `request` for the strongest scheme that both the proxy's
// challenge and WinHTTP offer.
Result<void> give_proxy_credentials(HINTERNET request, const win::ProxyChoice& proxy) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) {
    return winhttp_failure(
        zivuzi::format("The proxy {} asks for credentials in no known way", proxy.proxy));
  }
  DWORD scheme = 0;
  for (DWORD candidate : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                          WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & candidate) != 0) {
      scheme = candidate;
      break;
    }
  }
  const std::wstring username = win::widen(proxy.username);
  const std::wstring password = win::widen(proxy.password);
  if (scheme == 0 || !WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme,
                                            username.c_str(), password.c_str(), nullptr)) {
    return fail(zivuzi::format("The proxy {} asks for credentials in a way not supported here",
                               proxy.proxy));
  }
  return {};
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> get(const std::string& url, const HttpHeaders& headers,
                           const HttpHeadHandler& on_head,
                           const HttpBodyHandler& on_body) override {
    std::optional<win::ExtraRoot> extra_root;
    if (!options_.extra_ca_file.empty()) {
      auto loaded = win::ExtraRoot::load(options_.extra_ca_file);
      if (!loaded) return std::unexpected(loaded.error());
      extra_root = std::move(*loaded);
    }
    const std::optional<Clock::time_point> deadline =
        options_.total_timeout ? std::optional(Clock::now() + *options_.total_timeout)
                               : std::nullopt;

    std::wstring wide_url = win::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
      return winhttp_failure(zivuzi::format("Invalid URL {}", url));
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (!secure && parts.nScheme != INTERNET_SCHEME_HTTP) {
      return fail(zivuzi::format("Unsupported URL scheme in {}", url));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    const std::wstring agent = win::widen(options_.user_agent);
    // A proxy from the environment is given when the session opens (Wine's WinHTTP takes one
    // only there); one from the Internet Settings is set on the session before connecting.
    const win::ProxyChoice proxy =
        win::choose_proxy(secure ? "https" : "http", win::narrow(host), environment_variable);
    const std::wstring named_proxy = win::widen(proxy.proxy);
    const bool by_name = proxy.kind == win::ProxyChoice::Kind::kProxy;
    InternetHandle session(WinHttpOpen(
        agent.empty() ? nullptr : agent.c_str(),
        by_name ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
        by_name ? named_proxy.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return winhttp_failure("Failed to open an HTTP session");
    if (proxy.kind == win::ProxyChoice::Kind::kSystemConfig) {
      if (auto set = apply_system_proxy(session.get(), wide_url); !set) {
        return std::unexpected(set.error());
      }
    }
    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return winhttp_failure(zivuzi::format("Failed to connect to {}", url));
    InternetHandle request;
    ServerCheck server_check{extra_root ? &*extra_root : nullptr, host, secure, std::nullopt};
    // A new request for `url`. With `checked_here`, WinHTTP lets servers of unknown roots pass
    // and every server is checked by `server_check` instead.
    auto open_request = [&](bool checked_here) -> Result<void> {
      request = InternetHandle(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  secure ? WINHTTP_FLAG_SECURE : 0));
      if (!request) return winhttp_failure("Failed to create the request");
      DWORD redirects = static_cast<DWORD>(std::max(0L, options_.max_redirects));
      if (redirects == 0) {
        DWORD feature = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
      } else {
        WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                         sizeof(redirects));
      }

      std::wstring extra_headers;
      for (const auto& [name, value] : headers) {
        extra_headers += win::widen(name) + L": " + win::widen(value) + L"\r\n";
      }
      if (!extra_headers.empty() &&
          !WinHttpAddRequestHeaders(request.get(), extra_headers.c_str(),
                                    static_cast<DWORD>(extra_headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return winhttp_failure("Failed to add the request headers");
      }
      if (checked_here) {
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        // A connection whose server WinHTTP let through must not be kept for reuse: some
        // WinHTTP versions (Wine's) share kept connections between sessions, and a later
        // request without our check would take it without a certificate check of its own.
        DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags,
                              sizeof(flags)) ||
            !WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive,
                              sizeof(no_keep_alive)) ||
            WinHttpSetStatusCallback(
                request.get(), on_request_status,
                WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_REDIRECT,
                0) == WINHTTP_INVALID_STATUS_CALLBACK) {
          return winhttp_failure("Failed to set up the certificate check");
        }
      }
      return {};
    };

    // WinHTTP limits single steps (connecting with its TLS handshake, sending, waiting for the
    // answer, each read), not whole requests, and has limits of its own by default. Before each
    // blocking step every limit is set to the stall time, or to what is left of the total when
    // that is shorter: nothing arriving for the stall time then ends the request, a transfer that
    // keeps moving goes on, and the request as a whole keeps to its total.
    bool step_limited_by_total = false;
    Clock::time_point step_started;
    std::chrono::milliseconds step_limit{0};  // 0: none
    auto set_step_limits = [&]() -> Result<void> {
      long long limit =
          options_.stall_timeout ? std::max<long long>(options_.stall_timeout->count(), 1) : 0;
      long long resolve_limit = 0;  // resolving a name receives nothing from the server
      step_limited_by_total = false;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          return fail(zivuzi::format("Operation timed out after {} milliseconds",
                                     options_.total_timeout->count()),
                      ErrorKind::kUnreachable);
        }
        resolve_limit = left;
        if (limit == 0 || left < limit) {
          limit = left;
          step_limited_by_total = true;
        }
      }
      // 0 is no limit for WinHTTP.
      const int step = static_cast<int>(std::min<long long>(limit, 0x7FFFFFFF));
      step_limit = std::chrono::milliseconds(step);
      step_started = Clock::now();
      WinHttpSetTimeouts(request.get(),
                         static_cast<int>(std::min<long long>(resolve_limit, 0x7FFFFFFF)), step,
                         step, step);
      // Waiting for the response head has a limit of its own.
      DWORD response_limit = static_cast<DWORD>(step);
      WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit,
                       sizeof(response_limit));
      return {};
    };
    DWORD failure_code = 0;  // of the last failed send or receive
    auto timed_failure = [&](std::string_view what) -> std::unexpected<Error> {
      const DWORD code = GetLastError();
      // Wine reports a step's limit as a socket time-out, and one that runs out during the TLS
      // handshake as a channel error: a step that failed so only once its limit had passed ran
      // into that limit.
      constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT
      const bool limit_passed = step_limit.count() > 0 && Clock::now() - step_started >= step_limit;
      const bool timed_out = code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut ||
                             (limit_passed && (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
                                               code == ERROR_WINHTTP_CONNECTION_ERROR));
      if (timed_out) failure_code = ERROR_WINHTTP_TIMEOUT;  // not a certificate matter
      if (timed_out && step_limited_by_total) {
        return fail(zivuzi::format("Operation timed out after {} milliseconds",
                                   options_.total_timeout->count()),
                    ErrorKind::kUnreachable);
      }
      if (timed_out && options_.stall_timeout) {
        return fail(zivuzi::format("{}: {}", what, stall_message(*options_.stall_timeout)),
                    ErrorKind::kUnreachable);
      }
      return fail(zivuzi::format("{}: {}", what, winhttp_message(code)),
                  timed_out ? ErrorKind::kUnreachable : kind_of(code));
    };

    // Sends the request and waits for the final response head, redirects followed. A proxy that
    // asks for credentials (407) gets those of its address, once; they are never sent unasked.
    auto exchange = [&](bool checked_here) -> Result<void> {
      const DWORD_PTR context = checked_here ? reinterpret_cast<DWORD_PTR>(&server_check) : 0;
      bool credentials_given = false;
      for (;;) {
        if (auto ok = set_step_limits(); !ok) return ok;
        if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
          failure_code = GetLastError();
          return timed_failure(zivuzi::format("Failed to send the request to {}", url));
        }
        if (auto ok = set_step_limits(); !ok) return ok;
        if (!WinHttpReceiveResponse(request.get(), nullptr)) {
          failure_code = GetLastError();
          return timed_failure(zivuzi::format("Failed to receive the response from {}", url));
        }
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(
                request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
            status != HTTP_STATUS_PROXY_AUTH_REQ) {
          return {};
        }
        if (proxy.username.empty()) {
          return fail(zivuzi::format("The proxy {} asks for credentials (407 {})", proxy.proxy,
                                     reason_phrase(407)));
        }
        if (credentials_given) {
          return fail(
              zivuzi::format("The proxy {} did not accept the credentials given for it "
                             "(407 {})",
                             proxy.proxy, reason_phrase(407)));
        }
        if (auto given = give_proxy_credentials(request.get(), proxy); !given) return given;
        credentials_given = true;
      }
    };

    if (auto opened = open_request(false); !opened) return std::unexpected(opened.error());
    if (auto exchanged = exchange(false); !exchanged) {
      // The system does not know the root of one of the servers. With an extra root, the request
      // is made once more with unknown roots let through by WinHTTP and each server checked
      // here against the system's roots and the extra root. Only "unknown root" is let through:
      // a wrong host name or an expired certificate still fails in WinHTTP itself, and again in
      // the check here.
      // Which error an unknown root brings differs between systems (Wine reports a servers that
      // sends no chain up to a root as a channel error).
      const bool unknown_root = failure_code == ERROR_WINHTTP_SECURE_FAILURE ||
                                failure_code == ERROR_WINHTTP_SECURE_INVALID_CA ||
                                failure_code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
      if (!extra_root || !secure || !unknown_root) return std::unexpected(exchanged.error());
      if (auto opened = open_request(true); !opened) return std::unexpected(opened.error());
      exchanged = exchange(true);
      // The check runs once the connection is up, before the request goes out; a server that
      // fails it has its connection shut down there, so the request fails unsent.
      if (server_check.failure) return std::unexpected(*server_check.failure);
      if (!exchanged) return std::unexpected(exchanged.error());
      // The server that answered is checked once more here, so that the answer is never taken
      // unchecked even should the status report above not come.
      server_check.check(request.get());
      if (server_check.failure) return std::unexpected(*server_check.failure);
    }

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return winhttp_failure("Failed to read the response status");
    }
    response.status = static_cast<int>(status);
    response.headers = read_headers(request.get());

    if (on_head && !on_head(response)) return response;

    std::array<char, 64 * 1024> buffer;
    for (;;) {
      if (auto ok = set_step_limits(); !ok) return std::unexpected(ok.error());
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        return timed_failure("Failed to read the response body");
      }
      if (got == 0) break;
      if (on_body && !on_body(std::string_view(buffer.data(), got))) {
        return fail("The transfer was aborted by its receiver");
      }
    }
    return response;
  }

 private:
  // The final response's header lines as name and value pairs, in the order received.
  static HttpHeaders read_headers(HINTERNET request) {
    HttpHeaders headers;
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return headers;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return headers;
    }
    raw.resize(size / sizeof(wchar_t));
    return parse_raw_headers(win::narrow(raw));
  }

  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace zivuzi::shell
