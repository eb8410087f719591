// How a signaling connection ends, seen by a raw WebSocket client of the
// test's own that writes frames byte by byte as it pleases: close frames,
// protocol errors, floods, oversized frames and answers that the end must
// not swallow. After every ending the role's slot is free again while the
// old client still holds its socket open.
#include "rendezvous_server/support/server_harness.hpp"
#include "support/feeder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace crossprobe::testing {
namespace {

constexpr unsigned char kMaskKey[4] = {0x1f, 0x2e, 0x3d, 0x4c};

// The header of a frame from client to server announcing n payload bytes.
std::string frame_head(std::uint8_t opcode, std::uint64_t n, bool masked = true,
                       bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  if (masked) f.append(reinterpret_cast<const char*>(kMaskKey), 4);
  return f;
}

// One frame from client to server: masked unless told otherwise.
std::string frame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                  bool fin = true) {
  const std::size_t n = payload.size();
  std::string f = frame_head(opcode, n, masked, fin);
  const std::size_t start = f.size();
  f += payload;
  if (masked) {
    for (std::size_t i = 0; i < n; ++i) {
      f[start + i] = static_cast<char>(f[start + i] ^ kMaskKey[i % 4]);
    }
  }
  return f;
}

std::string text_frame(std::string_view text) { return frame(0x1, text); }
std::string binary_frame(std::size_t n) { return frame(0x2, std::string(n, 'b')); }
std::string ping_frame() { return frame(0x9, "p"); }
std::string close_frame(std::uint16_t code) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  return frame(0x8, p);
}
std::string repeated(const std::string& one, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += one;
  return all;
}

// A raw client on a signaling socket: the upgrade is written by hand, frames
// are written as given, and what comes back is read frame by frame.
class RawWs {
 public:
  RawWs(unsigned short port, const std::string& target, const std::string& authorization)
      : socket_(connect_from(io_, port, unique_source())) {
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: " +
                            authorization + "\r\n\r\n";
    if (!send(req)) return;
    status_ = read_answer(socket_, buf_).status;
  }

  unsigned status() const { return status_; }

  bool send(std::string_view bytes) {
    return !bounded(io_, socket_, [&](auto done) {
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), done);
    });
  }
  void half_close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // For writes from another thread while this one reads.
  int native_handle() { return socket_.native_handle(); }

  // The frames the server sends from now until it ends the connection, each
  // described: a text frame by its text, others as "binary", "ping", "pong"
  // or "close {code}"; "(still open)" last when no end came in time.
  std::vector<std::string> frames_until_end(std::chrono::milliseconds limit = 5s) {
    std::vector<std::string> seen;
    for (;;) {
      auto f = next_frame(limit);
      if (!f) {
        if (!ended_) seen.push_back("(still open)");
        return seen;
      }
      seen.push_back(*f);
    }
  }

  std::optional<std::string> next_frame(std::chrono::milliseconds limit = 5s) {
    if (!fill(2, limit)) return std::nullopt;
    auto byte = [this](std::size_t i) {
      return static_cast<unsigned char>(static_cast<const char*>(buf_.cdata().data())[i]);
    };
    const unsigned opcode = byte(0) & 0x0f;
    std::uint64_t len = byte(1) & 0x7f;
    std::size_t head = 2;
    if (len >= 126) {
      const std::size_t width = len == 126 ? 2 : 8;
      if (!fill(2 + width, limit)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < width; ++i) len = (len << 8) | byte(2 + i);
      head += width;
    }
    if (!fill(head + len, limit)) return std::nullopt;
    std::string payload(static_cast<const char*>(buf_.cdata().data()) + head, len);
    buf_.consume(head + len);
    switch (opcode) {
      case 0x1: return payload;
      case 0x2: return std::string("binary");
      case 0x8: {
        if (payload.size() < 2) return std::string("close");
        unsigned code = (static_cast<unsigned char>(payload[0]) << 8) |
                        static_cast<unsigned char>(payload[1]);
        return "close " + std::to_string(code);
      }
      case 0x9: return std::string("ping");
      case 0xa: return std::string("pong");
      default: return "opcode " + std::to_string(opcode);
    }
  }

 private:
  bool fill(std::size_t n, std::chrono::milliseconds limit) {
    while (buf_.size() < n) {
      std::size_t got = 0;
      auto ec = bounded(
          io_, socket_,
          [&](auto done) {
            socket_.async_read_some(buf_.prepare(64 * 1024),
                                    [&got, done](boost::system::error_code e, std::size_t k) {
                                      got = k;
                                      done(e);
                                    });
          },
          limit);
      buf_.commit(got);
      if (ec) {
        ended_ = ec != asio::error::timed_out;
        return false;
      }
    }
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
  unsigned status_ = 0;
  bool ended_ = false;
};

