/*
 * Feeds ICE a fixed set of local addresses and the UDP sockets bound to them. Sockets are bound up
 * front by a static step that reports failure as text; the factory then takes them over and gives
 * each away once, when the port allocator asks for a socket on that address. The network manager
 * publishes one network per address through tasks posted to the current thread, so start, stop and
 * update share their counters without a lock.
 */
#include "remote_control/transport/local_network.hpp"

#include <rtc_base/async_udp_socket.h>
#include <rtc_base/thread.h>

#include <cstring>

namespace crossprobe::transport_detail {

LocalNetworkManager::LocalNetworkManager(std::vector<rtc::IPAddress> addresses)
    : addresses_(std::move(addresses)) {}

// Starts are counted. A second start before the first update posts nothing, because the pending
// update will signal every listener.
void LocalNetworkManager::StartUpdating() {
  ++start_count_;
  if (start_count_ == 1) {
    sent_first_update_ = false;
    // Posting lets the caller finish starting before the signal arrives; the safety flag drops the
    // task if the manager is gone by then.
    rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), [this] { update_networks(); }));
  } else if (sent_first_update_) {
    rtc::Thread::Current()->PostTask(
        webrtc::SafeTask(safety_.flag(), [this] { SignalNetworksChanged(); }));
  }
}

void LocalNetworkManager::StopUpdating() {
  if (start_count_ > 0) --start_count_;
}

void LocalNetworkManager::update_networks() {
  // The last stop may have come while this task was queued.
  if (start_count_ == 0) return;
  std::vector<std::unique_ptr<rtc::Network>> networks;
  int index = 0;
  for (const auto& ip : addresses_) {
    // One network per address with a full-length prefix, so two addresses
    // never merge into one network.
    const int prefix = ip.family() == AF_INET6 ? 128 : 32;
    const std::string name = "cp" + std::to_string(index++);
    auto network = std::make_unique<rtc::Network>(name, name, rtc::TruncateIP(ip, prefix), prefix,
                                                  rtc::ADAPTER_TYPE_UNKNOWN);
    network->AddIP(ip);
    networks.push_back(std::move(network));
  }
  bool changed = false;
  MergeNetworkList(std::move(networks), &changed);
  // After a full stop and restart the list is unchanged, but the new listener still needs one
  // signal.
  if (changed || !sent_first_update_) {
    SignalNetworksChanged();
    sent_first_update_ = true;
  }
}

LocalPacketSocketFactory::LocalPacketSocketFactory(rtc::SocketFactory* sockets,
                                                   std::vector<BoundSocket> bound)
    : rtc::BasicPacketSocketFactory(sockets), bound_(std::move(bound)) {}

std::string LocalPacketSocketFactory::bind_all(rtc::SocketFactory* sockets,
                                               const std::vector<rtc::SocketAddress>& addresses,
                                               std::vector<BoundSocket>& out) {
  for (const auto& address : addresses) {
    std::unique_ptr<rtc::Socket> socket(sockets->CreateSocket(address.family(), SOCK_DGRAM));
    if (!socket) {
      return "无法创建本地 UDP 套接字 " + address.ToString() + ": " + std::strerror(errno);
    }
    if (socket->Bind(address) != 0) {
      return "无法绑定本地 UDP 地址 " + address.ToString() + ": " + std::strerror(socket->GetError());
    }
    // Sockets bound before a later failure stay in the output, which the caller then drops.
    out.push_back(BoundSocket{address, std::move(socket)});
  }
  return {};
}

rtc::AsyncPacketSocket* LocalPacketSocketFactory::CreateUdpSocket(
    const rtc::SocketAddress& local_address, uint16_t min_port, uint16_t max_port) {
  for (auto& bound : bound_) {
    if (bound.requested.ipaddr() != local_address.ipaddr()) continue;
    // Releasing leaves the entry null, so the next request for this address takes the rebinding
    // path below.
    if (bound.socket) return new rtc::AsyncUDPSocket(bound.socket.release());
    // A later gathering on the same address: bind afresh to the configured
    // port (or any port when none was configured).
    if (bound.requested.port() != 0) {
      return rtc::BasicPacketSocketFactory::CreateUdpSocket(local_address, bound.requested.port(),
                                                            bound.requested.port());
    }
    break;
  }
  return rtc::BasicPacketSocketFactory::CreateUdpSocket(local_address, min_port, max_port);
}

}  // namespace crossprobe::transport_detail
