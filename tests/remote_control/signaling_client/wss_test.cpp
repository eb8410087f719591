// The signaling WebSocket over TLS: a TLS front on loopback, with a
// certificate of a test CA, passes the bytes on to the real server. The
// client joins through it when the CA is its trust store and the
// certificate names the host; otherwise the connect fails with the
// verification's text.
#include "remote_control/signaling_client/peers.hpp"
#include "support/loopback_tls_server.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <openssl/x509.h>

namespace crossprobe::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using test_ca::Pki;
using test_ca::TrustStoreFile;

// Ends TLS on a loopback port and passes the bytes both ways to `backend`.
class TlsFront : public test_ca::LoopbackTlsServer {
 public:
  TlsFront(X509* cert, EVP_PKEY* key, tcp::endpoint backend)
      : LoopbackTlsServer(cert, key), backend_(backend) {
    start([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  ~TlsFront() { stop(); }

 private:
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
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), tls());
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto upstream = std::make_shared<tcp::socket>(io());
    auto [cec] = co_await upstream->async_connect(backend_, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    co_await (pump(*stream, *upstream) && pump(*upstream, *stream));
  }

  tcp::endpoint backend_;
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
    front_ = std::make_unique<TlsFront>(pki_.local.get(), pki_.leaf_key.get(), backend);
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
