/*
 * Posts a JSON body over plain TCP or TLS and returns either the status and body or a failure that
 * names the stage reached. post_json builds the request and moves to a new strand, where bounded
 * starts the exchange as a separate task and races its result against a timer. That task resolves,
 * connects, does the TLS handshake if needed, and then converse writes the request and reads the
 * response. Both sides share one Exchange object, and the strand keeps their access to it serial.
 */
#include "remote_control/rendezvous_client/http_exchange.hpp"

#include "remote_control/rendezvous_client/endpoint.hpp"
#include "remote_control/tls/tls_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <exception>
#include <optional>

namespace crossprobe {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
// Errors come back as values instead of exceptions, so each step can look at the abandoned flag
// before it looks at its error code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Everything one exchange owns. Only ever touched on its strand.
struct Exchange {
  explicit Exchange(Strand s) : strand(s), resolver(s) {}

  Strand strand;
  tcp::resolver resolver;
  // At most one of the two streams is engaged, and neither before the name lookup has succeeded,
  // so abandon must test both.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  // Advanced by the exchange before it starts the matching I/O, and read by bounded to say how far
  // a timed-out or cancelled request got.
  HttpStage stage = HttpStage::Connect;
  bool abandoned = false;

  // Ends whatever is in progress; the exchange's coroutine then returns at
  // its next step. A name lookup that is already running in the system is
  // not interrupted, but nobody waits for it any more.
  void abandon() {
    // Closing alone is not enough: an operation may already have succeeded and be waiting to
    // resume. After a finished lookup, for example, there is no socket to close yet, and only this
    // flag stops the task from connecting.
    abandoned = true;
    resolver.cancel();
    boost::system::error_code ignored;
    if (plain) plain->socket().close(ignored);
    if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
  }
};

struct Request {
  ServiceTarget target;
  std::string url_text;
  std::string body;
  // Shared ownership keeps the context alive for a task that outlasts its caller.
  std::shared_ptr<asio::ssl::context> tls;
};

HttpFailure failure(HttpStage stage, const std::string& url_text, std::string cause,
                    bool too_large = false) {
  HttpFailure f;
  f.stage = stage;
  f.too_large = too_large;
  if (stage == HttpStage::Body) {
    f.text = "error decoding response body: " + cause;
  } else {
    f.text = "error sending request for url (" + url_text + "): " + cause;
  }
  return f;
}

std::string closed_or(const boost::system::error_code& ec) {
  // A peer that hangs up shows as a different code at the HTTP, TCP or TLS layer; all three get
  // the same text.
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "connection closed before message completed";
  }
  return ec.message();
}

template <class Stream>
asio::awaitable<HttpOutcome> converse(Exchange& x, Stream& stream, const Request& r) {
  http::request<http::string_body> req{http::verb::post, r.target.request_target, 11};
  req.set(http::field::host, r.target.host_header);
  req.set(http::field::content_type, "application/json");
  req.body() = r.body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  req.prepare_payload();

  x.stage = HttpStage::Exchange;
  auto [wec, written] = co_await http::async_write(stream, req, kTuple);
  (void)written;
  if (x.abandoned) co_return failure(x.stage, r.url_text, "request abandoned");
  if (wec) co_return failure(HttpStage::Exchange, r.url_text, closed_or(wec));

  // The header read may take in the first body bytes as well; they stay in this buffer, so the
  // body read must use the same buffer and parser.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An announced length above the cap fails here, before any body byte is
  // read; a counted body fails once it would pass the cap.
  parser.body_limit(static_cast<std::uint64_t>(kMaxRendezvousResponseBytes));
  auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)head_bytes;
  if (x.abandoned) co_return failure(x.stage, r.url_text, "request abandoned");
  // Reported as a Body failure although x.stage is still Exchange here, so an oversized response
  // looks the same whether its length was announced or counted.
  if (hec == http::error::body_limit) {
    co_return failure(HttpStage::Body, r.url_text, "response body above 65536 bytes", true);
  }
  if (hec) co_return failure(HttpStage::Exchange, r.url_text, closed_or(hec));

  x.stage = HttpStage::Body;
  // A response with Content-Length 0 is complete once its header is parsed, which leaves nothing
  // to read.
  if (!parser.is_done()) {
    auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)body_bytes;
    if (x.abandoned) co_return failure(x.stage, r.url_text, "request abandoned");
    if (bec == http::error::body_limit) {
      co_return failure(HttpStage::Body, r.url_text, "response body above 65536 bytes", true);
    }
    if (bec) co_return failure(HttpStage::Body, r.url_text, closed_or(bec));
  }
  auto message = parser.release();
  HttpAnswer answer;
  // No status counts as a failure here: a 404 is returned as an answer along with its body.
  answer.status = static_cast<std::uint16_t>(message.result_int());
  answer.body = std::move(message.body());
  co_return answer;
}

