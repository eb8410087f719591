// Building and driving one peer connection.
#include "remote_control/transport/transport.hpp"

#include "protocol/log.hpp"
#include "remote_control/transport/transport_core.hpp"

#include <api/jsep.h>
#include <api/rtp_transceiver_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/stats/rtcstats_objects.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace crossprobe {

using transport_detail::Done;
using transport_detail::Engine;
using transport_detail::TransportCore;
using VoidResult = Result<void, WebRtcTransportError>;

namespace transport_detail {

// The gathering state is shared, not owned by the core alone: the event handler gets it when it is
// built, and a waiter keeps its own reference to it.
TransportCore::TransportCore(std::shared_ptr<Engine> e, boost::asio::any_io_executor ex)
    : engine(std::move(e)), executor(std::move(ex)), gathering(std::make_shared<GatheringState>()) {}

TransportCore::~TransportCore() {
  // The clean order: close and release the peer connection and what hangs on
  // it on the signaling thread, then the network objects that its port
  // allocator used on the network thread, then the event sink (which ends the
  // event streams).
  engine->run_on_signaling([this] {
    if (pc) pc->Close();
    screen_sender = nullptr;
    screen_track = nullptr;
    screen_source = nullptr;
    pc = nullptr;
  });
  // Both objects are missing when the build failed before the sockets were bound, and then the
  // trip to the network thread is skipped. The peer connection must already be gone here, since
  // its allocator was built on raw pointers to these two.
  if (network_manager || socket_factory) {
    engine->network()->BlockingCall([this] {
      socket_factory.reset();
      network_manager.reset();
    });
  }
  // The peer connection was given a raw pointer to this handler, so the handler may go only after
  // the connection has been released.
  handler.reset();
}

// Gives one stack entry per configured server, in the same order, with all its URLs kept together.
// An absent username becomes an empty text and an absent credential leaves the password empty,
// which is the form the configuration check also hands to the stack's parser.
webrtc::PeerConnectionInterface::IceServers ice_servers_to_rtc(
    const std::vector<IceServerConfig>& servers) {
  webrtc::PeerConnectionInterface::IceServers out;
  for (const auto& server : servers) {
    webrtc::PeerConnectionInterface::IceServer entry;
    entry.urls = server.urls;
    entry.username = server.username.value_or(std::string());
    if (server.credential) entry.password = std::string(server.credential->view());
    out.push_back(std::move(entry));
  }
  return out;
}

// Works on the SDP text alone, in two passes: the first gathers the distinct SSRCs, the second
// rewrites their lines. With none, or with two or more, there is no single number to replace and
// the text comes back unchanged.
std::string replace_sending_ssrc(const std::string& sdp, std::uint32_t ssrc) {
  // Collect the SSRCs named by "a=ssrc:" lines.
  std::set<std::string> found;
  std::size_t pos = 0;
  while ((pos = sdp.find("a=ssrc:", pos)) != std::string::npos) {
    // The prefix is 7 characters long. For "a=ssrc:1234 cname:x" at position 0 the digits run from
    // 7 up to 11, so "1234" is collected.
    std::size_t start = pos + 7;
    std::size_t end = start;
    while (end < sdp.size() && sdp[end] >= '0' && sdp[end] <= '9') ++end;
    if (end > start) found.insert(sdp.substr(start, end - start));
    // The search resumes behind the prefix even when no digit followed it, so the loop moves
    // forward on every turn.
    pos = end;
  }
  // One stream usually has several such lines with the same number; the set folds them into one
  // entry, so it is distinct numbers that count here, not lines.
  if (found.size() != 1) return sdp;
  const std::string old = *found.begin();
  const std::string fresh = std::to_string(ssrc);
  std::string out;
  out.reserve(sdp.size() + 16);
  std::size_t line_start = 0;
  while (line_start < sdp.size()) {
    std::size_t line_end = sdp.find('\n', line_start);
    // The end is moved past the newline so that each piece keeps its own line ending, and a last
    // line without one is still copied.
    if (line_end == std::string::npos) line_end = sdp.size();
    else ++line_end;
    std::string line = sdp.substr(line_start, line_end - line_start);
    // A prefix match is enough: the set holds one number, so no other SSRC, such as 12345 next to
    // 1234, can begin with the same digits. With old 1234 and new 99, "a=ssrc:1234 cname:x"
    // becomes "a=ssrc:99 cname:x".
    if (line.rfind("a=ssrc:" + old, 0) == 0) {
      line.replace(7, old.size(), fresh);
    }
    out += line;
    line_start = line_end;
  }
  return out;
}

}  // namespace transport_detail

