/*
 * Turns an error code into its identifier and its display text through one constant table, with
 * the numeric value of the code as the row index. The static lookups return views into that table,
 * which lives as long as the program; the member functions copy the same text into a new string.
 */
#include "protocol/rendezvous_payload_error.hpp"

#include <array>

namespace crossprobe {

namespace {
struct Entry {
  std::string_view name;
  std::string_view message;
};

// Rows must follow the order of Code: InvalidPayload has value 3 and so takes the fourth row. A
// surplus row fails to compile, but a missing one leaves empty views at the end.
constexpr std::array<Entry, RendezvousPayloadError::kCount> kEntries{{
    {"InvalidDeviceCode", "设备代码必须是 9 位数字"},
    {"InvalidControllerDeviceId", "控制端设备 ID 无效"},
    {"UnsupportedMode", "当前 rendezvous 入口只支持仅观看或请求控制模式"},
    {"InvalidPayload", "rendezvous 响应不是有效的票据 JSON"},
    {"ProtocolVersionMismatch", "rendezvous 协议版本不匹配"},
    {"InvalidTicketId", "rendezvous 票据标识无效"},
    {"InvalidSessionId", "rendezvous 会话标识无效"},
    {"ControllerBindingMismatch", "rendezvous 票据绑定的控制端不匹配"},
    {"InvalidHostDevice", "rendezvous 票据绑定的被控端无效"},
    {"InvalidHostPublicKey", "rendezvous 票据绑定的被控端公钥无效"},
    {"InvalidHostProof", "Host 身份签名证明无效"},
    {"InvalidHostMetadata", "rendezvous 票据的设备元数据无效"},
    {"ModeMismatch", "rendezvous 票据模式与请求不匹配"},
    {"CapabilityMismatch", "rendezvous 票据能力与请求不匹配"},
    {"InvalidNonce", "rendezvous 票据 nonce 无效"},
    {"Expired", "rendezvous 票据已过期"},
    {"LifetimeTooLong", "rendezvous 票据有效期超过 5 分钟"},
    {"InvalidSignalingEndpoint", "rendezvous 信令地址无效"},
    {"InsecureSignalingEndpoint", "非本机信令地址必须使用 wss"},
    {"InvalidBearerToken", "rendezvous Bearer Token 无效"},
    {"InvalidIceConfiguration", "rendezvous ICE/TURN 配置无效"},
}};

// A value of 21 or more, possible through a cast, reads row 0 instead of running past the table.
const Entry& entry(RendezvousPayloadError::Code c) {
  auto i = static_cast<std::size_t>(c);
  return kEntries[i < kEntries.size() ? i : 0];
}
}  // namespace

std::string_view RendezvousPayloadError::name_of(Code c) { return entry(c).name; }
std::string_view RendezvousPayloadError::message_of(Code c) { return entry(c).message; }

std::string RendezvousPayloadError::debug() const { return std::string(name_of(code)); }
std::string RendezvousPayloadError::display() const { return std::string(message_of(code)); }

}  // namespace crossprobe
