#include "remote/handlers/signaling/lingering_close.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace crossprobe::signaling {

namespace {

using Clock = std::chrono::steady_clock;

// One read and one timer wait are pending at a time, each holding the
// linger; it goes when both have ended. The timer is never cancelled while
// the socket is in use: it wakes at the nearest bound, finds out from the
// time of the last bytes which bound is due, and waits again if none is.
// So a wait that ran out just as bytes came cannot close the socket under
// a later read.
class Linger : public std::enable_shared_from_this<Linger> {
 public:
  explicit Linger(boost::asio::ip::tcp::socket socket)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        last_bytes_(Clock::now()),
        deadline_(last_bytes_ + kLingerTotal) {}

  void start() {
    wait();
    read();
  }

 private:
  void read() {
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t) {
                              if (ec || !self->socket_.is_open()) {
                                self->finish();
                                return;
                              }
                              self->last_bytes_ = Clock::now();
                              self->read();
                            });
  }

  void wait() {
    timer_.expires_at(std::min(deadline_, last_bytes_ + kLingerIdle));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->socket_.is_open()) return;  // finished
      if (Clock::now() >= std::min(self->deadline_, self->last_bytes_ + kLingerIdle)) {
        self->finish();
        return;
      }
      self->wait();
    });
  }

  // Closes the socket, which ends the pending read; safe more than once.
  void finish() {
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point last_bytes_;
  Clock::time_point deadline_;
  std::array<char, kLingerReadBytes> buffer_;
};

}  // namespace

void close_lingering(boost::asio::ip::tcp::socket socket) {
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  socket.cancel(ec);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  std::make_shared<Linger>(std::move(socket))->start();
}

}  // namespace crossprobe::signaling