namespace {

using transport_detail::DataChannelCore;
using transport_detail::IdleScreenSource;
using transport_detail::LocalNetworkManager;
using transport_detail::LocalPacketSocketFactory;
using transport_detail::TransportEventHandler;

// Keeps the stack's message text; the error's type is not carried over.
WebRtcTransportError stack_error(const webrtc::RTCError& error) {
  return WebRtcTransportError::webrtc(error.message());
}

// Joins the stack's two outcomes into one callback: a description with an OK error, or a null
// description with the reason. Callers test the pointer to tell them apart. The stack counts
// references to the observer, so whatever the callback captured lives as long as the observer
// does.
class CreateDescriptionObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Callback =
      std::function<void(std::unique_ptr<webrtc::SessionDescriptionInterface>, webrtc::RTCError)>;
  explicit CreateDescriptionObserver(Callback cb) : cb_(std::move(cb)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The stack passes ownership of the raw pointer with this call, so it is wrapped at once and
    // freed on every path the callback may take.
    cb_(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc), webrtc::RTCError::OK());
  }
  void OnFailure(webrtc::RTCError error) override { cb_(nullptr, std::move(error)); }

 private:
  Callback cb_;
};

// Passes the stack's single completion on to a callback, for success and failure alike; the
// callback has to look at the error itself.
class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::function<void(webrtc::RTCError)> cb) : cb_(std::move(cb)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { cb_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> cb_;
};

// The same bridge for remote descriptions, needed as a separate class because the stack has a
// separate observer interface for them.
class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::function<void(webrtc::RTCError)> cb) : cb_(std::move(cb)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { cb_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> cb_;
};

// Hands over a reference to the finished report. A callback that wants figures beyond the call
// must copy them out or keep a reference of its own.
class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  using Callback = std::function<void(const rtc::scoped_refptr<const webrtc::RTCStatsReport>&)>;
  explicit StatsCallback(Callback cb) : cb_(std::move(cb)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    cb_(report);
  }

 private:
  Callback cb_;
};

// The stack's H.264 codec of the system (42e01f, packetization mode 1).
std::optional<webrtc::RtpCodecCapability> find_system_h264(const webrtc::RtpCapabilities& caps) {
  for (const auto& codec : caps.codecs) {
    if (codec.name != "H264") continue;
    auto profile = codec.parameters.find("profile-level-id");
    auto mode = codec.parameters.find("packetization-mode");
    // An entry that lacks either parameter is passed over instead of being matched on assumed
    // defaults.
    if (profile == codec.parameters.end() || mode == codec.parameters.end()) continue;
    // The stack may list H264 several times, once per profile and packetization mode, so the name
    // alone does not decide. Both values are compared as text, and the first full match is
    // returned.
    if (profile->second == kH264ProfileLevelId && mode->second == kH264PacketizationMode) return codec;
  }
  return std::nullopt;
}

// The header extensions a video section offers: mid, the two stream ids and
// the transport-wide sequence number; every other one the stack lets us stop
// is stopped.
void restrict_header_extensions(webrtc::RtpTransceiverInterface& transceiver) {
  static const std::set<std::string> kept = {
      webrtc::RtpExtension::kMidUri, webrtc::RtpExtension::kRidUri,
      webrtc::RtpExtension::kRepairedRidUri, webrtc::RtpExtension::kTransportSequenceNumberUri};
  // This is a working copy of the offered list. Each change below is submitted as the complete
  // list, so it also carries the changes accepted in earlier turns.
  auto extensions = transceiver.HeaderExtensionsToOffer();
  for (auto& ext : extensions) {
    if (kept.count(ext.uri) || ext.direction == webrtc::RtpTransceiverDirection::kStopped) continue;
    const auto before = ext.direction;
    ext.direction = webrtc::RtpTransceiverDirection::kStopped;
    // The stack refuses to stop the extensions it treats as mandatory.
    if (!transceiver.SetOfferedRtpHeaderExtensions(extensions).ok()) ext.direction = before;
  }
}

