// The rendezvous API through real sockets: routes, the HTTP layer's own
// refusals, ping, listen and resolve with their error answers and limits.
#include "rendezvous_server/support/server_harness.hpp"
#include "support/feeder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>
#include <unordered_map>

namespace crossprobe::testing {
namespace {

// Tests that drive a rendezvous server over real HTTP connections, each starting a server of its
// own and checking status codes and answer bodies. A host's signed listen request stays open until
// a resolve for its device code mints a ticket, and both requests are then answered with that
// ticket. So a test that needs a hand-over starts the listen, waits until the listener is
// registered, sends the resolve, and only then collects the listen's answer. Requests are counted
// by source address, so most of them come from a fresh one. Some tests also read the server's
// tables, on its own runtime and under the table's lock.
constexpr std::string_view kListen = "/v1/rendezvous/host/listen";
constexpr std::string_view kHeartbeat = "/v1/rendezvous/host/heartbeat";
constexpr std::string_view kResolve = "/v1/rendezvous/resolve";

// The ping body is compared as text, so the order of the keys and the lack of blanks are part of
// what is checked.
TEST(Routes, PingAndTheRouterRefusals) {
  InProcessServer server;
  auto ping = get(server.port(), "/v1/ping");
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.content_type, "application/json");
  EXPECT_EQ(ping.body, R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})");

  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
  };
  // An unknown path gives 404, and a known path with the wrong method gives 405. A trailing slash
  // makes another path, so "/v1/ping/" is unknown.
  const Case cases[] = {
      {http::verb::get, "/ping", 404},
      {http::verb::get, "/v1/ping/", 404},
      {http::verb::get, "/v1/nothing", 404},
      {http::verb::post, "/v1/ping", 405},
      {http::verb::get, "/v1/rendezvous/resolve", 405},
      {http::verb::put, "/v1/rendezvous/host/listen", 405},
      {http::verb::post, "/v1/signaling/ws", 405},
  };
  for (const auto& c : cases) {
    RequestPlan plan;
    plan.method = c.method;
    plan.target = c.target;
    // The non-GET cases carry a small JSON body, which must not change the router's answer.
    plan.body = c.method == http::verb::get ? "" : "{}";
    auto a = send_request(server.port(), plan);
    EXPECT_EQ(a.status, c.status) << c.target;
    // Refusals by the router are plain text, whereas the API's own error answers are JSON.
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.target;
    EXPECT_FALSE(a.body.empty()) << c.target;
  }
}

// HTTP/1.1 servers must take a target in absolute form; it is routed by
// its path like any other.
TEST(Routes, AbsoluteFormTargetsAreRoutedByTheirPath) {
  InProcessServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto ping = get(server.port(), origin + "/v1/ping");
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.body, R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})");
  // The scheme in capitals, the missing port and the query must all leave the routing unchanged.
  EXPECT_EQ(get(server.port(), "HTTP://127.0.0.1/v1/ping?x=1").status, 200u);
  EXPECT_EQ(get(server.port(), origin + "/ping").status, 404u);
  EXPECT_EQ(get(server.port(), origin).status, 404u) << "an empty path is the root";
  // "{}" is sound JSON without the fields of a listen request, so 422 can only come from the
  // handler's decoding, past the router.
  auto listen = post_json(server.port(), origin + std::string(kListen), "{}", unique_source());
  EXPECT_EQ(listen.status, 422u) << "the body is decoded: the route was found";
}

TEST(Routes, BodyRefusalsOfTheHttpLayer) {
  InProcessServer server;
  const std::string source = unique_source();
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    // A chunked body announces no total length up front, so the limit has to be enforced while the
    // chunks come in. The default lets the other rows leave this out.
    bool chunked = false;
  };
  // A JSON string body of exactly 16,384 bytes reaches decoding (422: it is
  // JSON but not the record); one byte more is refused by the body limit.
  std::string at_limit = "\"" + std::string(16382, 'a') + "\"";
  // The two quotes count as well: 16383 + 2 = 16385 bytes, one over the limit.
  std::string over_limit = "\"" + std::string(16383, 'a') + "\"";
  ASSERT_EQ(at_limit.size(), 16384u);
  // The statuses separate the reasons: 415 for a missing or foreign content type, 413 for size,
  // 400 for text that is not one JSON value (as in "{} x"), and 422 for JSON of the wrong shape.
  // The charset row gets 400 and not 415, which shows that a parameter after the media type is
  // accepted.
  const Case cases[] = {
      {"application/json", at_limit, 422},
      {"application/json", over_limit, 413},
      {"application/json", at_limit, 422, true},
      {"application/json", over_limit, 413, true},
      {"", "{}", 415},
      {"text/plain", "{}", 415},
      {"application/json", "{", 400},
      {"application/json", "{} x", 400},
      {"application/json", "{}", 422},
      {"application/json", R"({"deviceCode":"123456789"})", 422},
      {"application/json; charset=utf-8", "[", 400},
  };
  for (const auto& c : cases) {
    RequestPlan plan;
    plan.target = std::string(kResolve);
    plan.content_type = c.content_type;
    plan.body = c.body;
    // All rows share one source on purpose, since the check after the loop depends on what that
    // address has used up.
    plan.source = source;
    plan.chunked = c.chunked;
    auto a = send_request(server.port(), plan);
    EXPECT_EQ(a.status, c.status) << c.content_type << " " << c.body.substr(0, 40) << c.chunked;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }
  // None of these was counted by the rate limiter.
  for (int i = 0; i < 30; ++i) {
    // The limit is 30 requests for an address. Had even one of the eleven refusals above been
    // counted, the round with i = 29 would be the 31st request and get 429 instead of 404.
    auto a = post_json(server.port(), std::string(kResolve), resolve_body("000000000"), source);
    ASSERT_EQ(a.status, 404u) << i;
  }
}

