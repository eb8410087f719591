// The check in front of the signaling WebSocket: only holders of a ticket
// that the resolve route issued get through, as often as they like until it
// expires.
#include "protocol/form_query.hpp"
#include "rendezvous_server/handlers.hpp"

#include <boost/beast/http/field.hpp>

namespace crossprobe::rendezvous {

namespace asio = boost::asio;

namespace {

// The bearer token of the first "Authorization" header, or nothing.
std::optional<std::string_view> bearer_token_of(const HttpRequest& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return v.substr(kPrefix.size());
}

}  // namespace

std::optional<std::string> first_session_id_pair(std::string_view query) {
  for (auto& [name, value] : parse_form_pairs(query)) {
    if (name == "sessionId") return std::move(value);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<HttpResponse>> require_signaling_ticket(RendezvousServerState& state,
                                                                      const HttpRequest& req) {
  std::optional<std::string> session_id = first_session_id_pair(query_of_target(req.target()));
  std::optional<std::string_view> token = bearer_token_of(req);

  auto now = unix_time_secs();
  if (!now) {
    co_return error_response(http::status::service_unavailable, "CLOCK_UNAVAILABLE",
                             "服务时间不可用");
  }
  const auto unauthorized = [] {
    return error_response(http::status::unauthorized, "UNAUTHORIZED", "信令票据无效或已过期");
  };
  if (!session_id || !token) co_return unauthorized();
  bool admitted;
  {
    auto guard = co_await state.tickets.lock.lock();
    admitted = state.tickets.value.admit(*session_id, *token, *now);
  }
  if (!admitted) co_return unauthorized();
  co_return std::nullopt;
}

}  // namespace crossprobe::rendezvous
