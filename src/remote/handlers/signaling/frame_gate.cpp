#include "remote/handlers/signaling/frame_gate.hpp"

#include "remote/handlers/signaling/lingering_close.hpp"

namespace crossprobe::signaling {

// Needs the first two header bytes. A second byte of 0xfe means 2 + 2 + 4 = 8 bytes; the largest
// result, 14, is the size of head_.
std::size_t FrameScanner::needed() const {
  std::size_t n = 2;
  switch (head_[1] & 0x7f) {
    case 126: n += 2; break;
    case 127: n += 8; break;
    default: break;
  }
  if ((head_[1] & 0x80) != 0) n += 4;  // the masking key
  return n;
}

FrameHead FrameScanner::parsed() const {
  FrameHead h;
  h.opcode = head_[0] & 0x0f;
  h.fin = (head_[0] & 0x80) != 0;
  std::uint64_t len = head_[1] & 0x7f;
  if (len >= 126) {
    std::size_t width = len == 126 ? 2 : 8;
    len = 0;
    // Big-endian: 01 00 gives 256.
    for (std::size_t i = 0; i < width; ++i) len = (len << 8) | head_[2 + i];
  }
  h.length = len;
  return h;
}

FrameGate::FrameGate(boost::beast::tcp_stream stream)
    : next_(stream.release_socket()), hold_(next_.get_executor()) {
  // The timer never runs out by itself; only a cancel ends a wait on it.
  hold_.expires_at(boost::asio::steady_timer::time_point::max());
}

bool FrameGate::judged(const FrameHead& h) {
  FrameVerdict v = judge ? judge(h) : FrameVerdict::Pass;
  switch (v) {
    case FrameVerdict::Pass: return true;
    case FrameVerdict::Hold: pending_ = Pending::Hold; break;
    case FrameVerdict::PassLast: pending_ = Pending::Last; break;
  }
  done_judging_ = true;
  return false;
}

void FrameGate::close() {
  if (closed_) return;
  closed_ = true;
  hold_.cancel();
  close_lingering(std::move(next_));
}

void teardown(boost::beast::role_type, FrameGate& gate, boost::system::error_code& ec) {
  gate.close();
  ec = {};
}

}  // namespace crossprobe::signaling
