// Data channels, remote tracks and the event handler: everything that the
// stack calls back into on its signaling thread.
#include "protocol/log.hpp"
#include "remote_control/transport/transport_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace crossprobe {

using transport_detail::DataChannelCore;
using transport_detail::Engine;

std::string_view debug_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, a compiler can
  // warn when a new state is not handled.
  return "New";
}

std::string_view debug_name(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting: return "Connecting";
    case DataChannelState::Open: return "Open";
    case DataChannelState::Closing: return "Closing";
    case DataChannelState::Closed: return "Closed";
  }
  return "Connecting";
}

namespace {

DataChannelState from_stack(webrtc::DataChannelInterface::DataState state) {
  switch (state) {
    case webrtc::DataChannelInterface::kConnecting: return DataChannelState::Connecting;
    case webrtc::DataChannelInterface::kOpen: return DataChannelState::Open;
    case webrtc::DataChannelInterface::kClosing: return DataChannelState::Closing;
    case webrtc::DataChannelInterface::kClosed: return DataChannelState::Closed;
  }
  // A value unknown to this mapping counts as Closed, so the channel is not taken for usable.
  return DataChannelState::Closed;
}

PeerConnectionState from_stack(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return PeerConnectionState::New;
    case S::kConnecting: return PeerConnectionState::Connecting;
    case S::kConnected: return PeerConnectionState::Connected;
    case S::kDisconnected: return PeerConnectionState::Disconnected;
    case S::kFailed: return PeerConnectionState::Failed;
    case S::kClosed: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

}  // namespace

// ---------------------------------------------------------------------------
namespace transport_detail {

// Wakes the waiters registered so far. A second call finds an empty list and wakes nobody twice.
void GatheringState::mark_complete() {
  std::vector<std::shared_ptr<Wake>> waiters;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that register_waiter holds for its check, so a waiter is either in the
    // list swapped out here or sees the flag; no wake-up is lost between the two.
    complete_.store(true);
    waiters.swap(waiters_);
  }
  // Sent after the lock is released, so no waiter's wake-up runs while mutex_ is held.
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

std::shared_ptr<GatheringState::Wake> GatheringState::register_waiter(
    const boost::asio::any_io_executor& ex) {
  // Room for one signal lets the wake-up be stored when it is sent before the caller has started
  // to receive.
  auto wake = std::make_shared<Wake>(ex, 1);
  std::lock_guard lock(mutex_);
  if (complete_.load()) {
    // Gathering has already finished and mark_complete may not run again, so the new waiter gets
    // its signal at once.
    wake->try_send(boost::system::error_code{});
  } else {
    waiters_.push_back(wake);
  }
  return wake;
}

// The event queue has no practical size limit, so the callbacks, which do not look at the result
// of try_send, are not refused for lack of room. Unread messages stay in memory until next_event
// takes them.
DataChannelCore::DataChannelCore(std::shared_ptr<Engine> e, const boost::asio::any_io_executor& ex)
    : engine(std::move(e)), events(ex, std::numeric_limits<std::size_t>::max()) {}

// Builds the core completely before registering it, because callbacks may use its label, channel
// and state as soon as it is an observer. The stack gets a raw pointer that owns nothing, which is
// why the destructor has to unregister it.
std::shared_ptr<DataChannelCore> DataChannelCore::wrap(
    std::shared_ptr<Engine> engine, const boost::asio::any_io_executor& ex,
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto core = std::make_shared<DataChannelCore>(std::move(engine), ex);
  core->label = channel->label();
  core->channel = std::move(channel);
  core->state.store(from_stack(core->channel->state()));
  // Messages that arrived before anyone listened are handed over here, in
  // order, before any later message or state change.
  core->channel->RegisterObserver(core.get());
  // A channel that is already closed may report no further state change, so its end is queued
  // here; if OnStateChange reports it as well, push_end_once drops the duplicate.
  if (core->channel->state() == webrtc::DataChannelInterface::kClosed) core->push_end_once();
  return core;
}

DataChannelCore::~DataChannelCore() {
  // The channel is null when a core was constructed but wrap had not yet given it one; there is
  // nothing to unregister then.
  if (!channel) return;
  // Unregistering on the thread that delivers callbacks keeps one from running into a
  // half-destroyed object. The lambda captures this, so it has to finish before the destructor
  // does. The observer goes first, then the reference.
  engine->run_on_signaling([this] {
    channel->UnregisterObserver();
    channel = nullptr;
  });
}

void DataChannelCore::OnStateChange() {
  const auto now = channel->state();
  // Stored before the end event is queued, so a reader that receives the end from here already
  // finds Closed in ready_state.
  state.store(from_stack(now));
  if (now == webrtc::DataChannelInterface::kClosed) push_end_once();
}

void DataChannelCore::OnMessage(const webrtc::DataBuffer& buffer) {
  // The end is the last event of the queue; a message arriving after it is dropped.
  if (end_pushed_) return;
  DataChannelEvent event;
  event.kind = DataChannelEvent::Kind::Message;
  event.binary = buffer.binary;
  event.data = SecretBytes(buffer.data.cdata(), buffer.data.size());
  events.try_send(boost::system::error_code{}, std::move(event));
}

// Queues the single closing event, whichever of wrap and OnStateChange gets here first: End when
// the channel carries no error, otherwise Error with the stack's message.
void DataChannelCore::push_end_once() {
  if (end_pushed_) return;
  end_pushed_ = true;
  DataChannelEvent event;
  const webrtc::RTCError error = channel->error();
  if (error.ok()) {
    event.kind = DataChannelEvent::Kind::End;
  } else {
    event.kind = DataChannelEvent::Kind::Error;
    event.error = error.message();
  }
  events.try_send(boost::system::error_code{}, std::move(event));
}

RemoteTrackCore::RemoteTrackCore(std::shared_ptr<Engine> e,
                                 rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> t)
    : engine(std::move(e)), track(std::move(t)) {
  // Read once here so that RemoteTrack can return references to these strings without calling into
  // the stack.
  id = track->id();
  kind = track->kind();
}

RemoteTrackCore::~RemoteTrackCore() {
  if (!track) return;
  // Drops this core's track reference on the signaling thread, whichever thread destroys the core.
  engine->run_on_signaling([this] { track = nullptr; });
}

TransportEventHandler::TransportEventHandler(std::shared_ptr<Engine> engine,
                                             boost::asio::any_io_executor ex,
                                             std::shared_ptr<GatheringState> gathering,
                                             EventQueue<LocalCandidateItem>::Sender candidates,
                                             EventQueue<PeerConnectionState>::Sender states,
                                             EventQueue<DataChannel>::Sender control,
                                             EventQueue<DataChannel>::Sender clipboard,
                                             EventQueue<DataChannel>::Sender file,
                                             EventQueue<RemoteTrack>::Sender tracks)
    : engine_(std::move(engine)),
      ex_(std::move(ex)),
      gathering_(std::move(gathering)),
      candidates_(std::move(candidates)),
      states_(std::move(states)),
      control_(std::move(control)),
      clipboard_(std::move(clipboard)),
      file_(std::move(file)),
      tracks_(std::move(tracks)) {}

void TransportEventHandler::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  std::string line;
  // The null check has to come first, as ToString is called on the candidate. A failure is queued
  // as a text item in the candidates' own queue, so the reader learns of it in order.
  if (!candidate || !candidate->ToString(&line)) {
    candidates_.push(LocalCandidateItem(std::string("无法转换本地 ICE Candidate")));
    return;
  }
  LocalIceCandidate init;
  init.candidate = std::move(line);
  init.sdp_mid = candidate->sdp_mid();
  const int index = candidate->sdp_mline_index();
  // Only an index that fits 16 bits is passed on: 0 and 65535 are, while -1 or 65536 leaves the
  // field as it was initialised and the candidate is still queued.
  if (index >= 0 && index <= std::numeric_limits<std::uint16_t>::max()) {
    init.sdp_mline_index = static_cast<std::uint16_t>(index);
  }
  candidates_.push(LocalCandidateItem(std::move(init)));
}

void TransportEventHandler::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState state) {
  // Intermediate gathering states are ignored; only completion releases those waiting on the
  // shared GatheringState.
  if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete) gathering_->mark_complete();
}

