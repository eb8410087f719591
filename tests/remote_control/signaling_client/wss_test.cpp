// The signaling WebSocket over TLS: a TLS front on loopback, with a
// certificate of a test CA, passes the bytes on to the real server. The
// client joins through it when the CA is its trust store and the
// certificate names the host; otherwise the connect fails with the
// verification's text.
#include "remote_control/signaling_client/peers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <thread>

namespace crossprobe::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer_cert, EVP_PKEY* issuer_key,
               const char* san) {
  static long serial = 1;
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer = issuer_cert != nullptr ? issuer_cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  add_ext(x, issuer, NID_subject_key_identifier, "hash");
  if (san == nullptr) {
    add_ext(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(x, issuer, NID_ext_key_usage, "serverAuth");
    add_ext(x, issuer, NID_subject_alt_name, san);
    add_ext(x, issuer, NID_authority_key_identifier, "keyid");
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A test CA and a certificate it signed for the names of this machine.
struct Pki {
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "crossprobe signaling test CA", nullptr, nullptr, nullptr);
  Key leaf_key = new_key();
  Cert leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(),
                        "DNS:localhost,IP:127.0.0.1");
  // Signed by the same CA for another host.
  Cert other = make_cert(leaf_key.get(), "other.example", ca.get(), ca_key.get(),
                         "DNS:other.example,IP:192.0.2.44");
  std::string dir;
  std::string ca_file;
  Pki() {
    char templ[] = "/tmp/crossprobe-wss-XXXXXX";
    dir = ::mkdtemp(templ);
    ca_file = dir + "/ca.pem";
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca.get());
    std::fclose(f);
  }
  ~Pki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The process's trust store is the given file while the object lives.
class TrustStoreFile {
 public:
  explicit TrustStoreFile(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TrustStoreFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Ends TLS on a loopback port and passes the bytes both ways to `backend`.
class TlsFront {
 public:
  TlsFront(X509* cert, EVP_PKEY* key, tcp::endpoint backend)
      : tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        backend_(backend) {
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  template <class From, class To>
  static asio::awaitable<void> pump(From& from, To& to) {
    char data[8192];
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (wec) break;
    }
    boost::system::error_code ignored;
    to.lowest_layer().close(ignored);
    from.lowest_layer().close(ignored);
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), tls_);
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto upstream = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await upstream->async_connect(backend_, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    co_await (pump(*stream, *upstream) && pump(*upstream, *stream));
  }

  ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint backend_;
  std::thread thread_;
};

class Wss : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = rt_.run(obtain_tickets(server_.endpoint()), 20s);
    ASSERT_TRUE(t && *t);
    tickets_.emplace(std::move(**t));
    auto url = boost::urls::parse_uri(tickets_->host.signaling_endpoint);
    ASSERT_TRUE(url);
    tcp::endpoint backend(asio::ip::make_address("127.0.0.1"),
                          static_cast<std::uint16_t>(url->port_number()));
    front_ = std::make_unique<TlsFront>(pki_.leaf.get(), pki_.leaf_key.get(), backend);
    other_front_ = std::make_unique<TlsFront>(pki_.other.get(), pki_.leaf_key.get(), backend);
  }
  SignalingClientConfig controller_through(const std::string& host, const TlsFront& front) {
    auto config = config_from(tickets_->controller, SignalingRole::Controller);
    config.endpoint = "wss://" + host + ":" + std::to_string(front.port()) + "/v1/signaling/ws";
    return config;
  }
  SignalingClientConfig controller_through(const std::string& host) {
    return controller_through(host, *front_);
  }

  Runtime rt_{4};
  ServerProcess server_;
  Pki pki_;
  std::optional<TicketPair> tickets_;
  std::unique_ptr<TlsFront> front_;
  std::unique_ptr<TlsFront> other_front_;
};

TEST_F(Wss, SessionJoinsThroughVerifiedTls) {
  TrustStoreFile trust(pki_.ca_file);
  auto peer = RawPeer::join(rt_, tickets_->host, SignalingRole::Host);
  ASSERT_TRUE(peer);
  // By name and by address: the certificate names both.
  auto client = rt_.run(connect_signaling_client(controller_through("localhost")), 10s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(*client) << (*client).error().debug();
  auto ready = rt_.run(wait_for_session_ready((*client)->events()), 10s);
  ASSERT_TRUE(ready && *ready);
  EXPECT_TRUE(peer->next_of("OFFER", 5s));
  auto closed = rt_.run(close_signaling_client(std::move(**client), "done"), 10s);
  ASSERT_TRUE(closed);
  auto close = peer->next_of("CLOSE", 5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->get_if<SignalingServerMessage::Close>()->reason, "done");

  auto by_address = rt_.run(connect_signaling_client(controller_through("127.0.0.1")), 10s);
  ASSERT_TRUE(by_address);
  EXPECT_TRUE(*by_address) << (*by_address).error().debug();
}

TEST_F(Wss, UntrustedOrMisnamedCertificateIsRefused) {
  // The system's trust store does not know the test CA.
  auto untrusted = rt_.run(connect_signaling_client(controller_through("localhost")), 10s);
  ASSERT_TRUE(untrusted);
  ASSERT_FALSE(*untrusted);
  EXPECT_EQ(untrusted->error().code(), SignalingClientError::WebSocket);
  EXPECT_NE(untrusted->error().display().find("certificate"), std::string::npos)
      << untrusted->error().display();

  // Trusted, but the certificate does not name the host asked for.
  TrustStoreFile trust(pki_.ca_file);
  auto misnamed =
      rt_.run(connect_signaling_client(controller_through("localhost", *other_front_)), 10s);
  ASSERT_TRUE(misnamed);
  ASSERT_FALSE(*misnamed);
  EXPECT_EQ(misnamed->error().code(), SignalingClientError::WebSocket);
}

}  // namespace
}  // namespace crossprobe::testing