// A refusal made before the whole body is read reaches a client that is
// still sending that body: the server reads and drops the rest before it
// closes, instead of answering it with a reset. The body is larger than all
// the buffers between the two ends, so a server that closes at once always
// refuses some of the client's writes.
TEST(Routes, ARefusalReachesAClientStillSendingItsBody) {
  InProcessServer server;
  // 64 MiB is 67,108,864 bytes, which is 4000000 in hexadecimal. The chunk size in the second case
  // is that number written out, so the two must be changed together.
  constexpr std::uint64_t kBody = 64 * 1024 * 1024;
  struct Case {
    std::string what;
    std::string framing;  // the header that announces the body, and its start
  };
  const Case cases[] = {
      {"Content-Length over the limit", "Content-Length: " + std::to_string(kBody) + "\r\n\r\n"},
      {"a chunk past the limit", "Transfer-Encoding: chunked\r\n\r\n4000000\r\n"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket s = connect_from(io, server.port(), unique_source());
    // The head is written by hand so that it goes out alone. The server can then refuse on the
    // announced length or chunk size while the body is still on its way.
    const std::string head = "POST " + std::string(kResolve) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             c.framing;
    ASSERT_FALSE(bounded(io, s, [&](auto done) { asio::async_write(s, asio::buffer(head), done); }))
        << c.what;
    // The feeder starts before the answer is read, so that body bytes are under way when the
    // refusal comes. It is declared after the socket and is therefore destroyed first, while the
    // handle it was given still belongs to a live socket.
    Feeder feeder(s.native_handle(), kBody);
    beast::flat_buffer buf;
    auto a = read_answer(s, buf);
    EXPECT_EQ(a.status, 413u) << c.what;
    EXPECT_EQ(a.body, "request body exceeds 16384 bytes") << c.what;
    // Reading the 413 is not enough, because a reset could follow it; the feeder's own writes must
    // have gone through too.
    EXPECT_FALSE(feeder.refused()) << c.what << ": the server reset the connection";
  }
}

TEST(Routes, RateLimitIsThirtyPerAddressAndSparesPing) {
  InProcessServer server;
  const std::string limited = unique_source();
  // Resolves for a code nobody holds answer 404 at once; listens and
  // heartbeats count against the same window.
  TestHost host;
  // 29 resolves and the heartbeat below make exactly 30 requests, all admitted. The three after
  // that are the 31st to 33rd, one for each limited route, which shows that the routes share one
  // count.
  for (int i = 0; i < 29; ++i) {
    auto a = post_json(server.port(), std::string(kResolve), resolve_body("000000000"), limited);
    ASSERT_EQ(a.status, 404u) << i;
  }
  auto beat = post_json(server.port(), std::string(kHeartbeat), host.listen_body(), limited);
  EXPECT_EQ(beat.status, 204u) << "the 30th request";
  // The listen is refused at once as well: had it been admitted, it would have been held open
  // waiting for a resolve.
  for (std::string_view path : {kResolve, kHeartbeat, kListen}) {
    auto refused = post_json(server.port(), std::string(path),
                             path == kResolve ? resolve_body("000000000") : host.listen_body(),
                             limited);
    EXPECT_EQ(refused.status, 429u) << path;
    EXPECT_EQ(refused.body, error_body("RATE_LIMITED", "请求过于频繁，请稍后重试"));
  }
  EXPECT_EQ(get(server.port(), "/v1/ping", limited).status, 200u) << "ping is not limited";
  auto other = post_json(server.port(), std::string(kResolve), resolve_body("000000000"),
                         unique_source());
  EXPECT_EQ(other.status, 404u) << "another address has its own window";
}

TEST(Listen, ReceivesTheTicketThatTheResolveMints) {
  // The settings are the length of a listen's wait, the lifetime of a ticket and the signaling
  // endpoint that is copied into it. The 120 s come back in the expiry check and the address in
  // the endpoint check.
  InProcessServer server(test_config(12s, 120s, "ws://127.0.0.1:4321/v1/signaling/ws"));
  TestHost host;
  PendingListen listen(server.port(), host.listen_body(), unique_source());
  // The resolve must not overtake the listen: a code that no host has claimed yet is answered with
  // 404 at once.
  ASSERT_TRUE(wait_for_listener(server, host.device_code()));
  // The two clock readings enclose the moment of minting, so the expiry must lie between before +
  // 120 and after + 120 even if the second changes during the request.
  const std::uint64_t before = unix_now();
  auto resolved = post_json(server.port(), std::string(kResolve),
                            resolve_body(host.device_code(), SessionMode::RequestControl, true),
                            unique_source());
  const std::uint64_t after = unix_now();
  auto heard = listen.get();

  ASSERT_EQ(resolved.status, 200u) << resolved.body;
  ASSERT_EQ(heard.status, 200u) << heard.body;
  EXPECT_EQ(resolved.content_type, "application/json");
  EXPECT_EQ(heard.content_type, "application/json");
  EXPECT_EQ(resolved.body, heard.body) << "host and controller hold the same ticket";

  auto t = ticket_of(resolved);
  EXPECT_EQ(t.protocol_version, 1);
  // "ticket-" is 7 characters, which leaves 22 for the random part. In the session id, "session-"
  // takes 8 of the 40 and leaves 32.
  EXPECT_EQ(t.ticket_id.size(), 29u);
  EXPECT_EQ(t.ticket_id.rfind("ticket-", 0), 0u);
  EXPECT_EQ(t.session_id.size(), 40u);
  EXPECT_EQ(t.session_id.rfind("session-", 0), 0u);
  EXPECT_EQ(t.signaling.bearer_token.size(), 43u);
  EXPECT_EQ(t.nonce.size(), 22u);
  EXPECT_FALSE(is_invalid_ticket_id(t.ticket_id));
  EXPECT_FALSE(is_invalid_ticket_id(t.session_id));
  EXPECT_GE(t.expires_at, before + 120);
  EXPECT_LE(t.expires_at, after + 120);
  EXPECT_EQ(t.controller_device_id, kControllerId);
  EXPECT_EQ(t.host_device_id, host.device_id());
  EXPECT_EQ(t.host_public_key, host.public_key());
  EXPECT_EQ(t.host_display_name, "Test Host");
  EXPECT_EQ(t.host_platform, "linux");
  EXPECT_EQ(t.mode, SessionMode::RequestControl);
  // The list must equal the one computed from the mode and the same flag that the resolve was sent
  // with, in the same order.
  EXPECT_EQ(t.requested_capabilities, capabilities_for_mode(SessionMode::RequestControl, true));
  EXPECT_EQ(t.signaling.endpoint, "ws://127.0.0.1:4321/v1/signaling/ws");
  EXPECT_TRUE(t.ice_servers.empty());
  // This looks at the raw text, because the field has to be present as an empty array and not be
  // left out.
  EXPECT_NE(resolved.body.find(R"("iceServers":[])"), std::string::npos) << resolved.body;
  EXPECT_TRUE(wait_for_listener(server, host.device_code(), false)) << "the listener was consumed";

  // Every resolve mints fresh random values.
  PendingListen again(server.port(), host.listen_body(), unique_source());
  // The first resolve used up its listener, so a second ticket needs a second listen, registered
  // before the resolve is sent.
  ASSERT_TRUE(wait_for_listener(server, host.device_code()));
  auto second = post_json(server.port(), std::string(kResolve), resolve_body(host.device_code()),
                          unique_source());
  ASSERT_EQ(again.get().status, 200u);
  auto t2 = ticket_of(second);
  EXPECT_NE(t2.ticket_id, t.ticket_id);
  EXPECT_NE(t2.session_id, t.session_id);
  EXPECT_NE(t2.signaling.bearer_token.view(), t.signaling.bearer_token.view());
  EXPECT_NE(t2.nonce.view(), t.nonce.view());
}

TEST(Resolve, ErrorAnswers) {
  InProcessServer server;
  TestHost host;
  // A present host (heartbeat) with no listener: every request below must be
  // refused before the listener is looked for.
  ASSERT_EQ(post_json(server.port(), std::string(kHeartbeat), host.listen_body(), unique_source())
                .status,
            204u);
  const std::string code = host.device_code();
  // Each call edits a fresh, valid request for the host's code, so a row differs from an
  // acceptable request only by its own edit.
  auto with = [&](auto edit) {
    auto r = resolve_request(code);
    edit(r);
    return serialize_resolve_request(r);
  };
  using C = RemoteCapability;
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
    std::string code;
    std::string message;
  };
  const std::string invalid = "连接请求无效";
  const std::string mismatch = "请求能力与会话模式不匹配";
  // The rows follow the order of the checks: version first, then the fields and the mode, then the
  // capabilities, then whether the host is present, and last whether it listens. A row with
  // several faults must get the answer of the earliest check.
  const Case cases[] = {
      {"version 2", with([](auto& r) { r.protocol_version = 2; }), 400, "PROTOCOL_MISMATCH",
       "协议版本不兼容"},
      {"version 2 before a bad code",
       with([](auto& r) {
         r.protocol_version = 2;
         // On its own this code would give INVALID_REQUEST. PROTOCOL_MISMATCH shows that the
         // version is looked at first.
         r.device_code = "x";
       }),
       400, "PROTOCOL_MISMATCH", "协议版本不兼容"},
      {"eight digits", with([](auto& r) { r.device_code = "12345678"; }), 400, "INVALID_REQUEST",
       invalid},
      {"a tab", with([&](auto& r) { r.device_code = code.substr(0, 3) + "\t" + code.substr(3); }),
       400, "INVALID_REQUEST", invalid},
      {"empty controller id", with([](auto& r) { r.controller_device_id = ""; }), 400,
       "INVALID_REQUEST", invalid},
      {"controller id with a blank", with([](auto& r) { r.controller_device_id = "a b"; }), 400,
       "INVALID_REQUEST", invalid},
      {"controller id of 257 bytes",
       with([](auto& r) { r.controller_device_id = std::string(257, 'a'); }), 400,
       "INVALID_REQUEST", invalid},
      {"full control",
       with([](auto& r) {
         // The mode itself is what is refused here: the answer is INVALID_REQUEST and not
         // CAPABILITY_MISMATCH, so the capabilities have not been compared yet.
         r.mode = SessionMode::FullControl;
         r.requested_capabilities = {C::ViewScreen, C::DisplaySelect};
       }),
       400, "INVALID_REQUEST", invalid},
      {"collaboration", with([](auto& r) { r.mode = SessionMode::Collaboration; }), 400,
       "INVALID_REQUEST", invalid},
      {"order swapped",
       with([](auto& r) { r.requested_capabilities = {C::DisplaySelect, C::ViewScreen}; }), 400,
       "CAPABILITY_MISMATCH", mismatch},
      {"clipboard read alone",
       with([](auto& r) {
         r.requested_capabilities = {C::ViewScreen, C::DisplaySelect, C::ClipboardRead};
       }),
       400, "CAPABILITY_MISMATCH", mismatch},
      {"clipboard write before read",
       with([](auto& r) {
         // These capabilities are refused for their order: the list is compared as a sequence, not
         // as a set.
         r.requested_capabilities = {C::ViewScreen, C::DisplaySelect, C::ClipboardWrite,
                                     C::ClipboardRead};
       }),
       400, "CAPABILITY_MISMATCH", mismatch},
      {"keyboard in view mode",
       with([](auto& r) {
         r.requested_capabilities = {C::ViewScreen, C::DisplaySelect, C::KeyboardMouse};
       }),
       400, "CAPABILITY_MISMATCH", mismatch},
      {"request control without keyboard",
       with([](auto& r) { r.mode = SessionMode::RequestControl; }), 400, "CAPABILITY_MISMATCH",
       mismatch},
      {"nobody holds the code", resolve_body("000000001"), 404, "HOST_OFFLINE",
       "目标设备当前不在线"},
      {"present but not listening", resolve_body(code), 503, "HOST_LISTENER_UNAVAILABLE",
       "目标设备在线，但接入监听暂未就绪，请重试"},
  };
  // The rows run one after another on the strength of the single heartbeat above. Its presence
  // must still hold at the last row and at the grouped code below, or 404 would come back in place
  // of 503.
  for (const auto& c : cases) {
    auto a = post_json(server.port(), std::string(kResolve), c.body, unique_source());
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.content_type, "application/json") << c.what;
    EXPECT_EQ(a.body, error_body(c.code, c.message)) << c.what;
  }
  // Separators are dropped from the code: the request reaches the listener
  // look-up (503, since the host does not listen).
  std::string grouped = code.substr(0, 3) + " " + code.substr(3, 3) + "-" + code.substr(6);
  // For the code 123456789 the request carries "123 456-789". The blank and the hyphen are
  // dropped, whereas the tab in the table above makes a code invalid.
  EXPECT_EQ(post_json(server.port(), std::string(kResolve), resolve_body(grouped), unique_source())
                .status,
            503u);
}

