// Inside the transport: the local side of ICE. A network manager that reports
// exactly the resolved local addresses (no interface enumeration), and a
// packet-socket factory that hands the port allocator the UDP sockets bound
// when the peer connection was built, so a socket that cannot be bound fails
// the build instead of silently yielding no candidate.
#pragma once

#include <api/task_queue/pending_task_safety_flag.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <rtc_base/network.h>
#include <rtc_base/socket.h>
#include <rtc_base/socket_address.h>

#include <memory>
#include <string>
#include <vector>

namespace crossprobe::transport_detail {

class LocalNetworkManager final : public rtc::NetworkManagerBase {
 public:
  explicit LocalNetworkManager(std::vector<rtc::IPAddress> addresses);
  void StartUpdating() override;
  void StopUpdating() override;

 private:
  void update_networks();

  std::vector<rtc::IPAddress> addresses_;
  int start_count_ = 0;
  bool sent_first_update_ = false;
  webrtc::ScopedTaskSafety safety_;
};

class LocalPacketSocketFactory final : public rtc::BasicPacketSocketFactory {
 public:
  struct BoundSocket {
    rtc::SocketAddress requested;  // the configured address and port
    std::unique_ptr<rtc::Socket> socket;
  };

  LocalPacketSocketFactory(rtc::SocketFactory* sockets, std::vector<BoundSocket> bound);

  // Binds one UDP socket per address; on failure returns the text of why.
  static std::string bind_all(rtc::SocketFactory* sockets,
                              const std::vector<rtc::SocketAddress>& addresses,
                              std::vector<BoundSocket>& out);

  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& local_address,
                                          uint16_t min_port, uint16_t max_port) override;

 private:
  std::vector<BoundSocket> bound_;
};

}  // namespace crossprobe::transport_detail
