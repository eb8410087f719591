/*
 * Turns the server's error codes into text and reads the wall clock. The debug form gives the
 * code's name and the display form a Chinese message; both include the stored text for the two
 * codes that carry one.
 */
#include "rendezvous_server/server_error.hpp"

#include <chrono>

namespace crossprobe::rendezvous {

namespace {
const char* name_of(RendezvousServerError::Code c) {
  using C = RendezvousServerError::Code;
  switch (c) {
    case C::InvalidSignalingEndpoint: return "InvalidSignalingEndpoint";
    case C::InsecureSignalingEndpoint: return "InsecureSignalingEndpoint";
    case C::InvalidIceServer: return "InvalidIceServer";
    case C::InvalidTicketTtl: return "InvalidTicketTtl";
    case C::InvalidHostListenWait: return "InvalidHostListenWait";
    case C::InvalidSystemTime: return "InvalidSystemTime";
    case C::RandomSource: return "RandomSource";
    case C::Listen: return "Listen";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}
}  // namespace

std::string RendezvousServerError::debug() const {
  if (code_ == InvalidIceServer || code_ == Listen) return DebugTuple(name_of(code_)).text(text_).str();
  return name_of(code_);
}

std::string RendezvousServerError::display() const {
  switch (code_) {
    case InvalidSignalingEndpoint: return "公开信令地址无效";
    case InsecureSignalingEndpoint: return "非本机信令地址必须使用 wss";
    case InvalidIceServer: return fill_message("ICE/TURN 配置无效: {}", text_);
    case InvalidTicketTtl: return "票据有效期必须位于 30 秒到 5 分钟之间";
    case InvalidHostListenWait: return "Host 长轮询等待时间必须位于 100 毫秒到 24 秒之间";
    case InvalidSystemTime: return "系统时间无效";
    case RandomSource: return "系统随机数生成失败";
    case Listen: return fill_message("服务监听失败: {}", text_);
  }
  return "";
}

Result<std::uint64_t, RendezvousServerError> unix_time_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The result is unsigned, so without this test a clock one second before the epoch would read as
  // 18446744073709551615.
  if (since.count() < 0) return RendezvousServerError(RendezvousServerError::InvalidSystemTime);
  // The cast to seconds drops the fraction: 1.9 seconds count as 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace crossprobe::rendezvous