// Waits for the listener that a presence-only host registers later.
TEST(Resolve, WaitsForAListenerThatArrivesAfterIt) {
  InProcessServer server;
  TestHost host;
  // The heartbeat makes the host present without a listener. Without it the resolve would be
  // answered with 404 and would not wait.
  ASSERT_EQ(post_json(server.port(), std::string(kHeartbeat), host.listen_body(), unique_source())
                .status,
            204u);
  // The request blocks until it is answered, and the answer depends on the listen started below,
  // so it needs a thread of its own.
  auto resolving = std::async(std::launch::async, [&] {
    return post_json(server.port(), std::string(kResolve), resolve_body(host.device_code()),
                     unique_source());
  });
  // The pause lets the resolve reach the server first. Without it the listener might already be
  // there, and no waiting would be tested.
  std::this_thread::sleep_for(300ms);
  PendingListen listen(server.port(), host.listen_body(), unique_source());
  auto resolved = resolving.get();
  auto heard = listen.get();
  ASSERT_EQ(resolved.status, 200u) << resolved.body;
  ASSERT_EQ(heard.status, 200u) << heard.body;
  EXPECT_EQ(ticket_of(resolved).ticket_id, ticket_of(heard).ticket_id);
}

TEST(Listen, ErrorAnswersOfTheProof) {
  InProcessServer server;
  TestHost host;
  const std::uint64_t now = unix_now();
  auto body_of = [](RendezvousHostListenRequest r) { return serialize_host_listen_request(r); };
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
    std::string code;
    std::string message;
  };
  auto bad_signature = host.request(now);
  // The first character is swapped for a different one whatever it was, so the signature keeps its
  // length but never stays the same.
  bad_signature.signature[0] = bad_signature.signature[0] == 'A' ? 'B' : 'A';
  // Copied after the signature was spoiled, so this request has two faults and must be refused for
  // its version.
  auto v2 = bad_signature;
  v2.protocol_version = 2;
  auto renamed = host.request(now);
  renamed.host_display_name = "Other Name";  // signed over another name
  // The blank-led name goes into the request from the start, unlike the case above, where the name
  // is changed after signing.
  auto blank_name = host.request(now, " padded");
  const std::string proof_invalid = "Host 身份证明无效";
  const std::string proof_expired = "Host 身份证明已过期";
  const Case cases[] = {
      {"version 2 with a bad signature", body_of(v2), 400, "PROTOCOL_MISMATCH", "协议版本不兼容"},
      {"stale before the signature is looked at",
       [&] {
         // The proof is 120 s old and its signature is useless. HOST_PROOF_EXPIRED shows that the
         // age is judged first.
         auto r = host.request(now - 120);
         r.signature = "x";
         return body_of(r);
       }(),
       401, "HOST_PROOF_EXPIRED", proof_expired},
      {"bad signature", body_of(bad_signature), 401, "INVALID_HOST_PROOF", proof_invalid},
      {"signed over other metadata", body_of(renamed), 401, "INVALID_HOST_PROOF", proof_invalid},
      {"metadata breaking the text rule", body_of(blank_name), 401, "INVALID_HOST_PROOF",
       proof_invalid},
  };
  for (const auto& c : cases) {
    // Both routes must give the same refusals, and since the proof fails, the listen answers
    // without waiting.
    for (std::string_view path : {kListen, kHeartbeat}) {
      auto a = post_json(server.port(), std::string(path), c.body, unique_source());
      EXPECT_EQ(a.status, c.status) << c.what << " " << path;
      EXPECT_EQ(a.body, error_body(c.code, c.message)) << c.what << " " << path;
    }
  }
  // Nothing of that was recorded: the host is not present.
  EXPECT_EQ(post_json(server.port(), std::string(kResolve), resolve_body(host.device_code()),
                      unique_source())
                .status,
            404u);
}

