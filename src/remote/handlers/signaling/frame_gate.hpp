// The stream under a signaling WebSocket: the TCP stream, with a look at
// every frame header as it arrives, before the WebSocket library sees it.
// The library answers a ping or a close on its own as soon as it has parsed
// the frame, and it has no limit on the size of one frame; here a frame can
// be judged first: passed on, held back (the library never gets it, and the
// read it waits in ends only when the connection is closed), or passed on
// with a last word to the connection just before the library parses it.
// It also ends the library's closing handshake at once: the library would
// otherwise wait, without a bound, for the client to end its side.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace crossprobe::signaling {

// One frame header as it arrived.
struct FrameHead {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::uint64_t length = 0;  // of the payload
};

// Finds the frame headers in a byte stream, however the stream is split.
class FrameScanner {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Scans the bytes and asks `judge` about each header completed in them, in
  // order. Stops at the first header that `judge` does not pass and returns
  // the position just past it, with the header's own length in
  // `header_length` (the header may have begun in earlier bytes); npos when
  // every header passed.
  template <class Judge>
  std::size_t scan(const std::uint8_t* bytes, std::size_t n, Judge&& judge,
                   std::size_t& header_length) {
    std::size_t i = 0;
    while (i < n) {
      if (payload_left_ > 0) {
        std::size_t k = payload_left_ < n - i ? static_cast<std::size_t>(payload_left_) : n - i;
        payload_left_ -= k;
        i += k;
        continue;
      }
      head_[have_++] = bytes[i++];
      if (have_ < 2 || have_ < needed()) continue;
      FrameHead h = parsed();
      header_length = have_;
      have_ = 0;
      payload_left_ = h.length;
      if (!judge(h)) return i;
    }
    return npos;
  }

 private:
  std::size_t needed() const;
  FrameHead parsed() const;

  std::uint8_t head_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t payload_left_ = 0;
};

enum class FrameVerdict : std::uint8_t {
  Pass,
  // The library never gets this frame nor anything after it.
  Hold,
  // The frame goes to the library, but `before_last` runs just before its
  // header does, and nothing after it is judged.
  PassLast,
};

class FrameGate {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit FrameGate(boost::beast::tcp_stream stream);

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }

  // Judges each frame header in stream order; unset, every frame passes.
  std::function<FrameVerdict(const FrameHead&)> judge;
  // The library asks for bytes past a held frame: every frame before it has
  // been read by now.
  std::function<void()> on_held;
  // Runs just before the header of a PassLast frame reaches the library.
  std::function<void()> before_last;

  // Ends the connection now: a held read, and a read or write still waiting
  // on the socket, ends with operation_aborted; later ones fail. The socket
  // itself goes to a lingering close (lingering_close.hpp): what was written
  // goes out with an end of stream after it, and what the client still
  // sends is read away for a bounded time, so that the kernel does not
  // answer it with a reset that throws the last frames away. Safe to call
  // more than once.
  void close();
  bool is_closed() const { return closed_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{*this, buffers}, token, next_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  enum class Pending : std::uint8_t { None, Hold, Last };

  template <class MutableBufferSequence>
  struct ReadOp {
    FrameGate& gate;
    MutableBufferSequence buffers;
    enum class Stage : std::uint8_t { Start, Read, Held, Deliver } stage = Stage::Start;
    boost::system::error_code result{};
    std::size_t ready = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (stage) {
        case Stage::Start:
          if (!gate.closed_ && gate.pending_ == Pending::Hold && gate.on_held) gate.on_held();
          if (gate.closed_) {
            result = boost::asio::error::operation_aborted;
            stage = Stage::Deliver;
            boost::asio::post(gate.get_executor(), std::move(self));
            return;
          }
          if (gate.pending_ == Pending::Hold) {
            stage = Stage::Held;
            gate.hold_.async_wait(std::move(self));
            return;
          }
          if (!gate.kept_.empty()) {
            if (gate.pending_ == Pending::Last) {
              gate.pending_ = Pending::None;
              if (gate.before_last) gate.before_last();
            }
            ready = boost::asio::buffer_copy(buffers, boost::asio::buffer(gate.kept_));
            gate.kept_.erase(0, ready);
            stage = Stage::Deliver;
            boost::asio::post(gate.get_executor(), std::move(self));
            return;
          }
          stage = Stage::Read;
          gate.next_.async_read_some(buffers, std::move(self));
          return;
        case Stage::Read: {
          if (ec) {
            self.complete(ec, n);
            return;
          }
          std::size_t pass = gate.inspect(buffers, n);
          if (pass > 0 || gate.pending_ == Pending::None) {
            self.complete({}, pass);
            return;
          }
          // Nothing lies before the judged frame: carry on as a fresh read.
          stage = Stage::Start;
          (*this)(self);
          return;
        }
        case Stage::Held:
          self.complete(boost::asio::error::operation_aborted, 0);
          return;
        case Stage::Deliver:
          self.complete(result, ready);
          return;
      }
    }
  };

  // Judges the headers in the first n bytes of what was read, and gives the
  // number of bytes to hand over now. Bytes from a PassLast frame's header
  // on are kept for the next read; bytes from a held frame on are dropped.
  template <class MutableBufferSequence>
  std::size_t inspect(const MutableBufferSequence& buffers, std::size_t n) {
    if (pending_ != Pending::None || done_judging_) return n;
    std::size_t offset = 0;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (offset >= n) break;
      std::size_t len = b.size() < n - offset ? b.size() : n - offset;
      std::size_t header_length = 0;
      std::size_t end = scanner_.scan(static_cast<const std::uint8_t*>(b.data()), len,
                                      [this](const FrameHead& h) { return judged(h); },
                                      header_length);
      if (end != FrameScanner::npos) {
        std::size_t end_at = offset + end;
        std::size_t start = end_at > header_length ? end_at - header_length : 0;
        if (pending_ == Pending::Last) {
          boost::beast::buffers_suffix<MutableBufferSequence> rest(buffers);
          rest.consume(start);
          kept_.resize(n - start);
          boost::asio::buffer_copy(boost::asio::buffer(kept_), rest, n - start);
        }
        return start;
      }
      offset += len;
    }
    return n;
  }

  bool judged(const FrameHead& h);

  // The socket itself, not Beast's timed stream: nothing here has a
  // deadline, and each read or write then costs one operation, not two.
  boost::asio::ip::tcp::socket next_;
  boost::asio::steady_timer hold_;
  FrameScanner scanner_;
  std::string kept_;  // received, not yet handed over
  Pending pending_ = Pending::None;
  bool done_judging_ = false;
  bool closed_ = false;
};

// The library's closing handshake, on a gated stream: the library has
// written its close frame by now and is done at once; the wait for the
// client's end of stream is the lingering close's, within its bounds (the
// library would wait without one).
void teardown(boost::beast::role_type role, FrameGate& gate, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, FrameGate& gate, TeardownHandler&& handler) {
  gate.close();
  boost::asio::post(gate.get_executor(),
                    boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                     boost::system::error_code{}));
}

}  // namespace crossprobe::signaling
