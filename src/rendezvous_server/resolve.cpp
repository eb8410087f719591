// POST /v1/rendezvous/resolve: take the host's listener, mint a ticket, hand
// it to the host and answer the controller with the same ticket.
#include "identity/device_code.hpp"
#include "identity/secure_random.hpp"
#include "protocol/base64url.hpp"
#include "protocol/log.hpp"
#include "protocol/vocabulary.hpp"
#include "rendezvous_server/handlers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace crossprobe::rendezvous {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// n counts random bytes, not characters: base64url makes the text a third longer, so 24 bytes give
// 32 characters.
Result<SecretString, RendezvousServerError> random_token_base64url(std::size_t n) {
  SecretBytes raw(n);
  if (!fill_secure_random(raw.span())) {
    return RendezvousServerError(RendezvousServerError::RandomSource);
  }
  return base64url::encode_secret(raw.span());
}

// Joins prefix, hyphen and token, so "session" with n = 24 gives "session-" and 32 characters. A
// failure of the random source is passed on unchanged.
Result<std::string, RendezvousServerError> random_prefixed_id(std::string_view prefix,
                                                             std::size_t n) {
  auto token = random_token_base64url(n);
  if (!token) return token.error();
  std::string id(prefix);
  id += '-';
  id += token->view();
  return id;
}

// Everything that can fail runs first and returns its error at once, so the ticket is filled in
// only when the time and all four random values are at hand. The host fields come from the
// listener's own request, the mode and capabilities from the controller's.
Result<RendezvousTicketPayload, RendezvousServerError> mint_ticket(
    const RendezvousServerConfig& config, const ResolveRequestPayload& request,
    const RendezvousHostListenRequest& host) {
  auto now = unix_time_secs();
  if (!now) return now.error();
  auto ticket_id = random_prefixed_id("ticket", 16);
  if (!ticket_id) return ticket_id.error();
  auto session_id = random_prefixed_id("session", 24);
  if (!session_id) return session_id.error();
  auto bearer = random_token_base64url(32);
  if (!bearer) return bearer.error();
  auto nonce = random_token_base64url(16);
  if (!nonce) return nonce.error();

  auto ttl = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(config.ticket_ttl).count());
  // Tests by subtraction because the sum itself could wrap round. With a ttl of 300 and a clock 10
  // below the maximum, now + ttl would come out as 289, long in the past; the expiry is capped at
  // the maximum instead.
  std::uint64_t expires_at = *now > std::numeric_limits<std::uint64_t>::max() - ttl
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : *now + ttl;

  RendezvousTicketPayload t;
  t.protocol_version = kProtocolVersion;
  t.ticket_id = std::move(*ticket_id);
  t.session_id = std::move(*session_id);
  t.controller_device_id = request.controller_device_id;
  t.host_device_id = host.host_device_id;
  t.host_public_key = host.host_public_key;
  t.host_display_name = host.host_display_name;
  t.host_platform = host.host_platform;
  t.mode = request.mode;
  t.requested_capabilities = request.requested_capabilities;
  t.nonce = std::move(*nonce);
  t.expires_at = expires_at;
  t.signaling.endpoint = config.signaling_endpoint;
  t.signaling.bearer_token = std::move(*bearer);
  t.ice_servers = config.ice_servers;
  return t;
}