// The proof's age at the boundary: 60 s either way passes, 61 s fails. A
// heartbeat is used, so that nothing waits; a round in which the clock's
// second changed while the request was under way is run again.
TEST(Listen, ProofAgeBoundary) {
  InProcessServer server;
  TestHost host;
  // Sends a heartbeat whose proof is dated the given number of seconds from now. A negative offset
  // is converted to unsigned for the addition and wraps, which still gives the earlier time: 1000
  // with -60 becomes 940.
  auto heartbeat_at = [&](std::int64_t offset) -> HttpAnswer {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::uint64_t before = unix_now();
      auto a = post_json(server.port(), std::string(kHeartbeat),
                         serialize_host_listen_request(host.request(before + offset)),
                         unique_source());
      // The same second before and after the request means that the server judged the proof in
      // that second too, so its age was exactly the offset.
      if (unix_now() == before) return a;
    }
    throw std::runtime_error("the clock never stood still for one request");
  };
  for (std::int64_t offset : {-60, 60}) {
    auto a = heartbeat_at(offset);
    EXPECT_EQ(a.status, 204u) << offset;
    EXPECT_TRUE(a.body.empty());
  }
  // At second 1000 these proofs are dated 939 and 1061. One from too far ahead gets the same
  // "expired" answer as one that is too old.
  for (std::int64_t offset : {-61, 61}) {
    auto a = heartbeat_at(offset);
    EXPECT_EQ(a.status, 401u) << offset;
    EXPECT_EQ(a.body, error_body("HOST_PROOF_EXPIRED", "Host 身份证明已过期"));
  }
}