// Narrows a transceiver to the one codec found in the given capabilities, then trims its header
// extensions. The host passes the sender's capabilities and the viewer the receiver's. It has to
// run before the offer or answer is created, since that is when the preferences are read.
VoidResult restrict_to_h264(webrtc::RtpTransceiverInterface& transceiver,
                            const webrtc::RtpCapabilities& caps) {
  auto h264 = find_system_h264(caps);
  if (!h264) return WebRtcTransportError::webrtc("WebRTC 栈不支持 H.264 42e01f");
  // A list with one entry leaves out everything else, including other H.264 profiles and the
  // retransmission and redundancy codecs.
  std::vector<webrtc::RtpCodecCapability> preferred{*h264};
  auto error = transceiver.SetCodecPreferences(preferred);
  if (!error.ok()) return stack_error(error);
  restrict_header_extensions(transceiver);
  return {};
}

// Converts a textual address with port into the stack's type, or gives none when the text does not
// parse.
std::optional<rtc::SocketAddress> to_rtc_address(const std::string& text) {
  auto endpoint = parse_socket_address(text);
  if (!endpoint) return std::nullopt;
  const auto ip = endpoint->address();
  rtc::IPAddress rtc_ip;
  if (ip.is_v4()) {
    in_addr a{};
    const auto bytes = ip.to_v4().to_bytes();
    // Both sides hold the address in network byte order, so the bytes are copied as they are;
    // swapping them would reverse the address.
    std::memcpy(&a.s_addr, bytes.data(), bytes.size());
    rtc_ip = rtc::IPAddress(a);
  } else {
    in6_addr a{};
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(a.s6_addr, bytes.data(), bytes.size());
    rtc_ip = rtc::IPAddress(a);
  }
  return rtc::SocketAddress(rtc_ip, endpoint->port());
}

// Builds the peer connection on the signaling thread: sockets, network
// manager and port allocator on the network thread, then the connection.
VoidResult build_peer_connection(TransportCore& core, const std::vector<rtc::SocketAddress>& addresses,
                                 const WebRtcTransportConfig& config) {
  Engine& engine = *core.engine;
  std::string failure;
  std::unique_ptr<cricket::BasicPortAllocator> allocator;
  // The blocking call makes it sound to capture locals by reference and to read the failure text
  // right after it.
  engine.network()->BlockingCall([&] {
    std::vector<LocalPacketSocketFactory::BoundSocket> bound;
    failure = LocalPacketSocketFactory::bind_all(engine.network()->socketserver(), addresses, bound);
    // Leaving here destroys the sockets already bound, still on the network thread, and leaves the
    // core without a network manager or socket factory.
    if (!failure.empty()) return;
    std::vector<rtc::IPAddress> ips;
    // The manager gets addresses without ports; the ports stay with the bound sockets, which the
    // factory finds again by IP address.
    for (const auto& a : addresses) ips.push_back(a.ipaddr());
    core.network_manager = std::make_unique<LocalNetworkManager>(std::move(ips));
    core.socket_factory = std::make_unique<LocalPacketSocketFactory>(engine.network()->socketserver(),
                                                                     std::move(bound));
    // The allocator gets raw pointers to both objects. The core owns them and therefore must keep
    // them until the connection, which takes over the allocator, is gone.
    allocator = std::make_unique<cricket::BasicPortAllocator>(core.network_manager.get(),
                                                             core.socket_factory.get());
    allocator->set_flags(allocator->flags() | cricket::PORTALLOCATOR_DISABLE_TCP);
  });
  if (!failure.empty()) return WebRtcTransportError::webrtc(failure);

  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  // Transceivers, which both roles use below, exist in this form under unified plan.
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  rtc_config.servers = transport_detail::ice_servers_to_rtc(config.ice_servers);
  // With the relay policy ICE uses relayed candidates alone, so a configuration without a usable
  // TURN server finds no path.
  rtc_config.type = config.ice_policy == IcePolicy::Relay
                        ? webrtc::PeerConnectionInterface::kRelay
                        : webrtc::PeerConnectionInterface::kAll;
  // No TCP listener and no TCP candidates: ICE runs over the bound UDP
  // sockets only.
  rtc_config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  // One ICE transport for all sections, so each address carries exactly the
  // one socket that was bound for it.
  rtc_config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;

  // Taken before the move below empties the smart pointer. It stays valid afterwards because the
  // connection now owns the allocator and the core holds the connection.
  cricket::BasicPortAllocator* raw_allocator = allocator.get();
  // The handler is passed as a raw observer pointer, so it has to exist before this call and
  // outlive the connection.
  webrtc::PeerConnectionDependencies deps(core.handler.get());
  deps.allocator = std::move(allocator);
  auto created = engine.factory()->CreatePeerConnectionOrError(rtc_config, std::move(deps));
  if (!created.ok()) return stack_error(created.error());
  core.pc = created.MoveValue();
  // The connection resets the allocator's step delay while it sets it up;
  // without a delay the candidates are gathered in a few milliseconds.
  engine.network()->BlockingCall([raw_allocator] { raw_allocator->set_step_delay(0); });
  return {};
}

