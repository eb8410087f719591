// The client against a local server that answers with scripted bytes: body
// sizes, refusals, ticket bindings, the host's listen outcomes, time-outs
// and the resolve back-off.
#include "remote_control/rendezvous_client/fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Code = RendezvousClientError::Code;
using P = RendezvousPayloadError::Code;
using TicketResult = Result<ValidatedTicket, RendezvousClientError>;

// One attempt without the retry logic, so a test sees the outcome of a single answer.
TicketResult resolve_once(const std::string& url, const RendezvousResolveRequest& request,
                          std::chrono::nanoseconds timeout = 10s) {
  return run_call(resolve_ticket(client_for(url, timeout), request));
}

// The default time-out is longer than that of a resolve, because a listen is a request the server
// may hold open while it waits for a ticket.
TicketResult listen_once(const std::string& url, const RendezvousHostListenRequest& request,
                         std::chrono::nanoseconds timeout = 25s) {
  return run_call(listen_for_ticket(client_for(url, timeout), request));
}

// A ticket body padded with JSON white space to exactly `size` bytes.
std::string padded(const std::string& json, std::size_t size) {
  // White space after a JSON value is legal, so the body still parses and only its size is tested.
  // The text must not be longer than size already, or the subtraction below wraps.
  EXPECT_LE(json.size(), size);
  return json + std::string(size - json.size(), ' ');
}

class Answers : public ::testing::Test {
 protected:
  TicketParties parties;
};