void TransportEventHandler::OnConnectionChange(
    webrtc::PeerConnectionInterface::PeerConnectionState state) {
  states_.push(from_stack(state));
}

// Routes a channel opened by the peer to the queue that matches its label. The label is compared
// exactly, and a null sender afterwards means that nothing matched.
void TransportEventHandler::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  if (!channel) return;
  const std::string label = channel->label();
  EventQueue<DataChannel>::Sender* sender = nullptr;
  if (label == kControlChannelLabel) {
    sender = &control_;
  } else if (label == kClipboardChannelLabel) {
    sender = &clipboard_;
  } else if (label == kFileChannelLabel) {
    sender = &file_;
  }
  // Any other label is released here and reaches nobody.
  if (!sender) return;
  // The wrapper registers its observer before the handle is queued, so messages that arrive before
  // the reader picks the channel up wait in its event queue.
  sender->push(DataChannel(DataChannelCore::wrap(engine_, ex_, std::move(channel))));
}

void TransportEventHandler::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  // Transceiver, receiver and track are checked in turn, since each is reached through the one
  // before; without a track nothing is queued.
  if (!transceiver || !transceiver->receiver()) return;
  auto track = transceiver->receiver()->track();
  if (!track) return;
  log::info("WebRTC Controller 已注册远端视频 Track");
  tracks_.push(RemoteTrack(std::make_shared<RemoteTrackCore>(engine_, std::move(track))));
}

}  // namespace transport_detail