TEST(Listen, SecondListenOfTheSameHostIsRefusedAndTheFirstKeepsWaiting) {
  InProcessServer server;
  TestHost host;
  PendingListen first(server.port(), host.listen_body(), unique_source());
  // Without this wait either listen could register first, and the 409 might go to the wrong one.
  ASSERT_TRUE(wait_for_listener(server, host.device_code()));
  auto second = post_json(server.port(), std::string(kListen), host.listen_body(), unique_source());
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, error_body("HOST_ALREADY_LISTENING", "Host 已存在活动监听"));
  // The hand-over to the first listen shows that the refused one neither replaced it nor removed
  // it.
  auto resolved = post_json(server.port(), std::string(kResolve), resolve_body(host.device_code()),
                            unique_source());
  ASSERT_EQ(resolved.status, 200u) << resolved.body;
  auto heard = first.get();
  ASSERT_EQ(heard.status, 200u);
  EXPECT_EQ(heard.body, resolved.body);
}

TEST(Listen, EndsWithoutTicketAfterTheWaitAndLeavesNoListener) {
  // The short wait lets a listen run out within the test. It must still be long enough to read the
  // listener's id while the listen is open.
  InProcessServer server(test_config(300ms));
  TestHost host;
  auto state = server.router().state;
  auto listener_id = [&]() -> std::optional<std::uint64_t> {
    // The table belongs to the server's runtime, so it is read there and under its lock. The
    // result is empty when no listener holds the code.
    return server.run([state, code = host.device_code()]()
                          -> asio::awaitable<std::optional<std::uint64_t>> {
      auto guard = co_await state->listeners.lock.lock();
      auto it = state->listeners.value.find(code);
      if (it == state->listeners.value.end()) co_return std::nullopt;
      co_return it->second.listener_id;
    });
  };
  PendingListen first(server.port(), host.listen_body(), unique_source());
  ASSERT_TRUE(wait_for_listener(server, host.device_code()));
  // Read before the answer is collected, because the entry is gone once the wait has ended.
  auto first_id = listener_id();
  auto a = first.get();
  EXPECT_EQ(a.status, 204u);
  EXPECT_TRUE(a.body.empty());
  EXPECT_FALSE(listener_id()) << "the listener is gone with the answer";

  PendingListen second(server.port(), host.listen_body(), unique_source());
  ASSERT_TRUE(wait_for_listener(server, host.device_code()));
  auto second_id = listener_id();
  ASSERT_TRUE(first_id && second_id);
  // Ids grow from one listen to the next, so a clean-up that carries the older id cannot match the
  // newer listener.
  EXPECT_GT(*second_id, *first_id);
  EXPECT_EQ(second.get().status, 204u);
}

