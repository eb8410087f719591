// TLS toward a local HTTPS server whose certificates the test makes: refused
// when the trust store does not know their issuer, accepted when a test CA
// is made the trust store of this process, refused for a host the
// certificate does not name; names go out as SNI, addresses do not.
#include "remote_control/rendezvous_client/rendezvous_client.hpp"
#include "remote_control/tls/tls_client.hpp"
#include "support/loopback_tls_server.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crossprobe {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test_ca::Pki;
using test_ca::TrustStoreFile;

// ---- a local HTTPS server ----

struct Seen {
  // Judged from the server's side of the handshake: a client that rejects the certificate breaks
  // it off, which leaves this false.
  bool handshake_ok = false;
  // Empty when the client sent no server name, which is different from an empty name.
  std::optional<std::string> sni;
};

// Answers every request with the refusal "HOST_OFFLINE": a client that
// reports that refusal has completed a verified TLS exchange.
class HttpsServer : public test_ca::LoopbackTlsServer {
 public:
  HttpsServer(X509* cert, EVP_PKEY* key) : LoopbackTlsServer(cert, key) {
    // Started in the constructor's body, when mutex_ and seen_ already exist for serve() to use.
    start([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  // Stopped here and not left to the base class, because mutex_ and seen_ are destroyed before a
  // base destructor runs.
  ~HttpsServer() { stop(); }
  // Hands out a copy made under the lock, so a test can walk it while serve() may still be
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls());
    // Set once and never renewed, so the ten seconds cover the handshake, the request, the answer
    // and the shutdown together.
    beast::get_lowest_layer(stream).expires_after(10s);
    // The error comes back as a value instead of an exception, so a failed handshake is still
    // recorded below.
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
    Seen s;
    s.handshake_ok = !hec;
    // Null when the client sent no SNI. The name belongs to the SSL object, so it is copied into
    // the string.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      s.sni = name;
    }
    {
      // The block releases the lock before the next co_await. The entry is stored before any
      // answer is sent, so a client that has its answer can rely on finding it in seen().
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
    }
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, tuple);
    (void)n;
    if (rec) co_return;
    http::response<http::string_body> res{http::status::not_found, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"code":"HOST_OFFLINE","message":"目标设备当前不在线"})";
    // Fills in Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple);
    // One request per connection: the coroutine ends here, so a further request needs a new
    // connection and adds its own entry to seen_.
    co_await stream.async_shutdown(tuple);
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Runs one resolve to its end on a private io_context and blocks until then, so that tests can
// call it like a plain function.
Result<ValidatedTicket, RendezvousClientError> resolve_at(const std::string& url) {
  auto client = rendezvous_client_new(url, 5s);
  // EXPECT and not ASSERT, since ASSERT can only return from a void function; the next line does
  // the returning.
  EXPECT_TRUE(client) << client.error().debug();
  if (!client) return client.error();
  RendezvousResolveRequest request;
  request.device_code = "123456789";
  request.controller_device_id = "ed25519-sha256:controller";
  request.requested_capabilities = capabilities_for_mode(SessionMode::View, false);
  asio::io_context io;
  std::promise<Result<ValidatedTicket, RendezvousClientError>> done;
  asio::co_spawn(io, resolve_ticket(std::move(*client), request),
                 [&](std::exception_ptr, Result<ValidatedTicket, RendezvousClientError> r) {
                   done.set_value(std::move(r));
                 });
  // Returns once the coroutine has finished and its handler has set the promise, so the get()
  // below does not wait.
  io.run();
  return done.get_future().get();
}

std::string url_for(const std::string& host, std::uint16_t port) {
  return "https://" + host + ":" + std::to_string(port) + "/v1/rendezvous/resolve";
}

// By address and by name, the client refuses the server's certificate.
void expect_verification_refused(std::uint16_t port) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = resolve_at(url_for(host, port));
    // A fatal failure leaves only this function; callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_FALSE(r);
    // Request, and not a rejection by the service, shows that the exchange failed before any HTTP
    // answer was taken.
    EXPECT_EQ(r.error().code, RendezvousClientError::Request) << r.error().debug();
    EXPECT_NE(r.error().text.find("certificate verify failed"), std::string::npos)
        << r.error().text;
  }
}

// Has to match the status, code and message that HttpsServer::serve() sends.
const RendezvousClientError kAccepted =
    RendezvousClientError::service_rejected(404, "HOST_OFFLINE", "目标设备当前不在线");

class Tls : public ::testing::Test {
 protected:
  // One set of keys and certificates is shared by the whole suite; the tests only read it.
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static Pki* pki_;
};
Pki* Tls::pki_ = nullptr;

TEST_F(Tls, IssuerUnknownToTheTrustStoreIsRefused) {
  TrustStoreFile system_store(std::nullopt);
  HttpsServer server(pki_->local.get(), pki_->leaf_key.get());
  ASSERT_NO_FATAL_FAILURE(expect_verification_refused(server.port()));
  for (const auto& s : server.seen()) EXPECT_FALSE(s.handshake_ok);
}

TEST_F(Tls, CertificateOfATrustedIssuerIsAccepted) {
  TrustStoreFile trust(pki_->ca_file);
  HttpsServer server(pki_->local.get(), pki_->leaf_key.get());

  // Even the good case ends in an error, the server's own 404, so acceptance shows in which error
  // it is.
  auto by_address = resolve_at(url_for("127.0.0.1", server.port()));
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error(), kAccepted) << by_address.error().debug();

  auto by_name = resolve_at(url_for("localhost", server.port()));
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), kAccepted) << by_name.error().debug();

  // The two calls ran one after the other, so entry 0 is the address and entry 1 the name.
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].handshake_ok);
  EXPECT_EQ(seen[0].sni, std::nullopt);  // no SNI for an address
  EXPECT_TRUE(seen[1].handshake_ok);
  EXPECT_EQ(seen[1].sni, "localhost");
}

TEST_F(Tls, CertificateForAnotherHostIsRefused) {
  TrustStoreFile trust(pki_->ca_file);
  // The issuer is trusted here, which leaves the name as the only reason to refuse.
  HttpsServer server(pki_->other.get(), pki_->leaf_key.get());
  ASSERT_NO_FATAL_FAILURE(expect_verification_refused(server.port()));
}

// The set-up on its own, as a WebSocket client over TLS uses it: a plain
// stream made from any context still verifies, and the name it checks is
// the one it was given.
TEST_F(Tls, SessionSetUpOnAnyStream) {
  TrustStoreFile trust(pki_->ca_file);
  ASSERT_TRUE(tls::ensure_crypto_provider());
  auto context = tls::make_client_context();
  ASSERT_TRUE(context) << context.error().debug();
  HttpsServer server(pki_->local.get(), pki_->leaf_key.get());

  struct Case {
    const char* host;
    bool accepted;
  };
  for (const Case c : {Case{"localhost", true}, Case{"127.0.0.1", true},
                       Case{"other.example", false}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, **context);
    boost::system::error_code ec;
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    // A false result means success. It has to run before the handshake, which is where the name is
    // checked.
    ASSERT_FALSE(tls::prepare_client_stream(stream, c.host));
    stream.handshake(ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.accepted) << ec.message();
    if (ec) {
      EXPECT_NE(tls::handshake_failure_text(stream.native_handle(), ec).find("certificate verify failed"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace crossprobe
