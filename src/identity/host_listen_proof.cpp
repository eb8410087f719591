/*
 * Turns the loose values of a host-listen request into a request body, but only after the id, key,
 * metadata and signature have passed. The first failure returns at once, so no partly checked body
 * ever leaves the function.
 */
#include "identity/host_listen_proof.hpp"

#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "protocol/vocabulary.hpp"

namespace crossprobe {

Result<RendezvousHostListenRequest, RendezvousPayloadError> verify_host_listen_request(
    std::string host_device_id, std::string host_public_key, std::string host_display_name,
    std::string host_platform, std::uint64_t issued_at, std::string signature) {
  if (is_invalid_identifier(host_device_id)) return RendezvousPayloadError::InvalidHostDevice;
  if (auto ok = check_host_public_key(host_public_key, host_device_id); !ok) return ok.error();
  if (is_invalid_text_field(host_display_name, kMaxHostDisplayNameBytes) ||
      is_invalid_text_field(host_platform, kMaxHostPlatformBytes)) {
    return RendezvousPayloadError::InvalidHostMetadata;
  }
  // The key text has already been checked against the device id; it is parsed here because the
  // verifier takes the key object, not the text.
  auto key = parse_device_public_key(host_public_key);
  if (!key) return RendezvousPayloadError::InvalidHostPublicKey;
  // Rebuilt from the received values, which must still be intact here: the moves into the request
  // come only after verification.
  std::vector<std::uint8_t> payload = build_host_listen_proof_payload(
      host_device_id, host_public_key, host_display_name, host_platform, issued_at);
  if (!verify_device_signature(*key, DeviceSignaturePurpose::Proof, payload, signature)) {
    return RendezvousPayloadError::InvalidHostProof;
  }
  RendezvousHostListenRequest request;
  request.host_device_id = std::move(host_device_id);
  request.host_public_key = std::move(host_public_key);
  request.host_display_name = std::move(host_display_name);
  request.host_platform = std::move(host_platform);
  request.issued_at = issued_at;
  request.signature = std::move(signature);
  request.protocol_version = kProtocolVersion;
  return request;
}

}  // namespace crossprobe
