// A coturn server for tests and benchmarks: started on this machine's
// outbound address, on a port of its own, with one static user and without
// TLS or DTLS listeners; stopped by its pid.
#pragma once

#include "protocol/secret.hpp"
#include "remote_control/transport_config/transport_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs coturn as a child process whose lifetime is tied to a TurnServer object. start() picks a
// port, spawns the program with a temporary directory for its log and pid file, and polls until
// the port shows up as bound. The object exists before the spawn, so a start that fails halfway is
// cleaned up by the same destructor that ends a normal run. Readiness is read from /proc/net/udp,
// which ties the code to Linux.
extern char** environ;

namespace crossprobe::testing {

using namespace std::chrono_literals;

// A coturn server on this machine's outbound address, on its own port, with
// one static user; stopped by its pid.
class TurnServer {
 public:
  // The command line and ice_server() both take the user and password from these two constants, so
  // server and client agree.
  static constexpr const char* kUser = "crossprobe-test";
  static constexpr const char* kPassword = "turn-test-password";

  // Returns null on failure. A missing turnserver program shows up either as a spawn error or as a
  // child that exits at once, which the polling loop catches.
  static std::unique_ptr<TurnServer> start(const std::string& ip) {
    const int port = free_udp_port(ip);
    if (port <= 0) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it.
    auto server = std::unique_ptr<TurnServer>(new TurnServer());
    server->ip_ = ip;
    server->port_ = port;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir_template[] = "/tmp/cp-turn-XXXXXX";
    if (!mkdtemp(dir_template)) return nullptr;
    server->dir_ = dir_template;
    const std::string log = server->dir_ + "/turn.log";
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--no-cli",
                                     "-L", ip,
                                     "-E", ip,
                                     "-p", std::to_string(port),
                                     "--min-port", "40000",
                                     "--max-port", "40999",
                                     "-a",
                                     "-f",
                                     "-u", std::string(kUser) + ":" + kPassword,
                                     "-r", "crossprobe.test",
                                     "--pidfile", server->dir_ + "/turn.pid",
                                     "--log-file", log,
                                     "--simple-log",
                                     "--no-stdout-log"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno.
    const int rc = posix_spawnp(&pid, "turnserver", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    // Set before the polling starts, so that giving up after the last attempt still stops the
    // child through the destructor.
    server->pid_ = pid;
    // Ready once its UDP port is bound (at most 5 s).
    for (int i = 0; i < 100; ++i) {
      if (udp_port_bound(port)) return server;
      int status = 0;
      // The child has already exited and is now reaped. Clearing pid_ keeps the destructor from
      // signalling a process id that may since belong to another process.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        server->pid_ = 0;
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Allows 40 times 50 ms, about 2 s, for an orderly exit before SIGKILL. Either way waitpid
      // collects the child, so no zombie remains.
      for (int i = 0; i < 40; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    // Runs after the process has gone, so nothing is still writing its log there. dir_ is empty
    // when mkdtemp failed.
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      [[maybe_unused]] int ignored = std::system(cmd.c_str());
    }
  }

  std::string url() const { return "turn:" + ip_ + ":" + std::to_string(port_) + "?transport=udp"; }

  IceServerConfig ice_server() const {
    IceServerConfig s;
    s.urls = {url()};
    s.username = kUser;
    s.credential = SecretString(kPassword);
    return s;
  }

 private:
  TurnServer() = default;

  // Binds a probe socket to port 0, reads the port the kernel chose and closes the socket so that
  // the server can bind it. Gives -1 on failure.
  static int free_udp_port(const std::string& ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    a.sin_port = 0;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  static bool udp_port_bound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    // The kernel's table shows ports as four upper-case hex digits: 3478 becomes ":0D96".
    std::snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local;
      fields >> sl >> local;
      // The second field is address:port, such as "0100007F:0D96", so its last five characters are
      // compared. The heading line fails this test by itself.
      if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
    return false;
  }

  // 0 means there is no child to stop.
  pid_t pid_ = 0;
  std::string ip_;
  int port_ = 0;
  std::string dir_;
};

}  // namespace crossprobe::testing