struct ControllerParts {
  rtc::scoped_refptr<webrtc::DataChannelInterface> control, clipboard, file;
};

}  // namespace

// Answers false when there is no connection at all. It reads the shared gathering state directly,
// without a trip to the signaling thread.
bool WebRtcTransport::gathering_complete() const {
  auto* core = peer_connection.core();
  return core && core->gathering->complete();
}

PeerConnection::PeerConnection(std::shared_ptr<TransportCore> core) : core_(std::move(core)) {}

// Configuration and addresses are checked before the engine is acquired, so bad input costs no
// stack resources. The configuration is taken by value and stays in the coroutine frame, where the
// build step on the signaling thread refers to it. Both roles get all event queues; then the host
// adds its screen track, while the viewer adds a receiving video section and the three data
// channels.
boost::asio::awaitable<Result<WebRtcTransport, WebRtcTransportError>> create_transport(
    WebRtcTransportConfig config, SignalingRole role, SecureRandomSource random) {
  if (auto checked = validate_transport_config(config); !checked) co_return checked.error();
  auto resolved = resolve_local_udp_addresses(config.udp_bind_addresses);
  if (!resolved) co_return resolved.error();
  std::vector<rtc::SocketAddress> addresses;
  for (const auto& text : *resolved) {
    auto address = to_rtc_address(text);
    if (!address) co_return WebRtcTransportError::invalid_bind_address(text);
    // The order of the resolved list is kept, and with it the order in which sockets are bound and
    // networks are named.
    addresses.push_back(*address);
  }

  auto engine = Engine::acquire();
  if (!engine) co_return engine.error();
  // Events are delivered through queues tied to the caller's executor, not to a thread of the
  // stack.
  auto ex = co_await boost::asio::this_coro::executor;

  // Each pair is split: the sending ends move into the event handler, the receiving ends into the
  // transport. When the core is destroyed its handler goes with it, and that ends all six streams
  // for their readers.
  auto [candidates_tx, candidates_rx] = EventQueue<LocalCandidateItem>::make(ex);
  auto [states_tx, states_rx] = EventQueue<PeerConnectionState>::make(ex);
  auto [control_tx, control_rx] = EventQueue<DataChannel>::make(ex);
  auto [clipboard_tx, clipboard_rx] = EventQueue<DataChannel>::make(ex);
  auto [file_tx, file_rx] = EventQueue<DataChannel>::make(ex);
  auto [tracks_tx, tracks_rx] = EventQueue<RemoteTrack>::make(ex);

  auto core = std::make_shared<TransportCore>(*engine, ex);
  // The handler is built after the core because it takes the core's gathering state, and before
  // the connection because the stack needs its observer at creation.
  core->handler = std::make_unique<TransportEventHandler>(
      *engine, ex, core->gathering, std::move(candidates_tx), std::move(states_tx),
      std::move(control_tx), std::move(clipboard_tx), std::move(file_tx), std::move(tracks_tx));

  WebRtcTransport transport;
  transport.gathering_timeout = config.gathering_timeout;
  transport.peer_connection = PeerConnection(core);
  transport.local_candidates = std::move(candidates_rx);
  transport.connection_states = std::move(states_rx);
  transport.incoming_control = std::move(control_rx);
  transport.incoming_clipboard = std::move(clipboard_rx);
  transport.incoming_file = std::move(file_rx);
  transport.remote_tracks = std::move(tracks_rx);
  transport.role = role;
  transport.ice_policy = config.ice_policy;

  // From here on a failure releases everything through the core.
  auto build_step = transport_detail::run_on_stack_thread<VoidResult>(
      (*engine)->signaling(), [raw = core.get(), &addresses, &config] {
        return build_peer_connection(*raw, addresses, config);
      });
  auto built = co_await std::move(build_step);
  if (!built) co_return built.error();

  if (role == SignalingRole::Host) {
    // The track record is made first, since its track id, stream id and SSRC feed the stack's
    // objects built in the next step.
    auto track = create_screen_video_track(random);
    if (!track) co_return WebRtcTransportError::video_track(track.error());
    transport.screen_track = *track;
    // The raw record pointer is backed by the shared pointer held in this frame across the await.
    auto track_step = transport_detail::run_on_stack_thread<VoidResult>(
        (*engine)->signaling(), [raw = core.get(), record = track->get()]() -> VoidResult {
          auto* factory = raw->engine->factory();
          raw->screen_source = rtc::make_ref_counted<IdleScreenSource>();
          raw->screen_track = factory->CreateVideoTrack(record->track_id(), raw->screen_source.get());
          if (!raw->screen_track) return WebRtcTransportError::webrtc("无法创建屏幕视频轨道");
          // The stream id groups the track for the remote side, which sees it in the description
          // together with the track id.
          auto sender = raw->pc->AddTrack(raw->screen_track, {record->stream_id()});
          if (!sender.ok()) return stack_error(sender.error());
          raw->screen_sender = sender.MoveValue();
          // Kept for the answer: answer_remote_offer writes this number into the SDP in place of
          // the one the stack chose.
          raw->screen_ssrc = record->ssrc();
          // Adding a track yields a sender and not its transceiver, so the transceiver is found by
          // comparing senders. The others are left as they are.
          for (const auto& transceiver : raw->pc->GetTransceivers()) {
            if (transceiver->sender() != raw->screen_sender) continue;
            auto restricted = restrict_to_h264(
                *transceiver, factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO));
            if (!restricted) return restricted;
          }
          return {};
        });
    auto added = co_await std::move(track_step);
    if (!added) co_return added.error();
    transport.screen_sender = ScreenSender{(*track)->ssrc()};
  } else {
    using Channels = Result<std::array<std::shared_ptr<DataChannelCore>, 3>, WebRtcTransportError>;
    auto channels_step = transport_detail::run_on_stack_thread<Channels>(
        (*engine)->signaling(), [raw = core.get()]() -> Channels {
          auto* factory = raw->engine->factory();
          webrtc::RtpTransceiverInit init;
          // The viewer sends no video, but its offer needs a video section for the host to send
          // into; this transceiver creates it.
          init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
          auto transceiver = raw->pc->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
          if (!transceiver.ok()) return stack_error(transceiver.error());
          auto restricted = restrict_to_h264(
              *transceiver.value(), factory->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO));
          if (!restricted) return restricted.error();
          std::array<std::shared_ptr<DataChannelCore>, 3> channels;
          // The order of the labels is a contract with the code after the await: index 0 becomes
          // the control channel, 1 the clipboard channel and 2 the file channel.
          const char* labels[3] = {kControlChannelLabel, kClipboardChannelLabel, kFileChannelLabel};
          for (int i = 0; i < 3; ++i) {
            // A null configuration selects the stack's defaults, an ordered and reliable channel.
            // The channels are created before any offer, so the first offer already contains the
            // data section and no second negotiation is needed for it.
            auto channel = raw->pc->CreateDataChannelOrError(labels[i], nullptr);
            // A failure at the second or third label drops the wrappers made so far together with
            // the local array.
            if (!channel.ok()) return stack_error(channel.error());
            channels[i] = DataChannelCore::wrap(raw->engine, raw->executor, channel.MoveValue());
          }
          return channels;
        });
    auto made = co_await std::move(channels_step);
    if (!made) co_return made.error();
    transport.control_channel = DataChannel((*made)[0]);
    transport.clipboard_channel = DataChannel((*made)[1]);
    transport.file_channel = DataChannel((*made)[2]);
  }
  co_return std::move(transport);
}