// A late clean-up of an ended request never removes a newer listener of the
// same code; only the listener's own id removes it.
TEST(Listen, LateCleanUpLeavesANewerListener) {
  InProcessServer server;
  TestHost host;
  auto state = server.router().state;
  const std::string code = host.device_code();
  PendingListen listen(server.port(), host.listen_body(), unique_source());
  ASSERT_TRUE(wait_for_listener(server, code));
  // The id is read under the lock while the listen is open; at() throws if the code has no entry.
  std::uint64_t current = server.run([state, code]() -> asio::awaitable<std::uint64_t> {
    auto guard = co_await state->listeners.lock.lock();
    co_return state->listeners.value.at(code).listener_id;
  });
  // The clean-up of an older request of this host (its id is lower).
  rendezvous::spawn_listener_cleanup(state, code, current - 1);
  // An id above the current one must not match either. This removal is awaited, so it has finished
  // before the check that follows.
  server.run([state, code, current]() -> asio::awaitable<void> {
    co_await rendezvous::remove_listener_if_current(*state, code, current + 1);
  });
  ASSERT_TRUE(wait_for_listener(server, code)) << "still registered";
  // The spawned clean-up runs on its own and reports nothing back, so it is given time to act
  // before the second check.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(wait_for_listener(server, code)) << "still registered after the spawned clean-up";
  // Being registered is not enough: the listener must still be able to receive a ticket.
  auto resolved = post_json(server.port(), std::string(kResolve), resolve_body(code),
                            unique_source());
  EXPECT_EQ(resolved.status, 200u);
  EXPECT_EQ(listen.get().status, 200u);
}

