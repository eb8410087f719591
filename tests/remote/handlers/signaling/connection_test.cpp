// The signaling WebSocket through real sockets: the ticket check, the
// upgrade checks, pairing, relaying, session states, error frames, limits and
// the ways a connection ends.
#include "rendezvous_server/support/server_harness.hpp"

#include "protocol/signaling.hpp"

#include <gtest/gtest.h>

#include <future>

namespace crossprobe::testing {
namespace {

std::string session_ready(std::string_view id, std::string_view role, std::string_view peer) {
  return R"({"type":"SESSION_READY","sessionId":")" + std::string(id) + R"(","role":")" +
         std::string(role) + R"(","peerRole":")" + std::string(peer) + R"("})";
}

std::string offer_text(std::string_view id, std::string_view sdp = "v=0") {
  return signaling_message_to_string(SignalingMessage::offer(std::string(id), std::string(sdp), 7));
}

// A paired session: both members joined and their SESSION_READY frames read.
struct Paired {
  Session tickets;
  WsOpen controller;
  WsOpen host;
  const std::string& id() const { return tickets.controller_ticket.session_id; }
};

Paired pair_up(InProcessServer& server, int host_receive_buffer = 0) {
  Paired p{make_session(server.port()), {}, {}};
  p.controller = join(server.port(), p.tickets.controller_ticket, "controller", unique_source());
  if (!p.controller.ws) throw std::runtime_error("controller refused: " + p.controller.body);
  p.host = join(server.port(), p.tickets.host_ticket, "host", unique_source(), host_receive_buffer);
  if (!p.host.ws) throw std::runtime_error("host refused: " + p.host.body);
  auto c = read_text(*p.controller.ws);
  auto h = read_text(*p.host.ws);
  if (c != session_ready(p.id(), "controller", "host")) throw std::runtime_error("controller ready");
  if (h != session_ready(p.id(), "host", "controller")) throw std::runtime_error("host ready");
  return p;
}

std::size_t session_count(InProcessServer& server) {
  auto hub = server.router().hub;
  return server.run([hub]() { return hub.session_count(); });
}

bool wait_for_sessions(InProcessServer& server, std::size_t n) {
  for (int i = 0; i < 400; ++i) {
    if (session_count(server) == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Whether the server ended the connection: the next read fails.
bool ended(WsStream& ws) {
  for (int i = 0; i < 1000; ++i) {
    auto t = read_text(ws);
    if (!t) return true;
  }
  return false;
}

TEST(SignalingConnection, PairRelayStatesAndClose) {
  InProcessServer server;
  Paired p = pair_up(server);
  const std::string& id = p.id();

  // The relayed form: keys in the writer's order, unknown keys dropped.
  send_text(*p.controller.ws, R"({"sentAtMs":9,"extra":{"a":[1]},"sdp":"v=0 offer","type":"OFFER","sessionId":")" +
                                  id + R"("})");
  EXPECT_EQ(read_text(*p.host.ws),
            R"({"type":"OFFER","sessionId":")" + id + R"(","sdp":"v=0 offer","sentAtMs":9})");
  send_text(*p.host.ws, R"({"type":"ANSWER","sessionId":")" + id + R"(","sdp":"v=0 answer","sentAtMs":10})");
  EXPECT_EQ(read_text(*p.controller.ws),
            R"({"type":"ANSWER","sessionId":")" + id + R"(","sdp":"v=0 answer","sentAtMs":10})");
  send_text(*p.host.ws, R"({"type":"ICE_CANDIDATE","sessionId":")" + id + R"(","candidate":"c"})");
  EXPECT_EQ(read_text(*p.controller.ws),
            R"({"type":"ICE_CANDIDATE","sessionId":")" + id +
                R"(","candidate":"c","sdpMid":null,"sdpMlineIndex":null})");
  send_text(*p.controller.ws,
            R"({"type":"HEARTBEAT","sessionId":")" + id + R"(","sequence":3,"sentAtMs":42})");
  EXPECT_EQ(read_text(*p.host.ws),
            R"({"type":"HEARTBEAT","sessionId":")" + id + R"(","sequence":3,"sentAtMs":42})");

  // Transport statuses become session states for both members.
  send_text(*p.controller.ws, R"({"type":"DIRECT_FAILED","sessionId":")" + id + R"("})");
  const std::string pending =
      R"({"type":"SESSION_STATE","sessionId":")" + id + R"(","state":"relay_pending","path":null})";
  EXPECT_EQ(read_text(*p.controller.ws), pending);
  EXPECT_EQ(read_text(*p.host.ws), pending);
  send_text(*p.host.ws, R"({"type":"RELAY_CONNECTED","sessionId":")" + id + R"(","x":1})");
  const std::string relay =
      R"({"type":"SESSION_STATE","sessionId":")" + id + R"(","state":"connected","path":"relay"})";
  EXPECT_EQ(read_text(*p.controller.ws), relay);
  EXPECT_EQ(read_text(*p.host.ws), relay);
  send_text(*p.host.ws, R"({"type":"DIRECT_CONNECTED","sessionId":")" + id + R"("})");
  const std::string direct =
      R"({"type":"SESSION_STATE","sessionId":")" + id + R"(","state":"connected","path":"direct"})";
  EXPECT_EQ(read_text(*p.controller.ws), direct);
  EXPECT_EQ(read_text(*p.host.ws), direct);

  // A CLOSE is relayed and ends both connections; the session is forgotten.
  send_text(*p.controller.ws, R"({"type":"CLOSE","sessionId":")" + id + R"(","reason":"done"})");
  EXPECT_EQ(read_text(*p.host.ws),
            R"({"type":"CLOSE","sessionId":")" + id + R"(","reason":"done"})");
  EXPECT_TRUE(ended(*p.host.ws));
  EXPECT_TRUE(ended(*p.controller.ws));
  EXPECT_TRUE(wait_for_sessions(server, 0));

  // The ticket is not consumed: both may join again.
  auto again = join(server.port(), p.tickets.host_ticket, "host", unique_source());
  EXPECT_EQ(again.status, 101u) << again.body;
}