namespace {

HttpResponse resolve_error(http::status status, std::string_view code, std::string_view message) {
  return error_response(status, code, message);
}

bool contains(const std::vector<RemoteCapability>& list, RemoteCapability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

struct HostAbsent {};
struct NoListenerInTime {};
using TakeOutcome = std::variant<HostListener, HostAbsent, NoListenerInTime>;

// Finds and erases under one hold of the lock, so two resolves for the same code cannot both get
// the same listener. The entry then belongs to the caller; an empty result means that the table
// held none for this code.
asio::awaitable<std::optional<HostListener>> take_listener_entry(RendezvousServerState& state,
                                                                const std::string& code) {
  std::optional<HostListener> taken;
  auto guard = co_await state.listeners.lock.lock();
  auto it = state.listeners.value.find(code);
  if (it != state.listeners.value.end()) {
    taken.emplace(std::move(it->second));
    state.listeners.value.erase(it);
  }
  co_return taken;
}

asio::awaitable<bool> host_present(RendezvousServerState& state, const std::string& code) {
  auto guard = co_await state.presence.lock.lock();
  co_return state.presence.value.present(code, MonoClock::now());
}

// Waits for a listener up to a deadline, but gives up early once the host does not count as
// present. Each round registers a waiter, tries to take the listener, checks presence and then
// sleeps until a notification or the deadline.
asio::awaitable<TakeOutcome> take_listener(RendezvousServerState& state, const std::string& code) {
  // Fixed once for all rounds, so wake-ups caused by other hosts do not lengthen the wait.
  const MonoInstant deadline = MonoClock::now() + kResolveListenerWait;
  asio::steady_timer timer(state.executor);
  for (;;) {
    // Registered before the tables are looked at, so that a listener that
    // arrives between the look and the wait still wakes this resolve.
    auto waiter = state.host_changed.waiter(state.executor);
    if (auto taken = co_await take_listener_entry(state, code)) co_return std::move(*taken);
    // Asked only after no listener was found: a listener in the table is enough, whatever the
    // presence table says.
    if (!co_await host_present(state, code)) co_return HostAbsent{};
    MonoInstant now = MonoClock::now();
    if (now < deadline) {
      timer.expires_at(deadline);
      auto timer_wait = [&timer]() -> asio::awaitable<void> {
        // With as_tuple, a cancelled timer ends with an error value instead of an exception.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      };
      // The wait that ends first cancels the other. Neither tells which host changed, so the next
      // round looks at the tables again.
      co_await (waiter->wait() || timer_wait());
      continue;
    }
    // Past the deadline, one last look catches a listener that was added while the presence check
    // was under way.
    if (auto taken = co_await take_listener_entry(state, code)) co_return std::move(*taken);
    co_return NoListenerInTime{};
  }
}

}  // namespace

// The state is taken by value, so the tables stay alive while this coroutine is suspended. The
// context is a reference and must be kept alive by the caller.
asio::awaitable<HttpResponse> handle_resolve(SharedState state, const RequestContext& ctx,
                                             ResolveRequestPayload payload) {
  // Comes before the checks of the payload, so invalid requests use up the address's allowance
  // too.
  if (co_await check_rate_limit(*state, ctx.client.address()) == RateVerdict::Refused) {
    co_return resolve_error(http::status::too_many_requests, "RATE_LIMITED",
                            "请求过于频繁，请稍后重试");
  }
  if (payload.protocol_version != kProtocolVersion) {
    co_return resolve_error(http::status::bad_request, "PROTOCOL_MISMATCH", "协议版本不兼容");
  }
  // Clipboard counts only when both reading and writing are asked for; with just one of them, the
  // comparison below is made with clipboard off.
  const bool clipboard = contains(payload.requested_capabilities, RemoteCapability::ClipboardRead) &&
                         contains(payload.requested_capabilities, RemoteCapability::ClipboardWrite);
  auto code = normalize_device_code(payload.device_code);
  const auto invalid_request = [] {
    return resolve_error(http::status::bad_request, "INVALID_REQUEST", "连接请求无效");
  };
  if (!code) co_return invalid_request();
  if (is_invalid_identifier(payload.controller_device_id) ||
      (payload.mode != SessionMode::View && payload.mode != SessionMode::RequestControl)) {
    co_return invalid_request();
  }
  // The list must equal the one for the mode; a subset is not accepted either.
  if (payload.requested_capabilities != capabilities_for_mode(payload.mode, clipboard)) {
    co_return resolve_error(http::status::bad_request, "CAPABILITY_MISMATCH",
                            "请求能力与会话模式不匹配");
  }
  log::info("远程连接阶段: role=controller stage=resolve_received");

  TakeOutcome taken = co_await take_listener(*state, *code);
  if (std::holds_alternative<HostAbsent>(taken)) {
    log::info("远程连接阶段: role=controller stage=host_offline");
    co_return resolve_error(http::status::not_found, "HOST_OFFLINE", "目标设备当前不在线");
  }
  if (std::holds_alternative<NoListenerInTime>(taken)) {
    log::warn("远程连接阶段: role=controller stage=host_listener_unavailable");
    co_return resolve_error(http::status::service_unavailable, "HOST_LISTENER_UNAVAILABLE",
                            "目标设备在线，但接入监听暂未就绪，请重试");
  }
  // The listener has left the table and no path below puts it back, so a failure from here on uses
  // up the host's listen request.
  HostListener listener = std::move(std::get<HostListener>(taken));

  auto ticket = mint_ticket(state->config, payload, listener.host);
  if (!ticket) {
    log::warn("远程连接阶段: role=controller stage=ticket_build_failed");
    // Releasing the listener closes its sending end: the host's listen
    // request answers that its listener was closed.
    { HostListener dropped = std::move(listener); }
    co_return resolve_error(http::status::service_unavailable, "TICKET_UNAVAILABLE",
                            "暂时无法创建会话票据");
  }

  {
    // The ticket is entered before the host receives it, so its session is already in the table
    // when either side first uses the ticket. The block ends the lock before the handoff.
    auto guard = co_await state->tickets.lock.lock();
    state->tickets.value.insert(ticket->session_id,
                                IssuedTicket{ticket->signaling.bearer_token, ticket->expires_at});
  }

  // The host gets a copy, because the original is still needed for the controller's answer or for
  // the removal below.
  RendezvousTicketPayload for_host = *ticket;
  if (listener.ticket_sender.send(for_host)) {
    log::info("远程连接阶段: role=controller stage=host_ticket_delivered");
    co_return json_response(http::status::ok, serialize_rendezvous_ticket(*ticket).view());
  }
  {
    // The handoff failed, so the entry made above is taken back and no ticket stays on record for
    // a session that neither side was given.
    auto guard = co_await state->tickets.lock.lock();
    state->tickets.value.remove(ticket->session_id);
  }
  log::warn("远程连接阶段: role=controller stage=host_ticket_delivery_failed");
  // Same code as for an absent host, but with status 409 instead of 404: a listener was found, yet
  // the handoff to it failed.
  co_return resolve_error(http::status::conflict, "HOST_OFFLINE", "目标设备监听已失效，请重试");
}

}  // namespace crossprobe::rendezvous
