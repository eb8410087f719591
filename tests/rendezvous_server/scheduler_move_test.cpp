// Moving an accepted connection to the thread of its session.
#include "rendezvous_server/scheduler_move.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>

namespace crossprobe::rendezvous {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(SchedulerMove, KeepsTheConnectionAndBindsItToTheNewScheduler) {
  asio::io_context accepting;
  asio::io_context home;
  tcp::acceptor acceptor(accepting, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(accepting);
  client.connect(acceptor.local_endpoint());
  boost::beast::tcp_stream served(acceptor.accept());
  const auto peer = served.socket().remote_endpoint();

  auto moved = move_to_scheduler(std::move(served), home.get_executor());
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
