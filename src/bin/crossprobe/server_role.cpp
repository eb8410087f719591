// --role server: the rendezvous and signaling server of a test run, on a
// loopback port that the system picks.
#include "bin/crossprobe/cli.hpp"
#include "bin/crossprobe/roles.hpp"
#include "rendezvous_server/rendezvous_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>

#include <malloc.h>

#include <chrono>
#include <string>

namespace crossprobe::driver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kTicketTtl{120};
constexpr std::chrono::seconds kHostListenWait{12};
constexpr int kBacklog = 128;
// Blocks from this size on are mapped on their own and go back to the system
// when freed. Below glibc's default (128 KiB, which also grows as large
// blocks are freed) a signaling message of up to 256 KiB comes from the
// worker threads' heaps, and freed there it stays with the process: an idle
// server would keep the memory of the largest messages it ever relayed.
// Signaling frames are rarely this large, so the common path is untouched.
constexpr int kMappedBlockBytes = 16 * 1024;

// An IPv6 address is put in brackets so that its own colons cannot be confused with the one before
// the port, as in "[::1]:8080". The listener below binds an IPv4 address, which needs none.
std::string address_text(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

asio::awaitable<BoxedResult<>> run_server_role(
    std::vector<asio::any_io_executor> connection_schedulers) {
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint bind_to(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(bind_to.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(bind_to, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) co_return IoError(ec.value(), "bind 127.0.0.1:0");
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return IoError(ec.value(), "local address of the listener");

  std::string address = address_text(local);
  auto config = rendezvous::rendezvous_server_config_new(
      "ws://" + address + "/v1/signaling/ws", {}, kTicketTtl, kHostListenWait);
  if (!config) co_return config.error();

  if (auto printed = print_line("READY http://" + address); !printed) co_return printed.error();

  auto router = rendezvous::build_rendezvous_router(std::move(*config), ex);
  auto served = co_await rendezvous::serve_rendezvous(acceptor, std::move(router),
                                                     std::move(connection_schedulers));
  if (!served) co_return rendezvous::RendezvousServerError::listen(served.error().display());
  co_return BoxedResult<>{};
}

}  // namespace crossprobe::driver