// Waits until gathering is complete or the transport's timeout has passed. The transport is taken
// by reference and read after the coroutine starts, so the caller must keep it alive until the
// wait is over.
boost::asio::awaitable<VoidResult> wait_ice_gathering_complete(const WebRtcTransport& transport) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto core = transport.peer_connection.shared_core();
  if (!core) co_return WebRtcTransportError::webrtc("PeerConnection 不存在");
  auto gathering = core->gathering;
  if (gathering->complete()) co_return VoidResult{};
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  // The deadline is set once, before the loop. With a timeout of 10 seconds and a wake after 4
  // that turns out not to be completion, the next turn waits for the remaining 6 and not for
  // another 10.
  timer.expires_after(transport.gathering_timeout);
  for (;;) {
    auto wake = gathering->register_waiter(ex);
    // Checked again after registering: gathering may have completed between the first check and
    // the registration, and that wake would have reached nobody.
    if (gathering->complete()) co_return VoidResult{};
    // Whichever wait finishes first cancels the other. Results come as tuples because this
    // operator treats an exception as a failed branch and would go on waiting for the other one.
    auto outcome = co_await (wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                             timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Looked at before the timer's result, so a completion that arrives together with the deadline
    // counts as success.
    if (gathering->complete()) co_return VoidResult{};
    if (outcome.index() == 1) co_return WebRtcTransportError(WebRtcTransportError::GatheringTimeout);
  }
}

