#include "rendezvous_server/scheduler_move.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

namespace crossprobe::rendezvous {

using boost::asio::ip::tcp;

Result<boost::beast::tcp_stream, IoError> move_to_scheduler(
    boost::beast::tcp_stream stream, const boost::asio::any_io_executor& to) {
  if (stream.get_executor() == to) return {boost::system::in_place_value, std::move(stream)};
  tcp::socket from = stream.release_socket();
  boost::system::error_code ec;
  tcp::endpoint local = from.local_endpoint(ec);
  if (ec) {
    const int code = ec.value();
    from.close(ec);
    return {boost::system::in_place_error, IoError(code, "local address of a connection to move")};
  }
  auto native = from.release(ec);
  if (ec) {
    const int code = ec.value();
    from.close(ec);
    return {boost::system::in_place_error, IoError(code, "releasing a connection to move")};
  }
  tcp::socket moved(to);
  moved.assign(local.protocol(), native, ec);
  if (ec) {
    ::close(native);
    return {boost::system::in_place_error,
            IoError(ec.value(), "moving a connection to its scheduler")};
  }
  return {boost::system::in_place_value, std::move(moved)};
}

}  // namespace crossprobe::rendezvous
