// A TLS server on a loopback port, run on a thread of its own: it accepts
// connections and hands each one to the subclass's handler as a coroutine.
// The handler ends TLS itself with the context it is given.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace crossprobe::test_ca {

class LoopbackTlsServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  LoopbackTlsServer(X509* cert, EVP_PKEY* key)
      : tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
  }
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;
  ~LoopbackTlsServer() { stop(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 protected:
  // Starts accepting; call once, at the end of the subclass's constructor.
  void start(Handler handler) {
    boost::asio::co_spawn(io_, accept_loop(std::move(handler)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops accepting and joins the thread. A subclass whose handler uses its
  // own members calls it first in its destructor.
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }
  boost::asio::ssl::context& tls() { return tls_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::awaitable<void> accept_loop(Handler handler) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, handler(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::ssl::context tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace crossprobe::test_ca