TEST(SignalingConnection, ErrorFramesKeepTheConnection) {
  InProcessServer server;
  Paired p = pair_up(server);
  const std::string& id = p.id();
  Session other = make_session(server.port());
  const std::string& foreign = other.controller_ticket.session_id;
  struct Case {
    std::string what;
    bool from_host;
    std::string text;
    std::string code;
    std::string message;
  };
  const std::string bad = "信令消息格式无效";
  const std::string role = "当前角色不能发送该信令消息";
  const Case cases[] = {
      {"no members", false, R"({"type":"OFFER"})", "INVALID_MESSAGE", bad},
      {"trailing text", false, offer_text(id) + "x", "INVALID_MESSAGE", bad},
      {"a server tag", false, session_ready(id, "controller", "host"), "INVALID_MESSAGE", bad},
      {"lower-case tag", false, R"({"type":"offer","sessionId":")" + id + R"(","sdp":"","sentAtMs":1})",
       "INVALID_MESSAGE", bad},
      {"not JSON", true, "hello", "INVALID_MESSAGE", bad},
      {"another session", false, offer_text(foreign), "INVALID_STATE",
       "信令消息不属于当前 WebSocket 会话"},
      {"host offers", true, offer_text(id), "INVALID_STATE", role},
      {"host heartbeat", true,
       R"({"type":"HEARTBEAT","sessionId":")" + id + R"(","sequence":1,"sentAtMs":1})",
       "INVALID_STATE", role},
      {"controller answers", false,
       R"({"type":"ANSWER","sessionId":")" + id + R"(","sdp":"","sentAtMs":1})", "INVALID_STATE",
       role},
      {"status of another session", true, R"({"type":"DIRECT_CONNECTED","sessionId":")" + foreign + R"("})",
       "INVALID_STATE", "传输状态不属于当前 WebSocket 会话"},
      {"host reports a failed direct attempt", true,
       R"({"type":"DIRECT_FAILED","sessionId":")" + id + R"("})", "INVALID_STATE",
       "当前角色不能报告该传输状态"},
  };
  for (const auto& c : cases) {
    WsStream& ws = c.from_host ? *p.host.ws : *p.controller.ws;
    send_text(ws, c.text);
    // The error carries the connection's own session id, never the frame's.
    EXPECT_EQ(read_text(ws), error_frame(id, c.code, c.message)) << c.what;
  }
  // Still open and relaying.
  send_text(*p.controller.ws, offer_text(id));
  EXPECT_EQ(read_text(*p.host.ws), offer_text(id));
}