// Writes the host's listen request on a connection of the test's own, which
// it may then keep open, feed or close as a case needs.
boost::system::error_code write_listen(asio::io_context& io, tcp::socket& s, const TestHost& host) {
  // Version 11 stands for HTTP/1.1, where the connection stays open after the answer unless told
  // otherwise. The pipelined requests depend on that.
  http::request<http::string_body> req{http::verb::post, std::string(kListen), 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = host.listen_body();
  // Sets the Content-Length from the body, so it has to come after the body is filled in.
  req.prepare_payload();
  return bounded(io, s, [&](auto done) { http::async_write(s, req, done); });
}

// A host whose connection goes away while it waits must not be handed a
// ticket: the listener is removed, and a resolve finds the host present but
// without a listener.
TEST(Listen, ClientThatDisconnectsWhileWaitingGetsNoTicket) {
  InProcessServer server;
  struct Case {
    std::string what;
    std::string ahead;  // bytes sent after the listen request, before the close
  };
  // Bytes sent ahead reach the server before the end of the connection does. The last two rows
  // check that such unread input, whole or cut short, does not hide the close.
  const Case cases[] = {
      {"closes", ""},
      {"pipelines a request, then closes",
       "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"sends half a request, then closes", "GET /v1/pi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new identity for each row keeps the presence and listeners of one case out of the next.
    TestHost host;
    {
      asio::io_context io;
      // The socket is declared after its io_context so that it is destroyed first, and the end of
      // the inner block closes the connection.
      tcp::socket s = connect_from(io, server.port(), unique_source());
      ASSERT_FALSE(write_listen(io, s, host));
      // The close must hit a listen that is already waiting, so the listener has to be registered
      // first.
      ASSERT_TRUE(wait_for_listener(server, host.device_code()));
      if (!c.ahead.empty()) {
        ASSERT_FALSE(bounded(io, s, [&](auto done) {
          asio::async_write(s, asio::buffer(c.ahead), done);
        }));
        std::this_thread::sleep_for(20ms);  // the server sees the bytes before the close
      }
    }  // the connection closes here
    EXPECT_TRUE(wait_for_listener(server, host.device_code(), false))
        << "the listener of the gone client is removed";
    auto resolved = post_json(server.port(), std::string(kResolve),
                              resolve_body(host.device_code()), unique_source());
    // The answer is 503 and not 404: losing the listener does not end the host's presence.
    EXPECT_EQ(resolved.status, 503u);
    EXPECT_EQ(resolved.body, error_body("HOST_LISTENER_UNAVAILABLE",
                                        "目标设备在线，但接入监听暂未就绪，请重试"));
  }
}

// A listen whose client sends its next request ahead and stays is still
// answered, and so is the request sent ahead.
TEST(Listen, PipelinedRequestOfAStayingClientIsAnsweredAfterTheTicket) {
  InProcessServer server;
  TestHost host;
  asio::io_context io;
  tcp::socket s = connect_from(io, server.port(), unique_source());
  ASSERT_FALSE(write_listen(io, s, host));
  ASSERT_TRUE(wait_for_listener(server, host.device_code()));
  const std::string ping = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_FALSE(bounded(io, s, [&](auto done) { asio::async_write(s, asio::buffer(ping), done); }));
  // Gives the ping time to arrive while the listen is still waiting, so that the ticket has to go
  // out with another request already queued.
  std::this_thread::sleep_for(20ms);
  auto resolved = post_json(server.port(), std::string(kResolve), resolve_body(host.device_code()),
                            unique_source());
  ASSERT_EQ(resolved.status, 200u) << resolved.body;
  // One buffer serves both reads. The first read may take in bytes of the second answer, and these
  // would be lost with a new buffer.
  beast::flat_buffer buf;
  auto heard = read_answer(s, buf);
  EXPECT_EQ(heard.status, 200u);
  EXPECT_EQ(ticket_of(heard).session_id, ticket_of(resolved).session_id);
  auto pinged = read_answer(s, buf);
  EXPECT_EQ(pinged.status, 200u);
  EXPECT_EQ(pinged.body, R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})");
}

// A resolve and the end of the listen wait at the same moment: whichever
// wins, a controller holds a ticket only if the host got the same one.
TEST(Listen, TimeOutAgainstHandOverNeverLeavesTheControllerAlone) {
  InProcessServer server(test_config(100ms));
  int handed_over = 0;
  int timed_out = 0;
  // The pause before the resolve is 92 ms in round 0 and grows by 2 ms to 106 ms in round 7;
  // rounds 8 to 11 repeat 92 to 98 ms. The resolves thus fall on both sides of the 100 ms wait.
  for (int round = 0; round < 12; ++round) {
    TestHost host;
    PendingListen listen(server.port(), host.listen_body(), unique_source());
    ASSERT_TRUE(wait_for_listener(server, host.device_code()));
    // Aim the resolve at the end of the 100 ms wait, a little either side.
    std::this_thread::sleep_for(std::chrono::microseconds(92000 + (round % 8) * 2000));
    auto resolved = post_json(server.port(), std::string(kResolve),
                              resolve_body(host.device_code()), unique_source());
    auto heard = listen.get();
    if (resolved.status == 200) {
      ASSERT_EQ(heard.status, 200u) << "the controller got a ticket the host never received";
      EXPECT_EQ(heard.body, resolved.body);
      ++handed_over;
    } else {
      EXPECT_EQ(heard.status, 204u) << resolved.body;
      // Both answers fit a lost race: 503 when there is no listener to be found, and 409 when the
      // listener lapsed before the ticket could be handed over.
      EXPECT_TRUE(resolved.status == 409 || resolved.status == 503) << resolved.status;
      if (resolved.status == 409) {
        EXPECT_EQ(resolved.body, error_body("HOST_OFFLINE", "目标设备监听已失效，请重试"));
      }
      ++timed_out;
    }
  }
  // The split depends on timing, so it is recorded in the test report and not asserted. The rules
  // above must hold whichever side wins.
  RecordProperty("handed_over", handed_over);
  RecordProperty("timed_out", timed_out);
  // A hand-over that failed took its ticket out again: only the delivered
  // tickets admit anyone to the signaling route.
  auto state = server.router().state;
  std::size_t stored = server.run([state]() -> asio::awaitable<std::size_t> {
    auto guard = co_await state->tickets.lock.lock();
    co_return state->tickets.value.size();
  });
  // With 5 rounds handed over and 7 timed out, exactly 5 tickets may remain.
  EXPECT_EQ(stored, static_cast<std::size_t>(handed_over));
}

}  // namespace
}  // namespace crossprobe::testing

