#include "remote_control/transport/webrtc_engine.hpp"

#include "protocol/log.hpp"
#include "remote_control/transport/ice_parsing/ice_parsing.hpp"

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <pc/srtp_session.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_stream_adapter.h>

#include <sys/random.h>

#include <mutex>
#include <thread>

namespace crossprobe::transport_detail {
namespace {

// The media engine hands out video payload types in the order of these
// formats, two per format (the codec and its retransmission format), from
// 96. The three formats ahead of H.264 are there only so that H.264 lands on
// 102; every transceiver restricts itself to H.264 alone, so they are never
// offered or answered.
std::vector<webrtc::SdpVideoFormat> engine_video_formats() {
  return {
      webrtc::SdpVideoFormat("VP8"),
      webrtc::SdpVideoFormat("VP9", {{"profile-id", "0"}}),
      webrtc::SdpVideoFormat("VP9", {{"profile-id", "2"}}),
      webrtc::SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                                      {"packetization-mode", "1"},
                                      {"profile-level-id", "42e01f"}}),
  };
}

class VideoEncoders final : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return engine_video_formats();
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    return inner_->CreateVideoEncoder(format);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> inner_ = webrtc::CreateBuiltinVideoEncoderFactory();
};

class VideoDecoders final : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return engine_video_formats();
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    return inner_->CreateVideoDecoder(format);
  }

 private:
  std::unique_ptr<webrtc::VideoDecoderFactory> inner_ = webrtc::CreateBuiltinVideoDecoderFactory();
};

std::mutex g_engine_mutex;
std::weak_ptr<Engine> g_engine;

}  // namespace

Result<std::shared_ptr<Engine>, WebRtcTransportError> Engine::acquire() {
  std::lock_guard lock(g_engine_mutex);
  if (auto existing = g_engine.lock()) return existing;
  quiet_stack_logging();

  std::shared_ptr<Engine> engine(new Engine());
  engine->network_ = rtc::Thread::CreateWithSocketServer();
  engine->worker_ = rtc::Thread::Create();
  engine->signaling_ = rtc::Thread::Create();
  engine->network_->SetName("cp-webrtc-net", nullptr);
  engine->worker_->SetName("cp-webrtc-work", nullptr);
  engine->signaling_->SetName("cp-webrtc-sig", nullptr);
  if (!engine->network_->Start() || !engine->worker_->Start() || !engine->signaling_->Start()) {
    return WebRtcTransportError::webrtc("无法启动 WebRTC 线程");
  }
  engine->factory_ = webrtc::CreatePeerConnectionFactory(
      engine->network_.get(), engine->worker_.get(), engine->signaling_.get(),
      /*default_adm=*/nullptr, webrtc::CreateBuiltinAudioEncoderFactory(),
      webrtc::CreateBuiltinAudioDecoderFactory(), std::make_unique<VideoEncoders>(),
      std::make_unique<VideoDecoders>(), /*audio_mixer=*/nullptr, /*audio_processing=*/nullptr);
  if (!engine->factory_) {
    return WebRtcTransportError::webrtc("无法创建 PeerConnectionFactory");
  }
  // The SRTP library runs its self-tests when the first SRTP session of the
  // process is keyed, which takes tens of milliseconds and would otherwise
  // fall between the DTLS handshake and the connection coming up. A session
  // that never protects a packet is keyed here instead, on a thread of its
  // own while the connection is being set up, and holds the library
  // initialised for the engine's life.
  engine->srtp_warm_ = std::make_shared<WarmSrtp>();
  engine->srtp_thread_ = rtc::Thread::Create();
  engine->srtp_thread_->SetName("cp-webrtc-srtp", nullptr);
  if (engine->srtp_thread_->Start()) engine->srtp_thread_->PostTask([warm = engine->srtp_warm_] {
    std::uint8_t key[30];
    if (::getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) return;
    auto session = std::make_unique<cricket::SrtpSession>();
    if (session->SetSend(rtc::kSrtpAes128CmSha1_80, key, sizeof key, {})) {
      warm->session = std::move(session);
    }
  });
  g_engine = engine;
  return engine;
}

Engine::WarmSrtp::~WarmSrtp() = default;

bool Engine::on_own_thread() const {
  return (network_ && network_->IsCurrent()) || (worker_ && worker_->IsCurrent()) ||
         (signaling_ && signaling_->IsCurrent());
}

Engine::~Engine() {
  const bool own = on_own_thread();
  auto teardown = [factory = std::move(factory_), network = std::move(network_),
                   worker = std::move(worker_), signaling = std::move(signaling_),
                   warm = std::move(srtp_warm_), srtp = std::move(srtp_thread_)]() mutable {
    // The session belongs to its own thread; the call also waits for a
    // warm-up that has not run yet.
    if (srtp && warm) {
      srtp->BlockingCall([&] { warm->session.reset(); });
      srtp->Stop();
    }
    factory = nullptr;
    if (signaling) signaling->Stop();
    if (worker) worker->Stop();
    if (network) network->Stop();
    signaling.reset();
    worker.reset();
    network.reset();
  };
  if (!own) {
    teardown();
    return;
  }
  // A thread cannot stop itself; every handle hands its last reference back
  // to the runtime, so this is reached only if that was skipped.
  log::debug("WebRTC engine released on its own thread; tearing down on a helper thread");
  std::thread(std::move(teardown)).detach();
}

}  // namespace crossprobe::transport_detail