TEST(SignalingConnection, MessagesWithoutAPeer) {
  InProcessServer server;
  Session s = make_session(server.port());
  const std::string& id = s.controller_ticket.session_id;
  auto controller = join(server.port(), s.controller_ticket, "controller", unique_source());
  ASSERT_EQ(controller.status, 101u);
  const std::string absent = error_frame(id, "INVALID_STATE", "对端尚未加入信令会话");
  send_text(*controller.ws, offer_text(id));
  EXPECT_EQ(read_text(*controller.ws), absent);
  send_text(*controller.ws, R"({"type":"CLOSE","sessionId":")" + id + R"(","reason":"r"})");
  EXPECT_EQ(read_text(*controller.ws), absent) << "a CLOSE without a peer does not end it";
  // A status reaches its own sender even alone.
  send_text(*controller.ws, R"({"type":"DIRECT_CONNECTED","sessionId":")" + id + R"("})");
  EXPECT_EQ(read_text(*controller.ws),
            R"({"type":"SESSION_STATE","sessionId":")" + id +
                R"(","state":"connected","path":"direct"})");

  // A host joins, then goes away without a word: the controller is not told,
  // and its next offer finds no peer.
  {
    auto host = join(server.port(), s.host_ticket, "host", unique_source());
    ASSERT_EQ(host.status, 101u);
    EXPECT_EQ(read_text(*controller.ws), session_ready(id, "controller", "host"));
    EXPECT_EQ(read_text(*host.ws), session_ready(id, "host", "controller"));
  }
  // Each offer is followed by a status, whose answer always comes back, so
  // that the test never waits for an answer that a relayed offer does not get.
  bool refused = false;
  const std::string status = R"({"type":"DIRECT_CONNECTED","sessionId":")" + id + R"("})";
  for (int i = 0; i < 50 && !refused; ++i) {
    send_text(*controller.ws, offer_text(id));
    send_text(*controller.ws, status);
    for (;;) {
      auto t = read_text(*controller.ws);
      ASSERT_TRUE(t);
      if (*t == absent) refused = true;
      if (t->find("SESSION_STATE") != std::string::npos) break;
    }
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // A new host is paired again, controller first.
  auto host2 = join(server.port(), s.host_ticket, "host", unique_source());
  ASSERT_EQ(host2.status, 101u);
  EXPECT_EQ(read_text(*controller.ws), session_ready(id, "controller", "host"));
  EXPECT_EQ(read_text(*host2.ws), session_ready(id, "host", "controller"));
}

TEST(SignalingConnection, TextSizeBoundary) {
  InProcessServer server;
  Paired p = pair_up(server);
  const std::string& id = p.id();
  const std::string shell = offer_text(id, "");
  std::string at_limit = offer_text(id, std::string(kMaxSignalingMessageBytes - shell.size(), 's'));
  ASSERT_EQ(at_limit.size(), kMaxSignalingMessageBytes);
  send_text(*p.controller.ws, at_limit);
  EXPECT_EQ(read_text(*p.host.ws), at_limit) << "262,144 bytes are read and relayed";
  std::string over = offer_text(id, std::string(kMaxSignalingMessageBytes + 1 - shell.size(), 's'));
  send_text(*p.controller.ws, over);
  EXPECT_EQ(read_text(*p.controller.ws),
            error_frame(id, "MESSAGE_TOO_LARGE", "信令消息超过大小上限"));
  send_text(*p.controller.ws, offer_text(id));
  EXPECT_EQ(read_text(*p.host.ws), offer_text(id)) << "the connection goes on";
}

TEST(SignalingConnection, HundredTwentyMessagesThenTheLimit) {
  InProcessServer server;
  Paired p = pair_up(server);
  const std::string& id = p.id();
  WsStream& ws = *p.controller.ws;
  // 119 messages of other kinds count too: binary messages and pings.
  for (int i = 0; i < 119; ++i) {
    ASSERT_TRUE(i % 2 == 0 ? send_binary(ws, "b") : send_ping(ws)) << i;
  }
  send_text(ws, "not json");  // the 120th is still handled
  EXPECT_EQ(read_text(ws), error_frame(id, "INVALID_MESSAGE", "信令消息格式无效"));
  send_text(ws, offer_text(id));  // the 121st
  EXPECT_EQ(read_text(ws), error_frame(id, "RATE_LIMITED", "信令消息速率超过连接上限"));
  EXPECT_TRUE(ended(ws));
  // Not relayed: the host's next frame is the one a new controller's join
  // brings, once the old controller has left.
  std::optional<std::string> next;
  for (int i = 0; i < 100; ++i) {
    auto c2 = join(server.port(), p.tickets.controller_ticket, "controller", unique_source());
    if (c2.status == 101) {
      next = read_text(*p.host.ws);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(next, session_ready(id, "host", "controller"));
}

// The bound is on what waits for a client, not on what it was sent in all.
TEST(SignalingConnection, AClientThatReadsMayBeRelayedAnyAmount) {
  InProcessServer server;
  Paired p = pair_up(server);
  const std::string& id = p.id();
  const std::string big = offer_text(id, std::string(250000, 'o'));
  // Three times the queue's bound, one message at a time.
  const std::size_t rounds = 3 * signaling::kOutboundQueueLimitBytes / big.size() + 1;
  for (std::size_t i = 0; i < rounds; ++i) {
    send_text(*p.controller.ws, big);
    auto got = read_text(*p.host.ws);
    ASSERT_TRUE(got) << "host cut off after " << i << " messages";
    ASSERT_EQ(got->size(), big.size()) << i;
  }
  send_text(*p.controller.ws, offer_text(id));
  EXPECT_EQ(read_text(*p.host.ws), offer_text(id));
}

// A client that stops reading while its peer keeps sending is cut off once
// its queue passes the bound; the server's memory does not follow it.
TEST(SignalingConnection, StalledReaderIsCutOff) {
  InProcessServer server;
  Paired p = pair_up(server, 4096);
  const std::string& id = p.id();
  const std::string big = offer_text(id, std::string(250000, 'o'));
  const std::string absent = error_frame(id, "INVALID_STATE", "对端尚未加入信令会话");
  bool cut = false;
  // The host never reads. Its kernel buffers take a few MiB, then the queue
  // takes 4 MiB, then the host is cut off and the offers find no peer.
  // Two messages a round stay under the 120-message limit.
  for (int i = 0; i < 55 && !cut; ++i) {
    send_text(*p.controller.ws, big);
    // Offers that the hub took produce no answer; look for the error
    // without waiting: send a transport status whose answer comes back.
    send_text(*p.controller.ws, R"({"type":"DIRECT_FAILED","sessionId":")" + id + R"("})");
    for (;;) {
      auto t = read_text(*p.controller.ws);
      ASSERT_TRUE(t) << "controller lost at " << i;
      if (*t == absent) cut = true;
      if (t->find("SESSION_STATE") != std::string::npos) break;
    }
  }
  ASSERT_TRUE(cut) << "the stalled host was never cut off";
  // The host's connection ended: after what its buffers held, its socket ends.
  EXPECT_TRUE(ended(*p.host.ws));
  // Its slot is free again.
  std::optional<unsigned> status;
  for (int i = 0; i < 100; ++i) {
    auto h2 = join(server.port(), p.tickets.host_ticket, "host", unique_source());
    status = h2.status;
    if (h2.status == 101) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 101u);
}

// Several sessions relay both ways at once, with session states broadcast
// in between: each client gets its peer's frames in the order they were sent,
// on either way of running the server.
TEST(SignalingConnection, ConcurrentSessionsKeepEachChannelInOrder) {
  constexpr int kSessions = 6;
  constexpr int kFrames = 100;  // a side, under the 120-message limit
  for (Layout layout : {Layout::SchedulerPerThread, Layout::SharedScheduler}) {
    SCOPED_TRACE(layout == Layout::SchedulerPerThread ? "scheduler per thread"
                                                      : "shared scheduler");
    InProcessServer server(test_config(), 4, layout);
    std::vector<Paired> pairs;
    for (int k = 0; k < kSessions; ++k) pairs.push_back(pair_up(server));

    auto candidate = [](const std::string& id, int n) {
      return R"({"type":"ICE_CANDIDATE","sessionId":")" + id + R"(","candidate":"c)" +
             std::to_string(n) + R"(","sdpMid":null,"sdpMlineIndex":null})";
    };
    const std::string state_text = "SESSION_STATE";
    // One thread a client: it sends its frames (a transport status first),
    // then reads what its peer sent.
    std::vector<std::thread> clients;
    std::vector<std::string> faults(2 * kSessions);
    for (int k = 0; k < kSessions; ++k) {
      for (int side = 0; side < 2; ++side) {
        clients.emplace_back([&, k, side] {
          Paired& p = pairs[k];
          WsStream& own = side == 0 ? *p.controller.ws : *p.host.ws;
          send_text(own, R"({"type":"DIRECT_CONNECTED","sessionId":")" + p.id() + R"("})");
          for (int n = 0; n < kFrames; ++n) send_text(own, candidate(p.id(), side * 1000 + n));
          int expected = (1 - side) * 1000;
          int states = 0;
          while (expected < (1 - side) * 1000 + kFrames || states < 2) {
            auto t = read_text(own);
            if (!t) {
              faults[2 * k + side] = "ended at " + std::to_string(expected);
              return;
            }
            if (t->find(state_text) != std::string::npos) {
              ++states;
              continue;
            }
            if (*t != candidate(p.id(), expected)) {
              faults[2 * k + side] = "expected c" + std::to_string(expected) + ", got " + *t;
              return;
            }
            ++expected;
          }
        });
      }
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < 2 * kSessions; ++i) {
      EXPECT_EQ(faults[i], "") << "session " << i / 2 << (i % 2 ? " host" : " controller");
    }
  }
}

