/*
 * Pins what callers can observe of the rendezvous payload error: numeric codes, names, user-facing
 * texts and the lack of a source. A table drives the first test, so a code's number, name and
 * message are held together in one row. The second test converts the error into a BoxedError,
 * copies and reassigns the box, and takes the value back out by type.
 */
#include "protocol/rendezvous_payload_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace crossprobe {
namespace {

using E = RendezvousPayloadError;

TEST(RendezvousPayloadError, EachVariantHasItsNameAndMessageInOrder) {
  struct Row {
    E::Code code;
    int index;
    const char* name;
    const char* message;
  };
  const Row rows[] = {
      {E::InvalidDeviceCode, 0, "InvalidDeviceCode", "设备代码必须是 9 位数字"},
      {E::InvalidControllerDeviceId, 1, "InvalidControllerDeviceId", "控制端设备 ID 无效"},
      {E::UnsupportedMode, 2, "UnsupportedMode", "当前 rendezvous 入口只支持仅观看或请求控制模式"},
      {E::InvalidPayload, 3, "InvalidPayload", "rendezvous 响应不是有效的票据 JSON"},
      {E::ProtocolVersionMismatch, 4, "ProtocolVersionMismatch", "rendezvous 协议版本不匹配"},
      {E::InvalidTicketId, 5, "InvalidTicketId", "rendezvous 票据标识无效"},
      {E::InvalidSessionId, 6, "InvalidSessionId", "rendezvous 会话标识无效"},
      {E::ControllerBindingMismatch, 7, "ControllerBindingMismatch",
       "rendezvous 票据绑定的控制端不匹配"},
      {E::InvalidHostDevice, 8, "InvalidHostDevice", "rendezvous 票据绑定的被控端无效"},
      {E::InvalidHostPublicKey, 9, "InvalidHostPublicKey", "rendezvous 票据绑定的被控端公钥无效"},
      {E::InvalidHostProof, 10, "InvalidHostProof", "Host 身份签名证明无效"},
      {E::InvalidHostMetadata, 11, "InvalidHostMetadata", "rendezvous 票据的设备元数据无效"},
      {E::ModeMismatch, 12, "ModeMismatch", "rendezvous 票据模式与请求不匹配"},
      {E::CapabilityMismatch, 13, "CapabilityMismatch", "rendezvous 票据能力与请求不匹配"},
      {E::InvalidNonce, 14, "InvalidNonce", "rendezvous 票据 nonce 无效"},
      {E::Expired, 15, "Expired", "rendezvous 票据已过期"},
      {E::LifetimeTooLong, 16, "LifetimeTooLong", "rendezvous 票据有效期超过 5 分钟"},
      {E::InvalidSignalingEndpoint, 17, "InvalidSignalingEndpoint", "rendezvous 信令地址无效"},
      {E::InsecureSignalingEndpoint, 18, "InsecureSignalingEndpoint", "非本机信令地址必须使用 wss"},
      {E::InvalidBearerToken, 19, "InvalidBearerToken", "rendezvous Bearer Token 无效"},
      {E::InvalidIceConfiguration, 20, "InvalidIceConfiguration", "rendezvous ICE/TURN 配置无效"},
  };
  // Holds the table to the size of the enumeration, so a code added without a row fails here;
  // ASSERT stops before the rows are compared.
  ASSERT_EQ(std::size(rows), E::kCount);
  for (const auto& row : rows) {
    E e(row.code);
    // Fixes the number itself: a code inserted after Expired (15) would shift LifetimeTooLong from
    // 16 to 17 and fail its row.
    EXPECT_EQ(static_cast<int>(row.code), row.index) << row.name;
    EXPECT_EQ(e.debug(), row.name);
    EXPECT_EQ(e.display(), row.message) << row.name;
    EXPECT_EQ(e.source(), nullptr) << row.name;
  }
}

TEST(RendezvousPayloadError, BoxesWithItsFacesAndComesBackOut) {
  BoxedError boxed = E(E::Expired);
  EXPECT_EQ(boxed.debug(), "Expired");
  EXPECT_EQ(boxed.display(), "rendezvous 票据已过期");
  EXPECT_EQ(boxed.source(), nullptr);
  // Must hold before the next line dereferences the pointer, hence ASSERT rather than EXPECT.
  ASSERT_NE(boxed.as<E>(), nullptr);
  EXPECT_EQ(*boxed.as<E>(), E::Expired);

  BoxedError copy = boxed;  // a copy owns its own value
  boxed = BoxedError::text("其他");
  EXPECT_EQ(copy.debug(), "Expired");
  // The box now holds a different kind, and asking it for E yields null instead of a wrongly typed
  // pointer.
  EXPECT_EQ(boxed.as<E>(), nullptr);

  BoxedError named = box_rendezvous_payload_error(E::InvalidNonce);
  EXPECT_EQ(named.debug(), "InvalidNonce");
  ASSERT_NE(named.as<E>(), nullptr);
  EXPECT_EQ(*named.as<E>(), E::InvalidNonce);
}

}  // namespace
}  // namespace crossprobe