std::string session_ready(std::string_view id, std::string_view role, std::string_view peer) {
  return R"({"type":"SESSION_READY","sessionId":")" + std::string(id) + R"(","role":")" +
         std::string(role) + R"(","peerRole":")" + std::string(peer) + R"("})";
}

// A session with the host joined through the library's client and the
// controller through the raw one, both past their SESSION_READY.
struct RawPair {
  Session tickets;
  WsOpen host;
  std::unique_ptr<RawWs> controller;
  const std::string& id() const { return tickets.controller_ticket.session_id; }
};

RawPair raw_pair(unsigned short port) {
  RawPair p{make_session(port), {}, nullptr};
  p.host = join(port, p.tickets.host_ticket, "host", unique_source());
  if (!p.host.ws) throw std::runtime_error("host refused: " + p.host.body);
  p.controller = std::make_unique<RawWs>(port, ws_target(p.id(), "controller"),
                                         bearer(p.tickets.controller_ticket));
  if (p.controller->status() != 101) throw std::runtime_error("controller refused");
  if (p.controller->next_frame() != session_ready(p.id(), "controller", "host")) {
    throw std::runtime_error("controller ready");
  }
  if (read_text(*p.host.ws) != session_ready(p.id(), "host", "controller")) {
    throw std::runtime_error("host ready");
  }
  return p;
}

