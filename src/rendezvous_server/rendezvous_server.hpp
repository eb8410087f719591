// The rendezvous and signaling server: its configuration, the router over
// the shared state and the signaling hub, and the serving loop.
#pragma once

#include "protocol/error.hpp"
#include "remote/signaling/hub.hpp"
#include "rendezvous_server/config.hpp"
#include "rendezvous_server/server_error.hpp"
#include "rendezvous_server/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

namespace crossprobe::rendezvous {

// The routes under "/v1" with what they work on. Copies share the state and
// the hub; two routers built apart share nothing.
struct RendezvousRouter {
  SharedState state;
  signaling::SignalingHub hub;
};

// Tables and the hub live on this executor's context.
RendezvousRouter build_rendezvous_router(RendezvousServerConfig config,
                                         boost::asio::any_io_executor ex);

// Schedulers that one thread each runs, to spread connections over. Empty:
// every connection gets a strand of the serving loop's executor.
using ConnectionSchedulers = std::vector<boost::asio::any_io_executor>;

// Accepts connections until the acceptor is closed and serves each on a task
// of its own. An accept error of one connection is skipped; after any other,
// accepting pauses for 1 second. Given schedulers, connections take turns
// among them, and a signaling WebSocket moves to the scheduler of its session.
boost::asio::awaitable<Result<void, IoError>> serve_rendezvous(
    boost::asio::ip::tcp::acceptor& acceptor, RendezvousRouter router,
    ConnectionSchedulers schedulers = {});

}  // namespace crossprobe::rendezvous
