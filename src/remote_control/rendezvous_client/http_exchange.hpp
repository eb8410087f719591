// One HTTP/1.1 POST of a JSON body over plain TCP or TLS, bounded as a whole
// (name resolution, connecting, the TLS handshake, sending, the answer's head
// and its body) by one time-out, with the answer body capped.
#pragma once

#include "protocol/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace crossprobe {

inline constexpr std::size_t kMaxRendezvousResponseBytes = 65'536;

struct RendezvousHttpClient {
  std::chrono::nanoseconds timeout{};
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The answer: its status and its whole body (at most the cap).
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Where an exchange stood when it failed.
enum class HttpStage : std::uint8_t {
  Connect,   // name resolution, TCP connect, TLS handshake
  Exchange,  // sending the request, waiting for the answer's head
  Body       // reading the answer's body
};

struct HttpFailure {
  HttpStage stage = HttpStage::Connect;
  bool timed_out = false;  // the whole-request time-out fired
  bool too_large = false;  // the body is or would be above the cap
  std::string text;
};

using HttpOutcome = std::variant<HttpAnswer, HttpFailure>;

// Never throws; every failure is an HttpFailure. If the caller is cancelled
// the exchange is abandoned and its connection closed.
boost::asio::awaitable<HttpOutcome> post_json(const RendezvousHttpClient& client,
                                              boost::urls::url_view url, std::string body);

}  // namespace crossprobe
