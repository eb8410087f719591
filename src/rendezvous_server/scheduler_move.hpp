// Hands an accepted connection over to another scheduler's thread, so that
// both members of a signaling session run on one thread.
#pragma once

#include "protocol/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace crossprobe::rendezvous {

// The same connection, bound to `to` (the stream itself when it is bound to
// `to` already). Nothing may be pending on it. On
// failure the connection is closed and the error says which step failed: a
// stream still bound to the old scheduler must never run on the new one.
Result<boost::beast::tcp_stream, IoError> move_to_scheduler(boost::beast::tcp_stream stream,
                                                            const boost::asio::any_io_executor& to);

}  // namespace crossprobe::rendezvous