// Reads the description on the signaling thread, where the connection changes it. The text holds
// the candidates gathered up to that moment; to get all of them, wait for gathering to complete
// first. Before an offer or answer has been applied locally there is nothing to read, and that is
// an error.
boost::asio::awaitable<Result<std::string, WebRtcTransportError>> local_description_sdp(
    const WebRtcTransport& transport) {
  using R = Result<std::string, WebRtcTransportError>;
  auto core = transport.peer_connection.shared_core();
  if (!core) co_return WebRtcTransportError::webrtc("本地 SDP 尚未设置");
  auto operation = transport_detail::run_on_stack_thread<R>(
      core->engine->signaling(), [raw = core.get()]() -> R {
        const auto* description = raw->pc ? raw->pc->local_description() : nullptr;
        if (!description) return WebRtcTransportError::webrtc("本地 SDP 尚未设置");
        std::string sdp;
        if (!description->ToString(&sdp)) return WebRtcTransportError::webrtc("本地 SDP 尚未设置");
        return sdp;
      });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

// Closes the connection on the signaling thread and returns once that is done. Without a core
// there is nothing to close, which counts as success. The core keeps its reference to the closed
// connection, so the objects are released later, by the core's destructor.
boost::asio::awaitable<VoidResult> await_peer_operation(const PeerConnection& peer_connection) {
  auto core = peer_connection.shared_core();
  if (!core) co_return VoidResult{};
  auto operation = transport_detail::run_on_stack_thread<VoidResult>(
      core->engine->signaling(), [raw = core.get()]() -> VoidResult {
        if (raw->pc) raw->pc->Close();
        return {};
      });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

// Runs two stack operations in a row, creating the offer and then setting it as the local
// description, and resumes the caller after the second. Each path through the callbacks reports
// once through the completion. The offer's text is fetched separately with local_description_sdp.
boost::asio::awaitable<VoidResult> create_local_offer(const WebRtcTransport& transport) {
  auto core = transport.peer_connection.shared_core();
  if (!core) co_return WebRtcTransportError::webrtc("PeerConnection 不存在");
  auto operation = transport_detail::on_stack_thread<VoidResult>(
      core->engine->signaling(), [raw = core.get()](Done<VoidResult> done) {
        // The callbacks hold this counted reference, so the connection object exists for as long
        // as they may run.
        auto pc = raw->pc;
        pc->CreateOffer(
            rtc::make_ref_counted<CreateDescriptionObserver>(
                [pc, done](std::unique_ptr<webrtc::SessionDescriptionInterface> offer,
                           webrtc::RTCError error) {
                  if (!offer) return done(stack_error(error));
                  // This is also what starts candidate gathering; creating the offer alone does
                  // not.
                  pc->SetLocalDescription(
                      std::move(offer), rtc::make_ref_counted<SetLocalObserver>([done](webrtc::RTCError e) {
                        if (!e.ok()) return done(stack_error(e));
                        done(VoidResult{});
                      }));
                })
                .get(),
            webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
      });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

// Parses the offer before going to the signaling thread, so malformed SDP is refused without
// touching the connection. Then come three stack operations in a fixed order: set the remote
// offer, create the answer, set it locally. The first error ends the chain.
boost::asio::awaitable<VoidResult> answer_remote_offer(const WebRtcTransport& transport,
                                                       const std::string& offer_sdp) {
  auto core = transport.peer_connection.shared_core();
  if (!core) co_return WebRtcTransportError::webrtc("PeerConnection 不存在");
  webrtc::SdpParseError parse_error;
  auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_sdp, &parse_error);
  if (!offer) co_return WebRtcTransportError::webrtc("远端 Offer SDP 无效: " + parse_error.description);
  // A lambda that captured the unique pointer itself could not be copied; the shared holder makes
  // it copyable. The description is moved out when used, so the lambda's body can do its work
  // once.
  auto shared = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(std::move(offer));
  auto operation = transport_detail::on_stack_thread<VoidResult>(
      core->engine->signaling(), [raw = core.get(), shared](Done<VoidResult> done) {
        auto pc = raw->pc;
        const std::uint32_t ssrc = raw->screen_ssrc;
        auto on_answer = [pc, done, ssrc](std::unique_ptr<webrtc::SessionDescriptionInterface> answer,
                                          webrtc::RTCError error) {
          if (!answer) return done(stack_error(error));
          // Zero means there is no screen track number to announce, and the stack's own answer is
          // used as it is.
          if (ssrc != 0) {
            // The stack picks the sender's SSRC itself; the answer announces
            // the screen track's own SSRC instead, which the stack then uses.
            std::string text;
            answer->ToString(&text);
            webrtc::SdpParseError reparse;
            // The description object is rebuilt from the edited text, because the SSRC was changed
            // in the text form and not in the object.
            auto replaced = webrtc::CreateSessionDescription(
                webrtc::SdpType::kAnswer, transport_detail::replace_sending_ssrc(text, ssrc), &reparse);
            if (!replaced) return done(WebRtcTransportError::webrtc(reparse.description));
            answer = std::move(replaced);
          }
          pc->SetLocalDescription(std::move(answer),
                                  rtc::make_ref_counted<SetLocalObserver>([done](webrtc::RTCError e) {
                                    if (!e.ok()) return done(stack_error(e));
                                    done(VoidResult{});
                                  }));
        };
        // The answer is derived from the remote offer, so creating it has to wait for this
        // completion; started earlier, it would fail for lack of an offer.
        pc->SetRemoteDescription(
            std::move(*shared),
            rtc::make_ref_counted<SetRemoteObserver>([pc, done, on_answer](webrtc::RTCError e) {
              if (!e.ok()) return done(stack_error(e));
              pc->CreateAnswer(rtc::make_ref_counted<CreateDescriptionObserver>(on_answer).get(),
                               webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
            }));
      });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

// Completes the exchange begun by create_local_offer. The stack accepts an answer only while a
// local offer is pending, so a call before the offer, or a second one after success, comes back as
// the stack's error.
boost::asio::awaitable<VoidResult> apply_remote_answer(const WebRtcTransport& transport,
                                                       const std::string& answer_sdp) {
  auto core = transport.peer_connection.shared_core();
  if (!core) co_return WebRtcTransportError::webrtc("PeerConnection 不存在");
  webrtc::SdpParseError parse_error;
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer_sdp, &parse_error);
  if (!answer) co_return WebRtcTransportError::webrtc("远端 Answer SDP 无效: " + parse_error.description);
  auto shared = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(std::move(answer));
  auto operation = transport_detail::on_stack_thread<VoidResult>(
      core->engine->signaling(), [raw = core.get(), shared](Done<VoidResult> done) {
        raw->pc->SetRemoteDescription(std::move(*shared),
                                      rtc::make_ref_counted<SetRemoteObserver>([done](webrtc::RTCError e) {
                                        if (!e.ok()) return done(stack_error(e));
                                        done(VoidResult{});
                                      }));
      });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

// Adds one candidate received from the other side. The remote description has to be set first,
// since the stack refuses candidates it cannot relate to one.
boost::asio::awaitable<VoidResult> add_remote_candidate(const WebRtcTransport& transport,
                                                        const std::string& candidate,
                                                        const std::optional<std::string>& sdp_mid,
                                                        std::optional<std::uint16_t> sdp_mline_index) {
  auto core = transport.peer_connection.shared_core();
  if (!core) co_return WebRtcTransportError::webrtc("PeerConnection 不存在");
  webrtc::SdpParseError parse_error;
  // An absent section name becomes an empty text and an absent index becomes 0, so a candidate
  // with neither is handed over for the first section. The caller owns the object returned by this
  // function, hence the smart pointer.
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
      sdp_mid.value_or(std::string()), sdp_mline_index.value_or(0), candidate, &parse_error));
  if (!parsed) co_return WebRtcTransportError::webrtc("远端 ICE Candidate 无效: " + parse_error.description);
  auto shared = std::make_shared<std::unique_ptr<webrtc::IceCandidateInterface>>(std::move(parsed));
  auto operation = transport_detail::on_stack_thread<VoidResult>(
      core->engine->signaling(), [raw = core.get(), shared](Done<VoidResult> done) {
        // The callback reports whether the candidate was accepted into the connection; it does not
        // say that a path through it works.
        raw->pc->AddIceCandidate(std::move(*shared), [done](webrtc::RTCError e) {
          if (!e.ok()) return done(stack_error(e));
          done(VoidResult{});
        });
      });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

// Polls until something differs from what the previous call returned, then gives all figures at
// once. The values to compare with are kept in the core, so they carry over between calls, and two
// readers on the same transport would each consume changes the other is waiting for. An unchanged
// connection keeps the caller waiting without a time limit.
boost::asio::awaitable<Result<ScreenFeedback, WebRtcTransportError>> read_screen_feedback(
    const WebRtcTransport& transport) {
  using R = Result<ScreenFeedback, WebRtcTransportError>;
  auto core = transport.peer_connection.shared_core();
  if (!core || !transport.screen_track) co_return WebRtcTransportError::webrtc("没有屏幕视频发送端");
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  // The stack reads the receiver's RTCP itself and shows it only through its
  // statistics; they are looked at once a second until they change.
  for (;;) {
    auto build_step0 = transport_detail::on_stack_thread<R>(
        core->engine->signaling(), [raw = core.get()](Done<R> done) {
          if (!raw->pc || !raw->screen_sender) return done(WebRtcTransportError::webrtc("没有屏幕视频发送端"));
          // Asking for one sender limits the report to its streams and what they refer to, such as
          // the transport's candidate pairs.
          raw->pc->GetStats(raw->screen_sender, rtc::make_ref_counted<StatsCallback>(
                                                    [done](const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
            ScreenFeedback out;
            // Statistics appear over time, so each value is tested before it is read, and a
            // missing one leaves the field at its default. The counts are running totals, not the
            // growth since the last look.
            for (const auto* s : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
              if (s->pli_count.is_defined()) out.pli_count = *s->pli_count;
              if (s->fir_count.is_defined()) out.fir_count = *s->fir_count;
              if (s->nack_count.is_defined()) out.outbound.nack_count = *s->nack_count;
              if (s->packets_sent.is_defined()) out.outbound.packets_sent = *s->packets_sent;
              if (s->bytes_sent.is_defined()) out.outbound.bytes_sent = *s->bytes_sent;
            }
            // This entry comes from the receiver's RTCP reports. Until one has arrived the loop
            // does not run and the report stays absent, which the comparison below takes into
            // account.
            for (const auto* s : report->GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>()) {
              ReceiverReportFigures rr;
              if (s->fraction_lost.is_defined()) rr.fraction_lost = *s->fraction_lost;
              if (s->packets_lost.is_defined()) rr.packets_lost = *s->packets_lost;
              if (s->jitter.is_defined()) rr.jitter_seconds = *s->jitter;
              if (s->round_trip_time.is_defined()) rr.round_trip_time_seconds = *s->round_trip_time;
              // The stack gives microseconds: 1500500 becomes 1500.5 milliseconds. The time also
              // serves as the report's identity when deciding whether it is new.
              rr.reported_at_ms = static_cast<double>(s->timestamp_us()) / 1000.0;
              out.report = rr;
            }
            for (const auto* s : report->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
              // ICE may list many pairs; the round-trip time is taken from a nominated one that
              // has already measured it, and the rest are ignored.
              if (s->nominated.is_defined() && *s->nominated && s->current_round_trip_time.is_defined()) {
                out.current_round_trip_time_seconds = *s->current_round_trip_time;
              }
            }
            done(std::move(out));
          }));
        });
    auto figures = co_await std::move(build_step0);
    if (!figures) co_return figures.error();
    // A report is new when none was seen before or its time differs. After one stamped 5000.0,
    // another look at 5000.0 is no news, while 6000.0 is, even if its loss figures are the same.
    const bool new_report =
        figures->report && (!core->last_report_at_ms || *core->last_report_at_ms != figures->report->reported_at_ms);
    // Keyframe requests count as news on their own, so the caller hears of them without waiting
    // for the next receiver report.
    const bool new_requests = figures->pli_count != core->last_pli || figures->fir_count != core->last_fir;
    if (new_report || new_requests) {
      // A look without a report keeps the earlier time, so the old report is not mistaken for a
      // new one when it shows up again.
      if (figures->report) core->last_report_at_ms = figures->report->reported_at_ms;
      core->last_pli = figures->pli_count;
      core->last_fir = figures->fir_count;
      // The totals are also published on the track record, as stored values and not as additions,
      // for readers that hold only the track.
      transport.screen_track->pli_count.store(figures->pli_count);
      transport.screen_track->fir_count.store(figures->fir_count);
      co_return std::move(*figures);
    }
    // Set afresh on each turn, so the second is counted from the end of one look to the start of
    // the next and slow looks do not pile up.
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A cancelled wait ends the call with an error; going on would poll again at once, without the
    // pause.
    if (ec) co_return WebRtcTransportError::webrtc("屏幕视频反馈等待被取消");
  }
}

}  // namespace crossprobe
