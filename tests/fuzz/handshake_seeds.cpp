// Writes the seed inputs of the two handshake targets: the frames of real
// runs between the fixed peers, which only these keys can sign. Run it again
// when the frames or the transcripts change:
//   build-fuzz/tests/fuzz/fuzz_handshake_seeds tests/fuzz/corpus
#include "handshake_fuzz.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace crossprobe;

namespace {

// Lays a seed out the way the handshake targets read it: the flag byte, then the pieces with a NUL
// between each two. Flag 1 with {hello, prove} gives 0x01, hello, NUL, prove. No NUL follows the
// last piece, since input_events would read one more, empty message after it.
void write_seed(const std::filesystem::path& dir, const std::string& name, std::uint8_t flag,
                const std::vector<std::string>& pieces) {
  std::filesystem::create_directories(dir);
  std::string bytes(1, static_cast<char>(flag));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) bytes.push_back('\0');
    bytes += pieces[i];
  }
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_handshake_seeds CORPUS_DIR\n";
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  const auto host_dir = corpus / "host_handshake";
  const auto controller_dir = corpus / "controller_handshake";
  const auto frames_dir = corpus / "handshake_frames";

  // Bit 0 picks manual approval and bit 1 its refusal, so 0 is the one-time credential, 1 an
  // approval and 3 a refusal. A flag of 2 would repeat 0, because fixed_peers reads bit 1 only
  // when bit 0 is set.
  for (std::uint8_t flag : {0, 1, 3}) {
    test::Peers s = fuzz::fixed_peers(flag);
    test::PairRun run = test::run_pair(s);
    // The indexing below relies on these counts. Seeds written for earlier flags stay on disk when
    // a later run fails here.
    if (run.controller_sent.size() != 2 || run.host_sent.size() != 1) {
      std::cerr << "a run between the fixed peers did not go as expected\n";
      return 1;
    }
    const std::string& hello = run.controller_sent[0];
    const std::string& prove = run.controller_sent[1];
    const std::string& answer = run.host_sent[0];
    const std::string tag = std::to_string(flag);
    write_seed(host_dir, "hello_prove_" + tag, flag, {hello, prove});
    write_seed(controller_dir, "answer_" + tag, flag, {answer});
    // The stalling peers are the approving ones whose approval never comes.
    if (flag == 1) write_seed(host_dir, "approval_never_comes", fuzz::kStall, {hello, prove});
    if (flag == 0) {
      write_seed(host_dir, "hello_only", flag, {hello});
      write_seed(host_dir, "events_between", flag, {"~other", hello, "~other", prove});
      write_seed(host_dir, "prove_first", flag, {prove, hello});
      write_seed(host_dir, "channel_error", flag, {hello, "~error"});
      write_seed(controller_dir, "other_then_challenge", flag, {"~other", answer});
      // A well-formed frame of the right session that is no CHALLENGE, so the controller must not
      // accept on it.
      write_seed(controller_dir, "hello_echoed", flag, {hello});
      for (std::string_view reason :
           {reject_reason::kInvalidOneTimePassword, reject_reason::kAuthenticationUnavailable,
            reject_reason::kApprovalUnavailable, reject_reason::kHostRejected,
            reject_reason::kProtocolVersionMismatch, reject_reason::kAuthenticationFailed}) {
        test::Msg::Reject reject{s.session_id, 3, std::string(reason)};
        write_seed(controller_dir, "reject_" + std::string(reason), flag, {test::text_of(reject)});
      }
      // The "~other" piece is needed: with no pieces, the input would read as one empty message.
      write_seed(controller_dir, "no_answer", fuzz::kStall, {"~other"});
      std::filesystem::create_directories(frames_dir);
      // These seeds have no flag byte, because the frame target parses its whole input as one
      // frame.
      std::ofstream(frames_dir / "hello", std::ios::binary) << hello;
      std::ofstream(frames_dir / "prove", std::ios::binary) << prove;
      std::ofstream(frames_dir / "challenge", std::ios::binary) << answer;
    }
  }
  return 0;
}