// The limit of 65536 bytes is tested under the three ways a body can be delimited: by a length, in
// chunks, or by the end of the connection. The last two announce no total, so the client has to
// count while it reads. The size is judged before the status, as an oversized 404 gives
// ResponseTooLarge and not the refusal in its body.
TEST_F(Answers, BodySizesAnnouncedOrCounted) {
  const std::string ticket = ticket_json(parties.ticket());
  struct Case {
    const char* name;
    std::string raw;
    // True keeps the connection open after the raw bytes. When it is false, the end of the
    // connection is what finishes a body without a length, and what cuts the 500-byte body short.
    bool hang;
    std::optional<Code> error;  // none: the ticket is returned
  };
  const std::vector<Case> cases = {
      {"65536 with length", answer_with_length(200, padded(ticket, 65'536)), false, {}},
      {"65537 with length", answer_with_length(200, padded(ticket, 65'537)), false,
       Code::ResponseTooLarge},
      {"65536 chunked", answer_chunked(200, padded(ticket, 65'536)), false, {}},
      {"65537 chunked", answer_chunked(200, padded(ticket, 65'537)), false,
       Code::ResponseTooLarge},
      {"65536 until close", answer_until_close(200, padded(ticket, 65'536)), false, {}},
      {"65537 until close", answer_until_close(200, padded(ticket, 65'537)), false,
       Code::ResponseTooLarge},
      {"65537 under an error status", answer_with_length(404, padded(error_body("HOST_OFFLINE", "m"), 65'537)),
       false, Code::ResponseTooLarge},
      // Refused on the announced length alone: no body ever comes, so
      // waiting for it would end in the request time-out instead.
      {"announced 10 MB, nothing sent",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n",
       true, Code::ResponseTooLarge},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"a\":", false,
       Code::Request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{c.raw, 0ms, c.hang}});
    auto r = resolve_once(server.url(), parties.resolve_request());
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.error) << r.error().debug();
    }
  }
}

TEST_F(Answers, RequestIsAJsonPostToTheRoute) {
  ScriptedServer server({ScriptedReply(answer_with_length(200, ticket_json(parties.ticket())))});
  const auto request = parties.resolve_request();
  auto r = resolve_once(server.url(), request);
  ASSERT_TRUE(r) << r.error().debug();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests a prefix: the request line
  // must be the first thing sent.
  EXPECT_EQ(received[0].head.rfind("POST /v1/rendezvous/resolve HTTP/1.1\r\n", 0), 0u)
      << received[0].head;
  EXPECT_NE(received[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(received[0].head.find("Host: 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos);
  // Compared with the client's own serializer, so this shows that the body arrives complete and
  // unchanged, not that its fields are right.
  EXPECT_EQ(received[0].body, serialize_resolve_request(request));
}

TEST_F(Answers, RefusalsAndTicketBindingsOfAResolve) {
  using T = RendezvousTicketPayload;
  struct Case {
    const char* name;
    // A function and not a finished string, because some answers need the keys of the parties, and
    // because an expiry is then set just before its own case runs.
    std::function<std::string(const TicketParties&)> raw;
    RendezvousClientError error;
  };
  // Starts from a valid ticket and applies one edit, so the expected error can be traced to that
  // edit.
  auto with = [](std::function<void(T&, const TicketParties&)> edit) {
    return [edit](const TicketParties& p) {
      T t = p.ticket();
      edit(t, p);
      return answer_with_length(200, ticket_json(t));
    };
  };
  // A refusal counts as one of the service only when its body has the expected error form; plain
  // text or an empty body leaves just the status. A 204 has no ticket to read and is
  // InvalidPayload here, while a listen takes the same answer as the normal end of its wait.
  const std::vector<Case> cases = {
      {"offline",
       [](auto&) { return answer_with_length(404, error_body("HOST_OFFLINE", "目标设备当前不在线")); },
       RendezvousClientError::service_rejected(404, "HOST_OFFLINE", "目标设备当前不在线")},
      {"plain-text refusal",
       [](auto&) { return answer_with_length(502, "Bad Gateway", "text/plain"); },
       RendezvousClientError::unexpected_status(502)},
      {"empty refusal", [](auto&) { return answer_with_length(500, ""); },
       RendezvousClientError::unexpected_status(500)},
      {"not a ticket", [](auto&) { return answer_with_length(200, "{\"ok\":true}"); },
       RendezvousClientError::invalid_ticket(P::InvalidPayload)},
      {"no content", [](auto&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); },
       RendezvousClientError::invalid_ticket(P::InvalidPayload)},
      {"other controller",
       with([](T& t, auto& p) { t.controller_device_id = p.stranger.fingerprint(); }),
       RendezvousClientError::invalid_ticket(P::ControllerBindingMismatch)},
      {"other mode", with([](T& t, auto&) {
         t.mode = SessionMode::View;
         // The capabilities follow the mode, so the ticket is consistent in itself and fails on
         // the mode alone.
         t.requested_capabilities = capabilities_for_mode(SessionMode::View, false);
       }),
       RendezvousClientError::invalid_ticket(P::ModeMismatch)},
      {"expired and for another controller",
       with([](T& t, auto& p) {
         // Two faults at once. Expired is expected, so the expiry is checked before the controller
         // binding.
         t.controller_device_id = p.stranger.fingerprint();
         t.expires_at = unix_now() - 5;
       }),
       RendezvousClientError::invalid_ticket(P::Expired)},
      // The server named another host than the one whose code was resolved.
      {"ticket for another host",
       with([](T& t, auto& p) {
         t.host_device_id = p.stranger.fingerprint();
         // The key is changed together with the id. With the old key the two would contradict each
         // other, and the case would no longer test a well-formed ticket of a different host.
         t.host_public_key = encode_identity_public_key(p.stranger);
       }),
       RendezvousClientError::invalid_ticket(P::InvalidHostDevice)},
      {"capabilities beyond the request",
       with([](T& t, auto&) { t.requested_capabilities.push_back(RemoteCapability::ClipboardRead); }),
       RendezvousClientError::invalid_ticket(P::CapabilityMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({ScriptedReply(c.raw(parties))});
    auto r = resolve_once(server.url(), parties.resolve_request());
    ASSERT_FALSE(r);
    // Compares the whole error, so the status, the code and the message of the service have to
    // come through unchanged.
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
  }
}

TEST_F(Answers, ListenOutcomes) {
  using T = RendezvousTicketPayload;
  // Builds the answer at once, while the list of cases is being made, so the edit may refer to
  // local parties by reference.
  auto ticket_with = [&](std::function<void(T&)> edit) {
    T t = parties.ticket();
    edit(t);
    return answer_with_length(200, ticket_json(t));
  };
  using R = RemoteCapability;
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<RendezvousClientError> error;  // none: a ticket
  };
  // Of the conflicts, only HOST_ALREADY_LISTENING means idle; a different code stays a refusal,
  // and an oversized body is an error even if it holds that code. The expired ticket uses the
  // current second, so an expiry equal to now is already too late.
  const std::vector<Case> cases = {
      {"wait ended without a ticket", {"HTTP/1.1 204 No Content\r\n\r\n"},
       RendezvousClientError(Code::HostListenIdle)},
      {"already listening",
       {answer_with_length(409, error_body("HOST_ALREADY_LISTENING", "已在等待"))},
       RendezvousClientError(Code::HostListenIdle)},
      {"other conflict", {answer_with_length(409, error_body("HOST_PROOF_REPLAYED", "重复"))},
       RendezvousClientError::service_rejected(409, "HOST_PROOF_REPLAYED", "重复")},
      {"conflict without a valid body", {answer_with_length(409, "conflict", "text/plain")},
       RendezvousClientError::unexpected_status(409)},
      {"conflict body too large",
       {answer_with_length(409, padded(error_body("HOST_ALREADY_LISTENING", "m"), 65'537))},
       RendezvousClientError(Code::ResponseTooLarge)},
      {"refused proof", {answer_with_length(401, error_body("INVALID_HOST_PROOF", "签名无效"))},
       RendezvousClientError::service_rejected(401, "INVALID_HOST_PROOF", "签名无效")},
      {"a ticket", {ticket_with([](T&) {})}, {}},
      {"display name differs by one character",
       {ticket_with([](T& t) { t.host_display_name = "测试主机2"; })},
       RendezvousClientError::invalid_ticket(P::InvalidHostMetadata)},
      {"platform differs", {ticket_with([](T& t) { t.host_platform = "linux"; })},
       RendezvousClientError::invalid_ticket(P::InvalidHostMetadata)},
      {"ticket for another host",
       {ticket_with([&](T& t) {
          // Id and key are those of the same stranger, so the ticket fails because it names
          // another host than the one listening.
          t.host_device_id = parties.stranger.fingerprint();
          t.host_public_key = encode_identity_public_key(parties.stranger);
        })},
       RendezvousClientError::invalid_ticket(P::InvalidHostDevice)},
      {"view without clipboard",
       {ticket_with([](T& t) {
          t.mode = SessionMode::View;
          t.requested_capabilities = {R::ViewScreen, R::DisplaySelect};
        })},
       {}},
      {"view with clipboard read only",
       {ticket_with([](T& t) {
          t.mode = SessionMode::View;
          // Read without write is refused, while neither (the case above) and both (the case
          // below) pass. The clipboard capabilities are granted as a pair or not at all.
          t.requested_capabilities = {R::ViewScreen, R::DisplaySelect, R::ClipboardRead};
        })},
       RendezvousClientError::invalid_ticket(P::CapabilityMismatch)},
      {"control with both clipboard capabilities",
       {ticket_with([](T& t) {
          t.requested_capabilities = capabilities_for_mode(SessionMode::RequestControl, true);
        })},
       {}},
      {"expired ticket", {ticket_with([](T& t) { t.expires_at = unix_now(); })},
       RendezvousClientError::invalid_ticket(P::Expired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    auto r = listen_once(server.url("/v1/rendezvous/host/listen"), parties.listen_request());
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().debug();
      // The returned ticket must name the host that was listening.
      EXPECT_EQ(r->host_device_id, parties.host_id());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    }
  }
}

// A time-out means different things by call and by phase. It is idle for a listen that the server
// took and left unanswered. It is a failed request for a resolve, during the TLS handshake, and
// once a body has begun. A caller that treats idle as normal must not get it from a broken
// connection.
TEST_F(Answers, TimeOutsAndFailuresToConnect) {
  // A port where nothing listens: taken from a server that is gone.
  std::string closed_url;
  {
    ScriptedServer gone({{""}});
    closed_url = gone.url("/v1/rendezvous/host/listen");
  }
  {
    auto r = listen_once(closed_url, parties.listen_request(), 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Request) << r.error().debug();
  }
  {
    // The server took the listen and never answered within the request
    // time-out: the host's wait is over.
    ScriptedServer silent({{"", 0ms, true}});
    auto r = listen_once(silent.url("/v1/rendezvous/host/listen"), parties.listen_request(), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::HostListenIdle) << r.error().debug();
  }
  {
    // The same silence toward a resolve is a failed request.
    ScriptedServer silent({{"", 0ms, true}});
    auto r = resolve_once(silent.url(), parties.resolve_request(), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Request);
    // The code Request also covers a refused connection, so the text is what shows that the
    // time-out caused this failure.
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  }
  {
    // A server that takes the connection but never completes the TLS
    // handshake: the time-out falls while connecting, so even a listen
    // reports a failed request, not the end of its wait.
    ScriptedServer mute({{"", 0ms, true}});
    // The scheme is https but the server speaks no TLS, so the client's opening message gets no
    // reply.
    const std::string url =
        "https://127.0.0.1:" + std::to_string(mute.port()) + "/v1/rendezvous/host/listen";
    auto r = listen_once(url, parties.listen_request(), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Request) << r.error().debug();
  }
  {
    // A head that starts and never ends is bounded by the same time-out.
    ScriptedServer slow({{"HTTP/1.1 200 OK\r\nContent-Len", 0ms, true}});
    auto r = resolve_once(slow.url(), parties.resolve_request(), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Request);
  }
  {
    // And so is a body that stops halfway: for a listen that is a failed
    // request too, not the end of the wait.
    ScriptedServer slow({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", 0ms, true}});
    auto r = listen_once(slow.url("/v1/rendezvous/host/listen"), parties.listen_request(), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Request) << r.error().debug();
  }
}

// Gaps between consecutive requests the server saw.
std::vector<std::chrono::milliseconds> gaps(const std::vector<ReceivedRequest>& received) {
  std::vector<std::chrono::milliseconds> out;
  for (std::size_t i = 1; i < received.size(); ++i) {
    // The cast cuts off fractions of a millisecond, so a gap that is slightly too short is not
    // rounded up to the required pause.
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(received[i].at -
                                                                         received[i - 1].at));
  }
  return out;
}

TEST_F(Answers, ResolveRetriesOnlyTheRetriedCodes) {
  const std::string ticket = answer_with_length(200, ticket_json(parties.ticket()));
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    // The number of requests the server must have seen, counting the first one.
    std::size_t attempts;
    std::optional<Code> error;
  };
  // In the cases that must not be retried, a good ticket waits as the second answer. A wrong retry
  // would therefore succeed and show both in the result and in the count. The 409 with
  // HOST_OFFLINE is retried and the 503 with plain text is not, so the decision rests on the code
  // in the body.
  const std::vector<Case> cases = {
      {"offline three times, then the ticket",
       {{answer_with_length(404, error_body("HOST_OFFLINE", "m"))},
        {answer_with_length(404, error_body("HOST_OFFLINE", "m"))},
        {answer_with_length(404, error_body("HOST_OFFLINE", "m"))},
        {ticket}},
       4, {}},
      {"only the code counts, not the status",
       {{answer_with_length(409, error_body("HOST_OFFLINE", "m"))}, {ticket}}, 2, {}},
      {"ticket unavailable",
       {{answer_with_length(503, error_body("TICKET_UNAVAILABLE", "m"))}, {ticket}}, 2, {}},
      {"rate limited", {{answer_with_length(429, error_body("RATE_LIMITED", "m"))}, {ticket}}, 1,
       Code::ServiceRejected},
      {"other code", {{answer_with_length(400, error_body("INVALID_DEVICE_CODE", "m"))}, {ticket}},
       1, Code::ServiceRejected},
      {"unexpected status", {{answer_with_length(503, "busy", "text/plain")}, {ticket}}, 1,
       Code::UnexpectedStatus},
      {"bad ticket", {{answer_with_length(200, "{}")}, {ticket}}, 1, Code::InvalidTicket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.replies);
    auto r = run_call(resolve_ticket_with_retry(client_for(server.url()), parties.resolve_request()));
    const auto received = server.received();
    EXPECT_EQ(received.size(), c.attempts);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.error);
    }
    const auto seen = gaps(received);
    // Only lower bounds are checked, because a busy machine can stretch a pause but not shorten
    // it. Four attempts give three gaps, compared with the first three pauses.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_GE(seen[i], kResolveRetryPauses[i]);
  }
}

TEST_F(Answers, ResolveGivesUpAfterEightAttempts) {
  // The script has one reply, and the test counts on it to serve all eight attempts.
  ScriptedServer server(
      {ScriptedReply(answer_with_length(503, error_body("HOST_LISTENER_UNAVAILABLE", "稍后再试")))});
  const auto start = SteadyClock::now();
  auto r = run_call(resolve_ticket_with_retry(client_for(server.url()), parties.resolve_request()));
  const auto elapsed = SteadyClock::now() - start;
  ASSERT_FALSE(r);
  // After the last attempt the caller gets the service's own refusal with its status and message,
  // not a separate error for having given up.
  EXPECT_EQ(r.error(), RendezvousClientError::service_rejected(503, "HOST_LISTENER_UNAVAILABLE",
                                                               "稍后再试"));
  const auto received = server.received();
  // Eight attempts leave seven gaps, so the table of pauses needs at least seven entries for the
  // loop below.
  ASSERT_EQ(received.size(), 8u);
  const auto seen = gaps(received);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_GE(seen[i], kResolveRetryPauses[i]);
  // The clock starts before the first attempt, so the span holds all seven pauses and the requests
  // themselves. Changing the pauses so that their sum falls below 8550 ms can make this fail.
  EXPECT_GE(elapsed, 8550ms);
}

}  // namespace
}  // namespace crossprobe