// ---- the ticket check and the upgrade checks ----

struct RawUpgrade {
  std::string target;
  std::optional<std::string> authorization;
  std::vector<std::pair<http::field, std::string>> headers = {
      {http::field::connection, "Upgrade"},
      {http::field::upgrade, "websocket"},
      {http::field::sec_websocket_version, "13"},
      {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
  };
  http::verb method = http::verb::get;
  unsigned version = 11;
  bool host = true;
};

http::request<http::empty_body> upgrade_request(const RawUpgrade& u) {
  http::request<http::empty_body> req{u.method, u.target, u.version};
  if (u.host) req.set(http::field::host, "127.0.0.1");
  if (u.authorization) req.set(http::field::authorization, *u.authorization);
  for (const auto& [f, v] : u.headers) req.set(f, v);
  return req;
}

HttpAnswer raw_upgrade(unsigned short port, const RawUpgrade& u) {
  asio::io_context io;
  tcp::socket s = connect_from(io, port, unique_source());
  auto req = upgrade_request(u);
  if (bounded(io, s, [&](auto done) { http::async_write(s, req, done); })) return HttpAnswer{};
  beast::flat_buffer buf;
  return read_answer(s, buf, u.method == http::verb::head);
}

TEST(SignalingAdmission, TicketCheck) {
  InProcessServer server;
  Session s = make_session(server.port());
  const std::string id = s.controller_ticket.session_id;
  const std::string token(s.controller_ticket.signaling.bearer_token.view());
  const std::string unauthorized = error_body("UNAUTHORIZED", "信令票据无效或已过期");
  struct Case {
    std::string what;
    std::string target;
    std::optional<std::string> authorization;
    unsigned status;
  };
  std::string encoded_id = id;
  encoded_id.replace(encoded_id.find('-'), 1, "%2D");
  const Case cases[] = {
      {"admitted", ws_target(id, "controller"), "Bearer " + token, 101},
      {"percent-encoded session id", ws_target(encoded_id, "host"), "Bearer " + token, 101},
      {"no header", ws_target(id, "controller"), std::nullopt, 401},
      {"lower-case scheme", ws_target(id, "controller"), "bearer " + token, 401},
      {"two blanks", ws_target(id, "controller"), "Bearer  " + token, 401},
      {"a blank inside", ws_target(id, "controller"), "Bearer " + token.substr(0, 5) + " " + token.substr(5), 401},
      {"other token", ws_target(id, "controller"), "Bearer " + token.substr(1) + "A", 401},
      {"shorter token", ws_target(id, "controller"), "Bearer " + token.substr(1), 401},
      {"empty token", ws_target(id, "controller"), "Bearer ", 401},
      {"not visible ASCII", ws_target(id, "controller"), "Bearer " + token + "\xC3\xA9", 401},
      {"unknown session", ws_target("session-x", "controller"), "Bearer " + token, 401},
      {"no query", "/v1/signaling/ws", "Bearer " + token, 401},
      {"no sessionId pair", "/v1/signaling/ws?role=host", "Bearer " + token, 401},
      // The first sessionId pair is the one checked.
      {"first of two pairs is unknown", "/v1/signaling/ws?sessionId=x&sessionId=" + id + "&role=host",
       "Bearer " + token, 401},
  };
  for (const auto& c : cases) {
    RawUpgrade u;
    u.target = c.target;
    u.authorization = c.authorization;
    auto a = raw_upgrade(server.port(), u);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(a.body, unauthorized) << c.what;
      EXPECT_EQ(a.content_type, "application/json") << c.what;
    }
  }
  // Refused before anything else: a request that is no upgrade at all gets
  // the JSON answer too.
  auto plain = get(server.port(), ws_target(id, "host"));
  EXPECT_EQ(plain.status, 401u);
  EXPECT_EQ(plain.body, unauthorized);
}

