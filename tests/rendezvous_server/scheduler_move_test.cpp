// Moving an accepted connection to the thread of its session.
#include "rendezvous_server/scheduler_move.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace crossprobe::rendezvous {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback connection: the client's end, and the end the server accepted.
struct Accepted {
  explicit Accepted(asio::io_context& io)
      : acceptor(io, {asio::ip::address_v4::loopback(), 0}), client(io) {
    client.connect(acceptor.local_endpoint());
    served.emplace(acceptor.accept());
  }
  tcp::acceptor acceptor;
  tcp::socket client;
  std::optional<boost::beast::tcp_stream> served;
};

TEST(SchedulerMove, KeepsTheConnectionAndBindsItToTheNewScheduler) {
  asio::io_context accepting;
  asio::io_context home;
  Accepted c(accepting);
  tcp::socket& client = c.client;
  const auto peer = c.served->socket().remote_endpoint();

  auto moved = move_to_scheduler(std::move(*c.served), home.get_executor());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->get_executor() == asio::any_io_executor(home.get_executor()));
  EXPECT_EQ(moved->socket().remote_endpoint(), peer);

  // The same byte stream, both ways.
  asio::write(client, asio::buffer("ab", 2));
  std::array<char, 2> got{};
  asio::read(moved->socket(), asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), 2), "ab");
  asio::write(moved->socket(), asio::buffer("cd", 2));
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), 2), "cd");
}

TEST(SchedulerMove, AConnectionAlreadyAtHomeStaysAsItIs) {
  asio::io_context home;
  Accepted c(home);
  const auto fd = c.served->socket().native_handle();
  auto moved = move_to_scheduler(std::move(*c.served), home.get_executor());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->socket().native_handle(), fd);
}

TEST(SchedulerMove, AConnectionThatCannotBeMovedIsAnErrorNotAStreamOfTheOldScheduler) {
  asio::io_context accepting;
  asio::io_context home;
  // A socket that was never opened has no local address to move with.
  boost::beast::tcp_stream closed(accepting);
  auto moved = move_to_scheduler(std::move(closed), home.get_executor());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().display().find("local address"), std::string::npos)
      << moved.error().display();
}

}  // namespace
}  // namespace crossprobe::rendezvous
