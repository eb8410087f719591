// Inside the transport: the WebRTC stack's threads and factory, shared by all
// peer connections of the process, and the bridge from the stack's threads
// back into the async runtime. Only the transport's own sources include this.
#pragma once

#include "protocol/error.hpp"
#include "remote_control/transport_config/transport_error.hpp"

#include <api/peer_connection_interface.h>
#include <api/scoped_refptr.h>
#include <rtc_base/thread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace cricket {
class SrtpSession;
}

namespace crossprobe::transport_detail {

// The network thread (with its socket server), the worker thread, the
// signaling thread and the factory on top of them. Made on first use and
// torn down when the last peer connection, data channel or track that uses
// it is gone.
class Engine {
 public:
  static Result<std::shared_ptr<Engine>, WebRtcTransportError> acquire();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  rtc::Thread* network() const { return network_.get(); }
  rtc::Thread* worker() const { return worker_.get(); }
  rtc::Thread* signaling() const { return signaling_.get(); }
  webrtc::PeerConnectionFactoryInterface* factory() const { return factory_.get(); }

  // True on one of the engine's own threads, where nothing may wait for them.
  bool on_own_thread() const;

  // Runs `f` on the signaling thread and waits until it has run. Used by the
  // releases of the handles, which cannot wait asynchronously; the signaling
  // thread never waits for the runtime, so this cannot deadlock.
  template <class F>
  void run_on_signaling(F&& f) const {
    if (signaling_->IsCurrent()) {
      f();
    } else {
      signaling_->BlockingCall(std::forward<F>(f));
    }
  }

 private:
  Engine() = default;
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  // A thread of its own that keeps the SRTP library initialised (see
  // acquire); the session is touched on that thread only.
  std::unique_ptr<rtc::Thread> srtp_thread_;
  struct WarmSrtp {
    std::unique_ptr<cricket::SrtpSession> session;
    ~WarmSrtp();
  };
  std::shared_ptr<WarmSrtp> srtp_warm_;
};

// Called exactly once, from any thread, with the outcome of a step that ran
// on one of the stack's threads.
template <class R>
using Done = std::function<void(R)>;

// Starts `start(done)` on `thread` and resumes the awaiting coroutine on its
// own executor once `done` has been called. The stack's thread never waits
// for the coroutine.
template <class R, class Start>
boost::asio::awaitable<R> on_stack_thread(rtc::Thread* thread, Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      [thread](auto handler, Start start) {
        using Handler = decltype(handler);
        auto ex = boost::asio::get_associated_executor(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        Done<R> done = [slot, ex](R r) {
          boost::asio::post(ex, [slot, r = std::move(r)]() mutable {
            if (!slot->has_value()) return;
            Handler h = std::move(**slot);
            slot->reset();
            std::move(h)(std::move(r));
          });
        };
        thread->PostTask([start = std::move(start), done = std::move(done)]() mutable {
          start(std::move(done));
        });
      },
      boost::asio::use_awaitable, std::move(start));
}

// The same for a step that finishes at once: `f()` runs on `thread` and its
// value is the result.
template <class R, class F>
boost::asio::awaitable<R> run_on_stack_thread(rtc::Thread* thread, F f) {
  return on_stack_thread<R>(thread, [f = std::move(f)](Done<R> done) mutable { done(f()); });
}

}  // namespace crossprobe::transport_detail