TEST(SignalingAdmission, UpgradeChecksInOrder) {
  InProcessServer server;
  Session s = make_session(server.port());
  const std::string id = s.controller_ticket.session_id;
  const std::string auth = bearer(s.controller_ticket);
  struct Case {
    std::string what;
    RawUpgrade upgrade;
    unsigned status;
    std::string body;
  };
  auto with = [&](auto edit) {
    RawUpgrade u;
    u.target = ws_target(id, "controller");
    u.authorization = auth;
    edit(u);
    return u;
  };
  auto without = [](RawUpgrade& u, http::field f) {
    std::erase_if(u.headers, [f](const auto& h) { return h.first == f; });
  };
  auto set = [](RawUpgrade& u, http::field f, std::string v) {
    for (auto& h : u.headers) {
      if (h.first == f) h.second = std::move(v);
    }
  };
  auto query_error = [](const std::string& target) {
    return signaling_query_rejection_body(decode_signaling_query(target).error());
  };
  const std::string dup_target = "/v1/signaling/ws?sessionId=" + id + "&sessionId=x&role=host";
  const Case cases[] = {
      {"HEAD", with([](auto& u) { u.method = http::verb::head; }), 405, ""},
      {"no Connection", with([&](auto& u) { without(u, http::field::connection); }), 400,
       "Connection header did not include 'upgrade'"},
      {"Connection: keep-alive", with([&](auto& u) { set(u, http::field::connection, "keep-alive"); }),
       400, "Connection header did not include 'upgrade'"},
      {"Upgrade: h2c", with([&](auto& u) { set(u, http::field::upgrade, "h2c"); }), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"version 12 and no key",
       with([&](auto& u) {
         set(u, http::field::sec_websocket_version, "12");
         without(u, http::field::sec_websocket_key);
       }),
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", with([&](auto& u) { without(u, http::field::sec_websocket_key); }), 400,
       "`Sec-WebSocket-Key` header missing"},
      {"HTTP/1.0", with([](auto& u) { u.version = 10; }), 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"no role", with([&](auto& u) { u.target = "/v1/signaling/ws?sessionId=" + id; }), 400,
       query_error("/v1/signaling/ws?sessionId=" + id)},
      {"role Host", with([&](auto& u) { u.target = ws_target(id, "Host"); }), 400,
       query_error(ws_target(id, "Host"))},
      {"two sessionId pairs, the first one valid", with([&](auto& u) { u.target = dup_target; }),
       400, query_error(dup_target)},
      // Admitted: the body is the answer's accept value.
      {"upper-case Upgrade header value",
       with([&](auto& u) {
         set(u, http::field::upgrade, "WebSocket");
         set(u, http::field::connection, "keep-alive, Upgrade");
       }),
       101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"upgrade inside a word of Connection",
       with([&](auto& u) { set(u, http::field::connection, "xupgradex"); }), 101,
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // Not a list of tokens: the HTTP layer refuses it before any route.
      {"Connection: upgrade;q", with([&](auto& u) { set(u, http::field::connection, "upgrade;q"); }),
       400, "malformed HTTP request"},
      {"a key of 40 characters",
       with([&](auto& u) { set(u, http::field::sec_websocket_key, std::string(40, 'k')); }), 101,
       "GVvUU5IihR2eT0KQ2Ib+uuN3v3c="},
      {"no Host header", with([](auto& u) { u.host = false; }), 101,
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // The ticket check and the join read the query of the origin form.
      {"absolute-form target",
       with([&](auto& u) {
         u.target = "http://127.0.0.1:" + std::to_string(server.port()) + ws_target(id, "controller");
       }),
       101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const auto& c : cases) {
    auto a = raw_upgrade(server.port(), c.upgrade);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 101) {
      EXPECT_EQ(a.headers["Sec-WebSocket-Accept"], c.body) << c.what;
      EXPECT_EQ(beast::iequals(a.headers["Upgrade"], "websocket"), true) << c.what;
      // The client has gone; the next case may join once it has left.
      EXPECT_TRUE(wait_for_sessions(server, 0)) << c.what;
    } else {
      if (c.upgrade.method != http::verb::head) {
        EXPECT_EQ(a.body, c.body) << c.what;
      }
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.what;
    }
  }
  EXPECT_NE(query_error("/v1/signaling/ws?sessionId=x").find("Failed to deserialize query string: "),
            std::string::npos);
}

TEST(SignalingAdmission, SecondConnectionOfARoleIsRefusedUntilTheFirstLeaves) {
  InProcessServer server;
  Session s = make_session(server.port());
  std::optional<WsOpen> first = join(server.port(), s.controller_ticket, "controller", unique_source());
  ASSERT_EQ(first->status, 101u);
  auto second = join(server.port(), s.controller_ticket, "controller", unique_source());
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, "当前信令会话已存在相同角色的连接");
  auto host = join(server.port(), s.controller_ticket, "host", unique_source());
  ASSERT_EQ(host.status, 101u) << "the other role's slot is free";
  first.reset();  // the first controller goes away
  std::optional<unsigned> status;
  for (int i = 0; i < 100; ++i) {
    auto again = join(server.port(), s.controller_ticket, "controller", unique_source());
    status = again.status;
    if (again.status == 101) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 101u);
}

// The join happens before the switch; when the switch then fails (the
// client is gone before the answer goes out), the slot is given back rather
// than held for the life of the server.
TEST(SignalingAdmission, FailedSwitchAfterTheJoinLeavesTheHub) {
  // One thread serves everything, so that holding it holds the server.
  InProcessServer server(test_config(), 1);
  Session s = make_session(server.port());
  asio::io_context io;
  tcp::socket sock = connect_from(io, server.port(), unique_source());
  // A first request answered on the connection: the server then waits for
  // its next request.
  http::request<http::empty_body> ping{http::verb::get, "/v1/ping", 11};
  ping.set(http::field::host, "127.0.0.1");
  ASSERT_FALSE(bounded(io, sock, [&](auto done) { http::async_write(sock, ping, done); }));
  beast::flat_buffer buf;
  ASSERT_EQ(read_answer(sock, buf).status, 200u);

  // While the server is held, the upgrade request arrives and the client
  // resets the connection. Released, the server still reads the whole
  // request (a reset leaves received bytes readable), joins, and its answer
  // meets the reset: the switch fails every time.
  std::promise<void> holding;
  std::promise<void> release;
  asio::post(server.io(), [&holding, done = release.get_future()]() mutable {
    holding.set_value();
    done.wait_for(kIoTimeout);
  });
  holding.get_future().wait();
  RawUpgrade upgrade;
  upgrade.target = ws_target(s.host_ticket.session_id, "host");
  upgrade.authorization = bearer(s.host_ticket);
  auto req = upgrade_request(upgrade);
  ASSERT_FALSE(bounded(io, sock, [&](auto done) { http::async_write(sock, req, done); }));
  sock.set_option(asio::socket_base::linger(true, 0));
  sock.close();
  release.set_value();

  EXPECT_TRUE(wait_for_sessions(server, 0)) << "the failed switch left the hub";
  auto host = join(server.port(), s.host_ticket, "host", unique_source());
  EXPECT_EQ(host.status, 101u) << host.body;
}

}  // namespace
}  // namespace crossprobe::testing
