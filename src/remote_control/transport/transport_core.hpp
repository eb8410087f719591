// Inside the transport: what the public handles of transport.hpp point at.
#pragma once

#include "remote_control/transport/local_network.hpp"
#include "remote_control/transport/transport.hpp"
#include "remote_control/transport/webrtc_engine.hpp"

#include <api/data_channel_interface.h>
#include <api/media_stream_interface.h>
#include <api/peer_connection_interface.h>
#include <api/rtp_sender_interface.h>
#include <media/base/adapted_video_track_source.h>
#include <p2p/client/basic_port_allocator.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace crossprobe::transport_detail {

// Wakes every waiter when ICE gathering completes. The flag is set before
// the waiters are woken, and a waiter registers before it tests the flag, so
// a completion is never missed.
class GatheringState {
 public:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  bool complete() const { return complete_.load(); }
  void mark_complete();
  std::shared_ptr<Wake> register_waiter(const boost::asio::any_io_executor& ex);

 private:
  std::atomic<bool> complete_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Wake>> waiters_;
};

class DataChannelCore final : public webrtc::DataChannelObserver,
                              public std::enable_shared_from_this<DataChannelCore> {
 public:
  // On the signaling thread: takes over the stack's channel and starts
  // listening to it.
  static std::shared_ptr<DataChannelCore> wrap(std::shared_ptr<Engine> engine,
                                               const boost::asio::any_io_executor& ex,
                                               rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  ~DataChannelCore() override;

  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;

  std::shared_ptr<Engine> engine;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::string label;
  std::atomic<DataChannelState> state{DataChannelState::Connecting};

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DataChannelEvent)> events;
  // The reader's side: the end once it has been read.
  std::mutex reader_mutex;
  std::optional<DataChannelEvent> end_seen;

  DataChannelCore(std::shared_ptr<Engine> e, const boost::asio::any_io_executor& ex);

 private:
  void push_end_once();
  bool end_pushed_ = false;  // signaling thread
};

class RemoteTrackCore {
 public:
  RemoteTrackCore(std::shared_ptr<Engine> e, rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> t);
  ~RemoteTrackCore();
  std::shared_ptr<Engine> engine;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  std::string id;
  std::string kind;
};

// The event sink given to the stack. It holds only the sending ends and the
// shared gathering state; the receivers live in the WebRtcTransport record.
class TransportEventHandler final : public webrtc::PeerConnectionObserver {
 public:
  TransportEventHandler(std::shared_ptr<Engine> engine, boost::asio::any_io_executor ex,
                        std::shared_ptr<GatheringState> gathering,
                        EventQueue<LocalCandidateItem>::Sender candidates,
                        EventQueue<PeerConnectionState>::Sender states,
                        EventQueue<DataChannel>::Sender control,
                        EventQueue<DataChannel>::Sender clipboard,
                        EventQueue<DataChannel>::Sender file,
                        EventQueue<RemoteTrack>::Sender tracks);

  // 0: negotiation needed
  void OnRenegotiationNeeded() override {}
  void OnNegotiationNeededEvent(uint32_t) override {}
  // 1: local candidate gathered
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  // 2: candidate error
  void OnIceCandidateError(const std::string&, int, const std::string&, int,
                           const std::string&) override {}
  // 3: signaling state
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  // 4: ICE connection state
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState) override {}
  // 5: gathering state
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  // 6: peer-connection state
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  // 7: data channel opened by the remote side
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  // 8: remote track
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;

 private:
  std::shared_ptr<Engine> engine_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<GatheringState> gathering_;
  EventQueue<LocalCandidateItem>::Sender candidates_;
  EventQueue<PeerConnectionState>::Sender states_;
  EventQueue<DataChannel>::Sender control_;
  EventQueue<DataChannel>::Sender clipboard_;
  EventQueue<DataChannel>::Sender file_;
  EventQueue<RemoteTrack>::Sender tracks_;
};

// A video source that never produces a frame: nothing in this system
// captures the screen, the track only has to be negotiated.
class IdleScreenSource : public rtc::AdaptedVideoTrackSource {
 public:
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }
  webrtc::MediaSourceInterface::SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
};

class TransportCore {
 public:
  TransportCore(std::shared_ptr<Engine> e, boost::asio::any_io_executor ex);
  ~TransportCore();

  std::shared_ptr<Engine> engine;
  boost::asio::any_io_executor executor;
  std::shared_ptr<GatheringState> gathering;
  std::unique_ptr<TransportEventHandler> handler;
  // Owned by the network thread's side.
  std::unique_ptr<LocalNetworkManager> network_manager;
  std::unique_ptr<LocalPacketSocketFactory> socket_factory;
  // Signaling thread's side.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<IdleScreenSource> screen_source;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screen_track;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> screen_sender;
  // The SSRC the host's answer announces for the screen track (0: none).
  std::uint32_t screen_ssrc = 0;

  // The runtime's side: what read_screen_feedback last returned.
  std::optional<double> last_report_at_ms;
  std::uint32_t last_pli = 0;
  std::uint32_t last_fir = 0;
};

// ICE servers in the stack's form: URLs copied, an absent username or
// credential as the empty text.
webrtc::PeerConnectionInterface::IceServers ice_servers_to_rtc(
    const std::vector<IceServerConfig>& servers);

// Replaces the SSRC that the stack chose for the one sending stream of an SDP
// with `ssrc`; an SDP with no or several sending SSRCs is returned unchanged.
std::string replace_sending_ssrc(const std::string& sdp, std::uint32_t ssrc);

}  // namespace crossprobe::transport_detail
