// POST /v1/rendezvous/host/listen and /v1/rendezvous/host/heartbeat.
#include "identity/device_code.hpp"
#include "identity/host_listen_proof.hpp"
#include "rendezvous_server/handlers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace crossprobe::rendezvous {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

HttpResponse listen_error(http::status status, std::string_view code, std::string_view message) {
  return error_response(status, code, message);
}

HttpResponse rate_limited() {
  return listen_error(http::status::too_many_requests, "RATE_LIMITED", "请求过于频繁，请稍后重试");
}

// Answered from two places: when recording the presence reports a collision, and when the listener
// table holds the same code for another identity.
HttpResponse device_code_collision() {
  return listen_error(http::status::conflict, "DEVICE_CODE_COLLISION",
                      "设备代码冲突，请重新生成设备身份");
}

// Whatever way the listen request ends, also when its task is dropped
// half-way, the clean-up of its listener is started once.
class CleanupObligation {
 public:
  CleanupObligation(SharedState state, std::string code, std::uint64_t id)
      : state_(std::move(state)), code_(std::move(code)), id_(id) {}
  // Not copyable, since a second copy would start the same clean-up again.
  CleanupObligation(const CleanupObligation&) = delete;
  CleanupObligation& operator=(const CleanupObligation&) = delete;
  ~CleanupObligation() { discharge(); }
  void discharge() {
    // An empty state_ marks the obligation as met, so the destructor does nothing after an
    // explicit discharge.
    if (!state_) return;
    spawn_listener_cleanup(state_, std::move(code_), id_);
    state_.reset();
  }

 private:
  SharedState state_;
  std::string code_;
  std::uint64_t id_;
};

// Steps 1 to 4 of both routes: rate limit, proof, presence.
asio::awaitable<std::variant<VerifiedHost, HttpResponse>> admit_host(RendezvousServerState& state,
                                                                     const RequestContext& ctx,
                                                                     HostListenRequestPayload payload) {
  // The limit goes by the client's address without its port and comes first, so a refused client
  // costs no proof check.
  if (co_await check_rate_limit(state, ctx.client.address()) == RateVerdict::Refused) {
    co_return rate_limited();
  }
  auto verified = verify_host_proof(std::move(payload));
  if (auto* refused = std::get_if<HttpResponse>(&verified)) co_return std::move(*refused);
  auto& host = std::get<VerifiedHost>(verified);
  // Presence is recorded only for a proven identity. host refers into verified, which may
  // therefore be moved only after this call.
  if (co_await record_host_presence(state, host.device_code, host.host) ==
      PresenceRecord::Collision) {
    co_return device_code_collision();
  }
  co_return std::move(verified);
}

}  // namespace

std::variant<VerifiedHost, HttpResponse> verify_host_proof(HostListenRequestPayload payload) {
  if (payload.protocol_version != kProtocolVersion) {
    return listen_error(http::status::bad_request, "PROTOCOL_MISMATCH", "协议版本不兼容");
  }
  auto now = unix_time_secs();
  if (!now) return listen_error(http::status::service_unavailable, "CLOCK_UNAVAILABLE", "服务时间不可用");
  // Subtracts the smaller from the larger, since an unsigned difference would wrap for a proof
  // dated ahead of the clock. With now at 1000, an issued_at of 1060 gives 60 and passes; 939
  // gives 61 and is refused.
  std::uint64_t skew = *now > payload.issued_at ? *now - payload.issued_at : payload.issued_at - *now;
  if (skew > kMaxProofClockSkewSecs) {
    return listen_error(http::status::unauthorized, "HOST_PROOF_EXPIRED", "Host 身份证明已过期");
  }
  // The strings of payload are moved away here; from this point on only the returned record may be
  // read.
  auto verified = verify_host_listen_request(
      std::move(payload.host_device_id), std::move(payload.host_public_key),
      std::move(payload.host_display_name), std::move(payload.host_platform), payload.issued_at,
      std::move(payload.signature));
  if (!verified) {
    return listen_error(http::status::unauthorized, "INVALID_HOST_PROOF", "Host 身份证明无效");
  }
  // The code is derived from the verified id, so a client cannot pick one of its own.
  auto code = derive_device_code(verified->host_device_id);
  if (!code) return listen_error(http::status::bad_request, "INVALID_HOST", "Host 身份无效");
  return VerifiedHost{std::move(*verified), std::move(*code)};
}