// Whether a new controller is admitted, tried for a bounded time.
bool controller_rejoins(unsigned short port, const RawPair& p) {
  for (int i = 0; i < 100; ++i) {
    auto again = join(port, p.tickets.controller_ticket, "controller", unique_source());
    if (again.status == 101) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SignalingEndings, EachEndingFreesTheSlotAndLosesNoAnswer) {
  InProcessServer server;
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> bytes;
    bool half_close;
    std::function<std::vector<std::string>(const std::string& id)> expected;
  };
  auto invalid = [](const std::string& id) {
    return error_frame(id, "INVALID_MESSAGE", "信令消息格式无效");
  };
  auto ten_invalid = [](const std::string&) { return repeated(text_frame("not json"), 10); };
  auto ten_answers = [invalid](const std::string& id, std::vector<std::string> then) {
    std::vector<std::string> all(10, invalid(id));
    all.insert(all.end(), then.begin(), then.end());
    return all;
  };
  const std::string limited_message = "信令消息速率超过连接上限";
  const Case cases[] = {
      {"a close frame", [](auto&) { return close_frame(1000); }, false,
       [](auto&) { return std::vector<std::string>{"close 1000"}; }},
      {"an unmasked frame", [](auto&) { return frame(0x1, "x", false); }, false,
       [](auto&) { return std::vector<std::string>{"close 1002"}; }},
      {"invalid UTF-8", [](auto&) { return text_frame("\xff\xfe"); }, false,
       [](auto&) { return std::vector<std::string>{"close 1007"}; }},
      {"ten invalid messages, then CLOSE",
       [ten_invalid](const std::string& id) {
         return ten_invalid(id) +
                text_frame(R"({"type":"CLOSE","sessionId":")" + id + R"(","reason":"r"})");
       },
       false, [ten_answers](const std::string& id) { return ten_answers(id, {}); }},
      {"ten invalid messages, then a close frame",
       [ten_invalid](const std::string& id) { return ten_invalid(id) + close_frame(1000); }, false,
       [ten_answers](const std::string& id) { return ten_answers(id, {"close 1000"}); }},
      {"ten invalid messages, then the end of the client's stream", ten_invalid, true,
       [ten_answers](const std::string& id) { return ten_answers(id, {}); }},
      {"a frame of 17 MiB", [](auto&) { return binary_frame(17 * MiB); }, false,
       [](auto&) { return std::vector<std::string>{"close 1009"}; }},
      {"120 messages, then a close frame and a ping",
       [](auto&) { return repeated(binary_frame(1), 120) + close_frame(1000) + ping_frame(); },
       false,
       [limited_message](const std::string& id) {
         return std::vector<std::string>{error_frame(id, "RATE_LIMITED", limited_message)};
       }},
      {"120 pings, then a ping", [](auto&) { return repeated(ping_frame(), 121); }, false,
       [limited_message](const std::string& id) {
         std::vector<std::string> all(120, "pong");
         all.push_back(error_frame(id, "RATE_LIMITED", limited_message));
         return all;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p = raw_pair(server.port());
    // The frames are written whole; a server that has ended may refuse the rest.
    p.controller->send(c.bytes(p.id()));
    if (c.half_close) p.controller->half_close();
    EXPECT_EQ(p.controller->frames_until_end(), c.expected(p.id()));
    // The old client never closes its socket; its slot is free all the same.
    EXPECT_TRUE(controller_rejoins(server.port(), p));
  }
}

// The endings that close after a last frame, with the client still sending
// behind what ended it: the header of a large frame, and its bytes coming
// from another thread while the client reads. The server must read on and
// drop them until the client is done: a socket closed with bytes still
// arriving is answered with a reset, which throws away the last frames that
// the client has not acknowledged yet. Whether a reset loses a frame depends
// on the kernels' timing; whether one comes does not: the frame is larger
// than all the buffers between the two ends, so a server that closes early
// always refuses some of it.
TEST(SignalingEndings, LastFramesReachAClientThatIsStillSending) {
  InProcessServer server;
  constexpr std::uint64_t kTrailing = 64 * 1024 * 1024;
  const std::string limited_message = "信令消息速率超过连接上限";
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> bytes;
    std::function<std::vector<std::string>(const std::string& id)> expected;
  };
  const Case cases[] = {
      {"120 pings, then a ping", [](auto&) { return repeated(ping_frame(), 121); },
       [limited_message](const std::string& id) {
         std::vector<std::string> all(120, "pong");
         all.push_back(error_frame(id, "RATE_LIMITED", limited_message));
         return all;
       }},
      {"a close frame", [](auto&) { return close_frame(1000); },
       [](auto&) { return std::vector<std::string>{"close 1000"}; }},
      {"an unmasked frame", [](auto&) { return frame(0x1, "x", false); },
       [](auto&) { return std::vector<std::string>{"close 1002"}; }},
      {"ten invalid messages, then CLOSE",
       [](const std::string& id) {
         return repeated(text_frame("not json"), 10) +
                text_frame(R"({"type":"CLOSE","sessionId":")" + id + R"(","reason":"r"})");
       },
       [](const std::string& id) {
         return std::vector<std::string>(10,
                                         error_frame(id, "INVALID_MESSAGE", "信令消息格式无效"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p = raw_pair(server.port());
    ASSERT_TRUE(p.controller->send(c.bytes(p.id()) + frame_head(0x2, kTrailing)));
    Feeder feeder(p.controller->native_handle(), kTrailing);
    EXPECT_EQ(p.controller->frames_until_end(20s), c.expected(p.id()));
    EXPECT_FALSE(feeder.refused());
  }
}

// The header of a frame that never ends, after the message past the limit.
std::string flood_head() { return frame_head(0x2, std::uint64_t{1} << 62); }

// A client that never stops sending (a piece every little while keeps it
// from falling silent) is closed all the same, at the linger's bound: its
// writes are refused. Its slot is free again meanwhile. Only a hang is
// guarded against, by the feeder's bound.
TEST(SignalingEndings, AClientThatNeverStopsSendingIsClosed) {
  InProcessServer server;
  RawPair p = raw_pair(server.port());
  ASSERT_TRUE(p.controller->send(repeated(ping_frame(), 121) + flood_head()));
  Feeder feeder(p.controller->native_handle(), Feeder::kForever, 20ms);
  EXPECT_TRUE(controller_rejoins(server.port(), p));
  EXPECT_TRUE(feeder.refused());
}

// The process's socket descriptors: a lingering socket holds one. (Each
// scheduler's own descriptors come when it is first used, and stay.)
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// The count of the process's sockets once it is `expected`, or when the
// hang guard runs out.
std::size_t sockets_once(pid_t pid, std::size_t expected) {
  std::size_t n = open_sockets(pid);
  for (int i = 0; i < 600 && n != expected; ++i) {
    std::this_thread::sleep_for(50ms);
    n = open_sockets(pid);
  }
  return n;
}

// The real server closes every lingering socket while its client still holds
// its own, whichever way the linger ends: by the client's end of stream, by
// the client falling silent, or at the bound, for a client that never stops
// sending. The lingers overlap. Each host is still joined then; its
// connection ends once its client goes, and the server's sockets are back to
// what it started with.
TEST(SignalingEndings, LingeringSocketsAreClosed) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0) << server.output();
  const std::size_t start = open_sockets(server.pid());
  constexpr int kRounds = 4;
  {
    std::vector<RawPair> pairs;
    std::vector<std::unique_ptr<Feeder>> feeders;
    for (int i = 0; i < kRounds; ++i) {
      // The client ends its stream behind a close frame.
      pairs.push_back(raw_pair(server.port()));
      ASSERT_TRUE(pairs.back().controller->send(close_frame(1000)));
      pairs.back().controller->half_close();
      // The client sends CLOSE and then nothing.
      pairs.push_back(raw_pair(server.port()));
      const std::string close =
          R"({"type":"CLOSE","sessionId":")" + pairs.back().id() + R"(","reason":"r"})";
      ASSERT_TRUE(pairs.back().controller->send(text_frame(close)));
      // The client goes past the limit and never stops sending.
      pairs.push_back(raw_pair(server.port()));
      ASSERT_TRUE(pairs.back().controller->send(repeated(ping_frame(), 121) + flood_head()));
      feeders.push_back(std::make_unique<Feeder>(pairs.back().controller->native_handle(),
                                                 Feeder::kForever, 20ms));
    }
    EXPECT_EQ(sockets_once(server.pid(), start + pairs.size()), start + pairs.size())
        << "one socket per host beside what the server started with";
    for (auto& f : feeders) EXPECT_TRUE(f->refused());
  }
  EXPECT_EQ(sockets_once(server.pid(), start), start);
}

// Limits that a client stays within keep the connection: a frame of exactly
// 16 MiB, and a message of 20 MiB in two frames.
TEST(SignalingEndings, FramesAndMessagesWithinTheLimitsGoOn) {
  InProcessServer server;
  constexpr std::size_t MiB = 1024 * 1024;
  RawPair p = raw_pair(server.port());
  const std::string invalid = error_frame(p.id(), "INVALID_MESSAGE", "信令消息格式无效");
  ASSERT_TRUE(p.controller->send(binary_frame(16 * MiB) + text_frame("x")));
  EXPECT_EQ(p.controller->next_frame(), invalid);
  ASSERT_TRUE(p.controller->send(frame(0x2, std::string(10 * MiB, 'b'), true, false) +
                                 frame(0x0, std::string(10 * MiB, 'b')) + text_frame("x")));
  EXPECT_EQ(p.controller->next_frame(), invalid);
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A connection that received a large message and then sits idle holds no
// memory of it. The figures are printed; the bound is generous.
TEST(SignalingEndings, IdleConnectionsKeepNoMemoryOfALargeMessage) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0) << server.output();
  constexpr std::size_t MiB = 1024 * 1024;
  constexpr int kConnections = 4;
  std::vector<RawPair> pairs;
  for (int i = 0; i < kConnections; ++i) pairs.push_back(raw_pair(server.port()));
  const std::size_t before = resident_kib(server.pid());
  {
    // 60 MiB in four frames, then a message whose answer shows it was read.
    const std::string part = std::string(15 * MiB, 'b');
    const std::string message = frame(0x2, part, true, false) + frame(0x0, part, true, false) +
                                frame(0x0, part, true, false) + frame(0x0, part) +
                                text_frame("x");
    for (auto& p : pairs) {
      ASSERT_TRUE(p.controller->send(message));
      EXPECT_EQ(p.controller->next_frame(),
                error_frame(p.id(), "INVALID_MESSAGE", "信令消息格式无效"));
    }
  }
  const std::size_t after = resident_kib(server.pid());
  std::printf("server resident memory with %d idle connections: %zu KiB before, %zu KiB after "
              "one 60 MiB message each\n",
              kConnections, before, after);
  EXPECT_LT(after, before + 64 * 1024) << "KiB";
}

}  // namespace
}  // namespace crossprobe::testing