asio::awaitable<HttpOutcome> run_exchange(std::shared_ptr<Exchange> x, const Request& r) {
  auto [rec, endpoints] = co_await x->resolver.async_resolve(r.target.host, r.target.port, kTuple);
  if (x->abandoned) co_return failure(x->stage, r.url_text, "request abandoned");
  if (rec) co_return failure(HttpStage::Connect, r.url_text, "dns error: " + rec.message());

  if (!r.target.tls) {
    auto& stream = x->plain.emplace(x->strand);
    auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
    (void)ep;
    if (x->abandoned) co_return failure(x->stage, r.url_text, "request abandoned");
    if (cec) co_return failure(HttpStage::Connect, r.url_text, "tcp connect error: " + cec.message());
    co_return co_await converse(*x, stream, r);
  }

  // The context pointer is dereferenced unchecked; post_json has already refused a TLS target
  // without one.
  auto& stream = x->secure.emplace(x->strand, *r.tls);
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kTuple);
  (void)ep;
  if (x->abandoned) co_return failure(x->stage, r.url_text, "request abandoned");
  if (cec) co_return failure(HttpStage::Connect, r.url_text, "tcp connect error: " + cec.message());
  if (auto pec = tls::prepare_client_stream(stream, r.target.host)) {
    co_return failure(HttpStage::Connect, r.url_text, "tls set-up failed: " + pec.message());
  }
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (x->abandoned) co_return failure(x->stage, r.url_text, "request abandoned");
  if (hec) {
    co_return failure(HttpStage::Connect, r.url_text,
                      "tls handshake failed: " +
                          tls::handshake_failure_text(stream.native_handle(), hec));
  }
  co_return co_await converse(*x, stream, r);
}

using OutcomeChannel = asio::experimental::channel<void(boost::system::error_code, HttpOutcome)>;

// Runs on the strand: the exchange as a task of its own, raced against the
// time-out. The exchange is never awaited directly, so that a name lookup
// that hangs in the system cannot hold the caller past its time-out.
asio::awaitable<HttpOutcome> bounded(Strand strand, std::chrono::nanoseconds timeout,
                                     Request request) {
  using namespace asio::experimental::awaitable_operators;
  // This task is its own thread of execution: a cancellation from the caller
  // arrives as aborted operations, handled below, not as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  // These three are shared because the spawned task can outlive this coroutine after a time-out;
  // plain locals would leave it with dangling references.
  auto exchange = std::make_shared<Exchange>(strand);
  // Room for one outcome lets try_send succeed with no receiver waiting. A result that arrives
  // after the time-out is stored there and freed with the channel.
  auto done = std::make_shared<OutcomeChannel>(strand, 1);
  auto req = std::make_shared<Request>(std::move(request));

  // The lambda takes its pointers as parameters, not captures: parameters are kept in the
  // coroutine frame, while captures would die with the temporary closure.
  asio::co_spawn(
      strand,
      [](std::shared_ptr<Exchange> x, std::shared_ptr<Request> r) -> asio::awaitable<HttpOutcome> {
        co_return co_await run_exchange(x, *r);
      }(exchange, req),
      [done, url = req->url_text](std::exception_ptr e, HttpOutcome outcome) {
        // An exception leaves no usable outcome, so a failure is put in its place; the waiting
        // side then gets an answer at once instead of running into the time-out.
        if (e) outcome = failure(HttpStage::Connect, url, "internal error");
        done->try_send(boost::system::error_code{}, std::move(outcome));
      });

  asio::steady_timer timer(strand);
  // One deadline covers lookup, connect, handshake, write and read together; no step restarts it.
  timer.expires_after(timeout);
  std::variant<std::tuple<boost::system::error_code, HttpOutcome>,
               std::tuple<boost::system::error_code>>
      first;
  try {
    // The first side to finish cancels the other. Because errors are returned as values, an
    // aborted operation also counts as finishing, so the winner's error code still has to be
    // checked below.
    first = co_await (done->async_receive(kTuple) || timer.async_wait(kTuple));
  } catch (const std::exception&) {
    exchange->abandon();
    co_return failure(exchange->stage, req->url_text, "request cancelled");
  }
  if (first.index() == 0) {
    auto& [ec, outcome] = std::get<0>(first);
    if (!ec) co_return std::move(outcome);
    // An error from the channel means the wait was aborted, not that the exchange failed; a failed
    // exchange arrives as an ordinary outcome.
    exchange->abandon();
    co_return failure(exchange->stage, req->url_text, "request cancelled");
  }
  const auto& [tec] = std::get<1>(first);
  exchange->abandon();
  // An aborted timer is a cancellation. Only a timer that really expired sets timed_out, so
  // callers can tell the two apart.
  if (tec) co_return failure(exchange->stage, req->url_text, "request cancelled");
  HttpFailure f = failure(exchange->stage, req->url_text, "operation timed out");
  f.timed_out = true;
  co_return f;
}

}  // namespace

asio::awaitable<HttpOutcome> post_json(const RendezvousHttpClient& client,
                                       boost::urls::url_view url, std::string body) {
  Request request;
  request.target = service_target(url);
  // Copies the URL's text, so the caller's view is not needed once the exchange is under way.
  request.url_text = std::string(url.buffer());
  request.body = std::move(body);
  request.tls = client.tls;
  if (request.target.tls && !request.tls) {
    co_return failure(HttpStage::Connect, request.url_text, "TLS is not set up");
  }
  // The request is moved away below, and the catch block still needs the URL for its message.
  const std::string url_text = request.url_text;
  try {
    auto ex = co_await asio::this_coro::executor;
    // A strand per call keeps the task, timer and channel from running at the same time, even when
    // several threads serve the executor.
    Strand strand = asio::make_strand(ex);
    co_return co_await asio::co_spawn(strand, bounded(strand, client.timeout, std::move(request)),
                                      asio::use_awaitable);
  } catch (const std::exception&) {
    co_return failure(HttpStage::Connect, url_text, "request cancelled");
  }
}

}  // namespace crossprobe
