/*
 * Prepares OpenSSL for outgoing TLS in stages: a once-per-process library check, a context that
 * fixes protocol versions, trust store and peer verification, and a per-connection step that binds
 * the expected host. That last step has to run before the handshake, because the handshake is
 * where the certificate is compared with the host. After a failed handshake the same SSL object is
 * read again to tell a certificate rejection from other errors.
 */
#include "remote_control/tls/tls_client.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <array>
#include <mutex>

namespace crossprobe::tls {
namespace {

std::string last_openssl_error(std::string_view what) {
  std::string text(what);
  // Takes the oldest entry of this thread's error queue; the clear below drops the rest, so that a
  // later failure is not described with leftover text. With an empty queue the result is just
  // `what`.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

boost::system::error_code openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue must still give a failing code, since a default error_code would read as
  // success to the caller.
  if (code == 0) return boost::asio::ssl::error::unspecified_system_error;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

bool ensure_crypto_provider() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
      // A normal return completes the call_once, so this failure is final for the process: ready
      // stays false and no later call tries again.
      return;
    }
    // The default library context loads its default provider on first use;
    // asking for it here turns a broken installation into an early failure.
    ready = OSSL_PROVIDER_available(nullptr, "default") == 1 ||
            OSSL_PROVIDER_try_load(nullptr, "default", 1) != nullptr;
  });
  return ready;
}

Result<std::shared_ptr<boost::asio::ssl::context>, TlsSetupError> make_client_context() {
  namespace ssl = boost::asio::ssl;
  // Creating the context reports failure by throwing, while the calls after it fill ec; both ways
  // end as a TlsSetupError.
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
    if (ec) return TlsSetupError::with("TLS options: " + ec.message());
    context->set_default_verify_paths(ec);
    if (ec) return TlsSetupError::with("system trust store: " + ec.message());
    context->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return TlsSetupError::with("TLS verify mode: " + ec.message());
    return context;
  } catch (const boost::system::system_error& e) {
    return TlsSetupError::with(std::string("TLS context: ") + e.what());
  } catch (const std::exception& e) {
    return TlsSetupError::with(last_openssl_error(std::string("TLS context: ") + e.what()));
  }
}

boost::system::error_code prepare_client_session(SSL* ssl, std::string_view host_view) {
  const std::string host(host_view);
  if (host.empty()) return boost::asio::error::invalid_argument;
  // verify_peer on the context already; stated again per connection so that
  // a context made elsewhere can never connect unverified.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return openssl_error();
    }
    return {};
  }
  // This sets only the name sent to the server; the certificate check is set separately by
  // SSL_set1_host, so both calls are needed.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return openssl_error();
  // A wildcard must fill a whole label: "*.example.com" can still match, "w*.example.com" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return openssl_error();
  return {};
}

std::string handshake_failure_text(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  // The result is also X509_V_OK when no certificate was examined, so failures such as a dropped
  // connection fall through to the message of ec.
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

}  // namespace crossprobe::tls
