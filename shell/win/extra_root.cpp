/*
 * Decides whether a server's certificate is acceptable, first by the system's roots alone and then
 * with extra roots read from a PEM file. load() collects those roots in a store in memory, which
 * copies of the object share through engine_. verify() runs verify_chain() once or twice; the
 * second run allows one kind of error, an unknown root, and only for a root from that store.
 */
#include "shell/win/extra_root.hpp"

#include <winhttp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "common/format.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell::win {
namespace {

// Closing with flag 0 keeps the store's memory until the contexts taken from it are freed, so the
// two may go in either order.
struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct CertificateFreer {
  void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// Builds the chain of `certificate` from the system's stores and `extra`, and applies the TLS
// server policy for `host` to it. With `extra_roots`, a chain may end in one of those instead of
// a root the system trusts.
Result<void> verify_chain(PCCERT_CONTEXT certificate, HCERTSTORE extra, HCERTSTORE extra_roots,
                          const std::wstring& host) {
  // The structure wants a pointer to non-const char, so the constant is copied into a local array.
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof(chain_para);
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // A null time means now. `extra` only offers certificates to build with and makes none of them
  // trusted. Success means that a chain was built, not that it is valid; its faults are in
  // TrustStatus.
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, extra, &chain_para, 0, nullptr,
                               &built)) {
    return fail(zivuzi::format("The server's certificate chain could not be built: {}",
                               last_error_message()));
  }
  const Chain chain(built);

  // The chain's own verdict is checked here as well as through the policy below, as not every
  // policy implementation (Wine's) refuses a chain that ends short of a root.
  DWORD ignored_checks = 0;
  DWORD allowed_errors = CERT_TRUST_NO_ERROR;
  if (extra_roots != nullptr) {
    // An extra root is not in the system's store, so the system calls it unknown; that alone is
    // forgiven, and only when the chain really ends in one of the extra roots.
    const CERT_SIMPLE_CHAIN* last =
        chain->cChain > 0 ? chain->rgpChain[chain->cChain - 1] : nullptr;
    // The last element is the chain's top: with server, intermediate and root, cElement is 3 and
    // the root is at index 2. CERT_FIND_EXISTING wants the identical certificate, not just the
    // same name.
    const Certificate top(last == nullptr || last->cElement == 0
                              ? nullptr
                              : CertFindCertificateInStore(
                                    extra_roots, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                    CERT_FIND_EXISTING,
                                    last->rgpElement[last->cElement - 1]->pCertContext, nullptr));
    if (!top) return fail("The server's certificate was not issued under the extra trusted root");
    ignored_checks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    allowed_errors = CERT_TRUST_IS_UNTRUSTED_ROOT;
  }
  // Only the allowed bit is masked out. An untrusted root alone (0x20) leaves 0 and passes;
  // together with an expired date (0x21) it leaves 0x1 and fails.
  if ((chain->TrustStatus.dwErrorStatus & ~allowed_errors) != 0) {
    return fail(zivuzi::format("The server's certificate chain is not valid (trust status {})",
                               chain->TrustStatus.dwErrorStatus));
  }

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ignored_checks;
  // This name is what the policy matches the certificate against. The field is not const, hence
  // the cast.
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy_para{};
  policy_para.cbSize = sizeof(policy_para);
  policy_para.dwFlags = ignored_checks != 0 ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy_para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // The return value only tells whether the check could run; the verdict itself is in
  // status.dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy_para,
                                        &status)) {
    return fail(
        zivuzi::format("The server's certificate could not be checked: {}", last_error_message()));
  }
  if (status.dwError != 0) {
    return fail(zivuzi::format("The server's certificate is not valid for {}: {}", narrow(host),
                               system_message(status.dwError)));
  }
  return {};
}

}  // namespace

struct ExtraRoot::Engine {
  Store roots;
};

Result<ExtraRoot> ExtraRoot::load(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // A file that could not be opened is caught here. An empty one leaves `in` good and is refused
  // below, for holding no certificate.
  if (!in) {
    return fail(zivuzi::format("cannot read the extra trusted root certificate file \"{}\"", path));
  }
  const std::string pem = content.str();

  auto engine = std::make_shared<Engine>();
  // A store in memory: nothing is written to the system's stores, and it vanishes with its last
  // owner.
  engine->roots.reset(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!engine->roots) {
    return fail(zivuzi::format("Failed to hold the trusted root: {}", last_error_message()));
  }
  // Every certificate of the file counts as a trusted root.
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  // The search resumes right after the last BEGIN marker, not after its END, so a block that lacks
  // its END does not hide the next one.
  for (std::size_t begin = pem.find(kBegin); begin != std::string::npos;
       begin = pem.find(kBegin, begin + kBegin.size())) {
    const std::size_t end = pem.find(kEnd, begin);
    // With no END from here on, no later block can have one either.
    if (end == std::string::npos) break;
    // The block includes both marker lines, which CRYPT_STRING_BASE64HEADER expects.
    const std::string_view block(pem.data() + begin, end + kEnd.size() - begin);
    DWORD size = 0;
    // Called without a buffer, this only reports the size needed. A block that cannot be decoded
    // is skipped, and the others still count.
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                              nullptr, nullptr)) {
      continue;
    }
    const Certificate root(CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size));
    // The store keeps its own reference, so `root` may be freed. A duplicate in the file also
    // succeeds and is counted, which is harmless, as `count` is only compared with zero.
    if (root && CertAddCertificateContextToStore(engine->roots.get(), root.get(),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++count;
    }
  }
  if (count == 0) {
    return fail(zivuzi::format(
        "the extra trusted root certificate file \"{}\" holds no PEM certificate", path));
  }

  return ExtraRoot(std::move(engine));
}

Result<void> ExtraRoot::verify(PCCERT_CONTEXT server_certificate, const std::wstring& host) const {
  // The system's roots come first, so ordinary servers never need the extra ones. A failure here
  // is dropped and the second run's error is reported: an expired certificate under a system root
  // is then refused as not issued under the extra root.
  if (verify_chain(server_certificate, server_certificate->hCertStore, nullptr, host)) return {};
  // The server's own intermediates and the extra roots, for building the chain.
  const Store both(
      CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  // The collection joins the two stores for searching. A certificate without a store of its own
  // adds nothing to it.
  if (!both ||
      (server_certificate->hCertStore != nullptr &&
       !CertAddStoreToCollection(both.get(), server_certificate->hCertStore, 0, 0)) ||
      !CertAddStoreToCollection(both.get(), engine_->roots.get(), 0, 0)) {
    return fail(
        zivuzi::format("Failed to check the server's certificate: {}", last_error_message()));
  }
  // Only the loaded roots are passed as roots, not the collection, so a certificate the server
  // sent along cannot vouch for itself.
  return verify_chain(server_certificate, both.get(), engine_->roots.get(), host);
}

}  // namespace zivuzi::shell::win