// Admission does the whole work, as it records the presence; no listener is registered.
asio::awaitable<HttpResponse> handle_host_heartbeat(SharedState state, const RequestContext& ctx,
                                                    HostListenRequestPayload payload) {
  auto admitted = co_await admit_host(*state, ctx, std::move(payload));
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) co_return std::move(*refused);
  co_return empty_response(http::status::no_content);
}

// ctx is held by reference across the whole wait, so the caller must keep it alive until this
// coroutine ends.
asio::awaitable<std::optional<HttpResponse>> handle_host_listen(SharedState state,
                                                                const RequestContext& ctx,
                                                                HostListenRequestPayload payload) {
  auto admitted = co_await admit_host(*state, ctx, std::move(payload));
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) co_return std::move(*refused);
  VerifiedHost verified = std::move(std::get<VerifiedHost>(admitted));

  // The device code is the same on the host's next listen; this number tells one listen request
  // from another.
  const std::uint64_t listener_id = state->next_listener_id.fetch_add(1);
  auto [sender, receiver] = TicketHandoff::make(state->executor);

  {
    // Look-up and insertion share one lock, so two requests with the same code cannot both
    // register. The block ends the lock before the long wait, during which resolves need the
    // table.
    auto guard = co_await state->listeners.lock.lock();
    auto& table = state->listeners.value;
    if (auto it = table.find(verified.device_code); it != table.end()) {
      const auto& held = it->second.host;
      // Worked out before the unlock, because held points into the table and another task may
      // erase the entry afterwards.
      bool same = held.host_device_id == verified.host.host_device_id &&
                  held.host_public_key == verified.host.host_public_key;
      guard.unlock();
      if (same) {
        co_return listen_error(http::status::conflict, "HOST_ALREADY_LISTENING",
                               "Host 已存在活动监听");
      }
      co_return device_code_collision();
    }
    table.emplace(verified.device_code,
                  HostListener{verified.host, std::move(sender), listener_id});
  }
  // Sent after the entry is in the table and the lock is free, so a woken waiter can find the
  // listener.
  state->host_changed.notify_all();

  // Created only once this request has its own entry, so the conflict answers above start no
  // clean-up. No co_await lies between the insertion and this line, so a dropped task cannot leave
  // the entry behind.
  CleanupObligation cleanup(state, verified.device_code, listener_id);

  // The wait ends with a ticket (or the sender's end), the listen wait's
  // end, or the client's going away, whichever comes first. Which of them
  // counts is decided by closing the hand-over: a ticket that a resolve
  // managed to hand over before the close is answered even if the timer
  // fired at the same moment, and after the close no resolve can hand one
  // over, so no controller holds a ticket that this host never got.
  asio::steady_timer timer(state->executor);
  timer.expires_after(state->config.host_listen_wait);
  // The closure needs its name: the coroutine reads timer through it and would be left with a
  // dangling closure if it were a temporary. as_tuple turns the cancellation of a losing timer
  // into a value instead of an exception.
  auto timer_wait = [&timer]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto woken = co_await (receiver.wait() || timer_wait() || ctx.client_gone());
  // The index follows the order of the operands above: 0 is the hand-over, 1 the timer, 2 the
  // client's going away. Reordering them changes this test.
  const bool client_left = woken.index() == 2;

  std::optional<HttpResponse> answer;
  switch (receiver.close()) {
    case OneShotEnd::Received: {
      auto ticket = receiver.take();
      answer = json_response(http::status::ok, serialize_rendezvous_ticket(*ticket).view());
      break;
    }
    case OneShotEnd::SenderGone:
      answer = listen_error(http::status::service_unavailable, "HOST_LISTENER_CLOSED",
                            "Host 监听已关闭");
      break;
    case OneShotEnd::GaveUp:
      // answer stays empty here, which tells the serving loop to drop the connection without
      // writing.
      if (client_left) break;  // nobody to answer; the clean-up removes the listener
      // Awaited before the 204 goes out, so a host that listens again at once does not meet its
      // own old entry and get HOST_ALREADY_LISTENING.
      co_await remove_listener_if_current(*state, verified.device_code, listener_id);
      answer = empty_response(http::status::no_content);
      break;
  }
  cleanup.discharge();
  co_return answer;
}

}  // namespace crossprobe::rendezvous
