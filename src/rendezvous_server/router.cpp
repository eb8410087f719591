/*
 * Creates the shared state and the signaling hub on the same executor and returns them together as
 * one router.
 */
#include "rendezvous_server/rendezvous_server.hpp"

namespace crossprobe::rendezvous {

RendezvousRouter build_rendezvous_router(RendezvousServerConfig config,
                                         boost::asio::any_io_executor ex) {
  auto state = std::make_shared<RendezvousServerState>(std::move(config), ex);
  return RendezvousRouter{std::move(state), signaling::SignalingHub(ex)};
}

}  // namespace crossprobe::rendezvous