// ---------------------------------------------------------------------------
DataChannel::DataChannel(std::shared_ptr<DataChannelCore> core) : core_(std::move(core)) {}

const std::string& DataChannel::label() const {
  // A static empty string gives a handle without a core something that outlives the returned
  // reference.
  static const std::string none;
  return core_ ? core_->label : none;
}

DataChannelState DataChannel::ready_state() const {
  // Returns the copy kept by wrap and OnStateChange instead of asking the stack, so it may briefly
  // lag behind the channel.
  return core_ ? core_->state.load() : DataChannelState::Closed;
}

boost::asio::awaitable<Result<void, WebRtcTransportError>> DataChannel::send(
    std::span<const std::uint8_t> bytes, bool binary) {
  using R = Result<void, WebRtcTransportError>;
  if (!core_) co_return WebRtcTransportError::webrtc("DataChannel 不存在");
  // The coroutine keeps the channel alive until the stack thread is done
  // with it.
  auto core = core_;
  // Copies the payload, so the caller's span is not needed from here on. The body starts only when
  // the awaitable is awaited, so the span must stay valid until then.
  rtc::CopyOnWriteBuffer buffer(bytes.data(), bytes.size());
  auto operation = transport_detail::run_on_stack_thread<R>(
      core->engine->signaling(), [raw = core.get(), buffer = std::move(buffer), binary]() -> R {
        // Checked in the same signaling-thread task as Send, so no other task on that thread can
        // close the channel between the two.
        if (raw->channel->state() != webrtc::DataChannelInterface::kOpen) {
          return WebRtcTransportError::webrtc("DataChannel " + raw->label + " 未打开");
        }
        if (!raw->channel->Send(webrtc::DataBuffer(buffer, binary))) {
          return WebRtcTransportError::webrtc("DataChannel " + raw->label + " 发送失败");
        }
        return {};
      });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

// Waits for the next message or the end. The first End or Error taken from the queue is remembered
// in end_seen, and later calls return it again instead of waiting on a queue that gets nothing
// more.
boost::asio::awaitable<DataChannelEvent> DataChannel::next_event() {
  if (!core_) co_return DataChannelEvent{};
  auto core = core_;
  {
    // Held only while end_seen is read and released before the wait below; a mutex kept across a
    // co_await could block other readers or be unlocked on a different thread.
    std::lock_guard lock(core->reader_mutex);
    if (core->end_seen) {
      DataChannelEvent again;
      again.kind = core->end_seen->kind;
      again.error = core->end_seen->error;
      co_return again;
    }
  }
  auto [ec, event] = co_await core->events.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A failed receive is returned as an Error event but not remembered, so the next call goes back
  // to the queue.
  if (ec) {
    DataChannelEvent end;
    end.kind = DataChannelEvent::Kind::Error;
    end.error = ec.message();
    co_return end;
  }
  if (event.kind != DataChannelEvent::Kind::Message) {
    std::lock_guard lock(core->reader_mutex);
    DataChannelEvent copy;
    // Only kind and error are kept, since a closing event carries no payload; the event itself is
    // still returned to this caller.
    copy.kind = event.kind;
    copy.error = event.error;
    core->end_seen = std::move(copy);
  }
  co_return std::move(event);
}

// Returns without waiting for the channel to close. Readers learn of it from the end event that
// OnStateChange queues once the stack reports the channel closed.
void DataChannel::close() {
  if (!core_) return;
  // A weak reference keeps a pending close from prolonging the core's life; if the last handle is
  // gone by then, the task does nothing.
  std::weak_ptr<DataChannelCore> weak = core_;
  core_->engine->signaling()->PostTask([weak] {
    if (auto core = weak.lock()) {
      if (core->channel) core->channel->Close();
    }
  });
}

RemoteTrack::RemoteTrack(std::shared_ptr<transport_detail::RemoteTrackCore> core)
    : core_(std::move(core)) {}

const std::string& RemoteTrack::id() const {
  // Same fallback as DataChannel::label: without a core the reference points to a static empty
  // string.
  static const std::string none;
  return core_ ? core_->id : none;
}

const std::string& RemoteTrack::kind() const {
  static const std::string none;
  return core_ ? core_->kind : none;
}

}  // namespace crossprobe