namespace crossprobe::testing {
namespace {

// Two identities whose device ids give the same 9-digit code, found by a
// bounded birthday search over seeds.
std::pair<TestHost, TestHost> colliding_hosts() {
  // Maps each code to the seed that gave it. Keeping the seed is enough, because the identity can
  // be rebuilt from it.
  std::unordered_map<std::string, std::array<std::uint8_t, kSeedBytes>> seen;
  // The fixed start value makes each run draw the same seeds and so find the same pair.
  std::mt19937_64 rng(20240611);
  // Nine digits allow at most 1,000,000,000 codes. If they are spread evenly, a first repeat is
  // expected after roughly 40,000 draws, so 400,000 leaves a wide margin while still bounding the
  // loop.
  for (int i = 0; i < 400000; ++i) {
    std::array<std::uint8_t, kSeedBytes> seed;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    auto id = DeviceIdentity::from_seed(seed);
    auto code = *derive_device_code(id->fingerprint());
    // emplace leaves an existing entry alone, so on a repeat the iterator points at the earlier
    // seed with the same code.
    auto [it, fresh] = seen.emplace(code, seed);
    if (!fresh) {
      return {TestHost(std::move(*DeviceIdentity::from_seed(it->second))), TestHost(std::move(*id))};
    }
  }
  throw std::runtime_error("no two device ids with one code");
}

TEST(Listen, AnotherIdentityForAHeldCodeCollides) {
  InProcessServer server;
  auto [holder, other] = colliding_hosts();
  // The rest of the test means something only if the codes are equal and the device ids differ, so
  // both are checked first.
  ASSERT_EQ(holder.device_code(), other.device_code());
  ASSERT_NE(holder.device_id(), other.device_id());
  const std::string collision = error_body("DEVICE_CODE_COLLISION", "设备代码冲突，请重新生成设备身份");

  // The heartbeat claims the code for the holder before the other identity appears; whoever comes
  // first keeps it.
  ASSERT_EQ(post_json(server.port(), std::string(kHeartbeat), holder.listen_body(), unique_source())
                .status,
            204u);
  // The listen must be refused like the heartbeat, at once and without leaving a listener behind.
  for (std::string_view path : {kHeartbeat, kListen}) {
    auto a = post_json(server.port(), std::string(path), other.listen_body(), unique_source());
    EXPECT_EQ(a.status, 409u) << path;
    EXPECT_EQ(a.body, collision) << path;
  }
  EXPECT_TRUE(wait_for_listener(server, holder.device_code(), false)) << "no listener was made";
  // The holder still owns the code: its listen gets the next ticket.
  PendingListen listen(server.port(), holder.listen_body(), unique_source());
  ASSERT_TRUE(wait_for_listener(server, holder.device_code()));
  auto resolved = post_json(server.port(), std::string(kResolve),
                            resolve_body(holder.device_code()), unique_source());
  ASSERT_EQ(resolved.status, 200u);
  // The controller named only the shared code, so the device id in the ticket is what shows which
  // of the two hosts was reached.
  EXPECT_EQ(ticket_of(resolved).host_device_id, holder.device_id());
  EXPECT_EQ(listen.get().status, 200u);
}

}  // namespace
}  // namespace crossprobe::testing
