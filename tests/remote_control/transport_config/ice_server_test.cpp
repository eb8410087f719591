// ICE server entries, their URLs and the debug forms that must never show a
// user name or a credential.
#include "remote_control/transport_config/transport_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using Code = WebRtcTransportError::Code;

// Checks ICE server entries at two levels: validate_ice_server for a whole entry and parse_ice_url
// for a single URL. Most of the work is in tables, where a row holds the input and either the
// expected result or the expected refusal, and a loop names the row in any failure. Rows that
// break two rules at once pin down the order of the checks. Further tests cover has_turn_url,
// which decides by prefix, and the debug form, which must hide the user name and credential.
struct ServerCase {
  const char* name;
  std::vector<std::string> urls;
  // An absent value and an empty one are different inputs, so both are optional here and stay
  // distinct on the way into the validator.
  std::optional<std::string> username;
  std::optional<std::string> credential;
  // none: accepted
  std::optional<Code> error;
  // When left empty, only the error code is compared.
  std::string error_text = {};
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(IceServer, EntriesAreCheckedInOrder) {
  // "stun:" takes 5 bytes, so 2044 letters bring the URL to 2049 bytes, one over the limit.
  const std::string long_url = "stun:" + repeat('a', 2049 - 5);
  const std::vector<ServerCase> cases = {
      {"stun without credentials", {"stun:stun.example.org:3478"}, {}, {}, {}},
      {"stun with empty username and credential", {"stun:192.0.2.1"}, "", "", {}},
      {"stun with a username", {"stun:192.0.2.1"}, "alice", {}, Code::UnexpectedStunCredentials},
      {"stun with a credential", {"stun:192.0.2.1"}, {}, "pw", Code::UnexpectedStunCredentials},
      {"turn with both", {"turn:192.0.2.1:3478?transport=udp"}, "alice", "pw", {}},
      {"turn without credential", {"turn:192.0.2.1"}, "alice", {}, Code::MissingTurnCredentials},
      {"turn with empty credential", {"turn:192.0.2.1"}, "alice", "", Code::MissingTurnCredentials},
      {"stun and turns is a turn entry", {"stun:a.example", "turns:b.example"}, {}, {},
       Code::MissingTurnCredentials},
      {"turn decided after trimming", {" TURN:a.example"}, {}, {}, Code::MissingTurnCredentials},
      {"no url", {}, {}, {}, Code::EmptyIceUrls},
      {"five urls", {"stun:a", "stun:b", "stun:c", "stun:d", "stun:e"}, {}, {},
       Code::InvalidIceUrl, "单个 ICE Server URL 数量过多"},
      {"four urls", {"stun:a", "stun:b", "stun:c", "stun:d"}, {}, {}, {}},
      {"url of 2049 bytes", {long_url}, {}, {}, Code::InvalidIceUrl, long_url},
      {"url of 2048 bytes", {"stun:" + repeat('a', 2043)}, {}, {}, {}},
      {"blank url", {"stun:a", "   "}, {}, {}, Code::InvalidIceUrl, "   "},
      {"username of 257 bytes before presence", {"stun:a"}, repeat('u', 257), {},
       Code::UsernameTooLong},
      {"username of 256 bytes", {"turn:a"}, repeat('u', 256), "pw", {}},
      {"credential of 4097 bytes", {"turn:a"}, "alice", repeat('c', 4097),
       Code::CredentialTooLong},
      {"credential of 4096 bytes", {"turn:a"}, "alice", repeat('c', 4096), {}},
      {"length checks before the url grammar", {"http://a"}, repeat('u', 257), {},
       Code::UsernameTooLong},
      {"credential checks before the url grammar", {"http://a"}, "alice", {},
       Code::UnexpectedStunCredentials},
      {"other scheme", {"http://a.example"}, {}, {}, Code::InvalidIceUrl},
      {"leading blank reaches the grammar", {" stun:a.example"}, {}, {}, Code::InvalidIceUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the row c, which outlives the call.
    std::optional<std::string_view> user;
    std::optional<std::string_view> cred;
    if (c.username) user = *c.username;
    if (c.credential) cred = *c.credential;
    auto r = validate_ice_server(c.urls, user, cred);
    if (!c.error) {
      // An ASSERT leaves the whole test function, so the rows after a failing one do not run.
      ASSERT_TRUE(r) << r.error().debug();
      // Accepted URLs come back exactly as given, without trimming or normalising.
      EXPECT_EQ(r->urls, c.urls);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, *c.error) << r.error().debug();
    if (!c.error_text.empty()) {
      EXPECT_EQ(r.error().text, c.error_text);
    }
  }
}

TEST(IceServer, EmptyUsernameAndCredentialAreDropped) {
  const std::vector<std::string> urls = {"stun:192.0.2.1"};
  auto r = validate_ice_server(urls, std::string_view(""), std::string_view(""));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->username.has_value());
  EXPECT_FALSE(r->credential.has_value());

  const std::vector<std::string> turn = {"turn:192.0.2.1"};
  // The counterpart: a turn entry keeps both values, and the credential is read through view().
  auto t = validate_ice_server(turn, std::string_view("alice"), std::string_view("s3cret"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->username, "alice");
  ASSERT_TRUE(t->credential.has_value());
  EXPECT_EQ(t->credential->view(), "s3cret");
}

TEST(IceServer, GrammarRefusalNamesTheUrlAndTheReason) {
  // The first URL is valid and the second has port 0, so the error has to point at the second.
  const std::vector<std::string> urls = {"stun:a.example", "turn:b.example:0"};
  // Both credentials are supplied because a turn entry without them would be refused before the
  // grammar is consulted.
  auto r = validate_ice_server(urls, std::string_view("alice"), std::string_view("pw"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::InvalidIceUrl);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The reason
  // after the parenthesis is left open.
  EXPECT_EQ(r.error().text.rfind("turn:b.example:0 (", 0), 0u) << r.error().text;
  EXPECT_EQ(r.error().display().rfind("ICE URL 无效: turn:b.example:0", 0), 0u);
}

// The URL grammar and the WebRTC stack's own parser disagree in both
// directions; an entry passes only when both take every URL, so a ticket never
// names a server that fails later when the peer connection is built.
TEST(IceServer, UrlsPassOnlyWhenGrammarAndStackBothTakeThem) {
  struct Case {
    const char* name;
    std::string url;
    bool accepted;
    // A refusal by the stack names the URL and carries the stack's message.
    bool stack_refuses = false;
  };
  const std::vector<Case> cases = {
      {"stun name", "stun:stun.example.org", true},
      {"stun address and port", "stun:192.0.2.1:3478", true},
      {"stuns", "stuns:stun.example.org:5349", true},
      {"turn IPv6 literal with transport", "turn:[2001:db8::1]:3478?transport=udp", true},
      {"turns with tcp", "turns:turn.example.org?transport=tcp", true},
      {"upper-case stun scheme", "STUN:host.example", false, true},
      {"mixed-case turn scheme", "Turn:host.example", false, true},
      {"query on a stun url", "stun:host?transport=udp", false},
      {"zone in an address literal", "turn:[fe80::1%25eth0]:3478", false},
      {"text after an address literal", "stun:[::1]x", false},
      {"no address between the brackets", "stun:[zz]", false},
      {"zero byte in an address literal", std::string("stun:[::1\0evil.example]:3478", 28),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> urls = {c.url};
    std::optional<std::string_view> user;
    std::optional<std::string_view> cred;
    // A turn URL needs credentials and a stun URL must have none. Otherwise a credential error
    // would come first and hide the URL error under test.
    if (has_turn_url(urls) || c.url.rfind("Turn", 0) == 0) {
      user = "alice";
      cred = "pw";
    }
    auto r = validate_ice_server(urls, user, cred);
    // The message is built only from a refusal, since an accepted result has no error to read.
    ASSERT_EQ(bool(r), c.accepted) << (r ? std::string() : r.error().debug());
    if (!r) {
      EXPECT_EQ(r.error().code, Code::InvalidIceUrl);
      // The text must repeat the URL in full. Both sides are std::string, so the comparison also
      // covers what follows a zero byte.
      EXPECT_EQ(r.error().text.rfind(c.url + " (", 0), 0u) << r.error().text;
      if (c.stack_refuses) {
        // This phrase marks a refusal that came from the stack's parser rather than from the
        // grammar.
        EXPECT_NE(r.error().text.find("ICE server parsing failed"), std::string::npos)
            << r.error().text;
      }
    }
  }
}

TEST(IceServer, DebugFormNeverShowsUsernameOrCredential) {
  IceServerConfig with;
  with.urls = {"turn:192.0.2.1:3478"};
  with.username = "alice-the-user";
  with.credential = SecretString("hunter2-credential");
  const std::string text = with.debug();
  // Some and None still tell whether a value was set, while the value itself is replaced.
  EXPECT_EQ(text,
            "IceServerConfig { urls: [\"turn:192.0.2.1:3478\"], username: Some(\"<redacted>\"), "
            "credential: Some(\"<redacted>\") }");
  // EXPECT_EQ does not stop the test, so if the form above changes, these two lines still tell
  // whether a secret leaked.
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  IceServerConfig without;
  without.urls = {"stun:a", "stun:b"};
  EXPECT_EQ(without.debug(),
            "IceServerConfig { urls: [\"stun:a\", \"stun:b\"], username: None, credential: None }");
}

TEST(IceServer, TurnPrefixIgnoresCaseButNotBlanks) {
  EXPECT_TRUE(has_turn_url(std::vector<std::string>{"stun:a", "TURN:b"}));
  EXPECT_TRUE(has_turn_url(std::vector<std::string>{"Turns:b"}));
  // The blank is not skipped here, yet validate_ice_server asks for credentials on "
  // TURN:a.example". Trimming therefore belongs to the validator, not to this function.
  EXPECT_FALSE(has_turn_url(std::vector<std::string>{" turn:b"}));
  // The colon is part of the prefix: "turnx:b" begins with "turn" but does not count.
  EXPECT_FALSE(has_turn_url(std::vector<std::string>{"stuns:b", "turnx:b"}));
  EXPECT_FALSE(has_turn_url(std::vector<std::string>{}));
}

struct UrlCase {
  // A std::string rather than a C string, so that a row can contain zero bytes.
  std::string text;
  std::optional<IceUrl> parsed;  // none: refused
};

// Builds an expected result. An absent port means that the URL named none; the parser does not
// fill in the default. An IPv6 host is given without its brackets.
IceUrl url(IceUrlScheme scheme, std::string host, IceHostKind kind,
           std::optional<std::uint16_t> port = {},
           std::optional<IceUrlTransport> transport = {}) {
  return IceUrl{scheme, std::move(host), kind, port, transport};
}

TEST(IceUrlGrammar, StunAndTurnForms) {
  using S = IceUrlScheme;
  using K = IceHostKind;
  using T = IceUrlTransport;
  // Percent escapes in a host are decoded, so "h%41st" becomes "hAst" (0x41 is A). An escape cut
  // short, as in "ex%2", is refused, and so is one that decodes to a line break. Ports run from 1
  // to 65535, with 0 and 65536 as the refused neighbours. A query is taken on turn and turns URLs
  // only, and only as transport=udp or transport=tcp in either case.
  const std::vector<UrlCase> cases = {
      {"stun:stun.example.org", url(S::Stun, "stun.example.org", K::Name)},
      {"stun:stun.example.org:19302", url(S::Stun, "stun.example.org", K::Name, 19302)},
      {"STUNS:192.0.2.1:5349", url(S::Stuns, "192.0.2.1", K::Ipv4, 5349)},
      {"turn:[2001:db8::1]:3478?transport=tcp",
       url(S::Turn, "2001:db8::1", K::Ipv6, 3478, T::Tcp)},
      {"turns:turn.example.org?transport=UDP",
       url(S::Turns, "turn.example.org", K::Name, {}, T::Udp)},
      {"turn:h%41st.example", url(S::Turn, "hAst.example", K::Name)},
      {"turn:999.1.1.1", url(S::Turn, "999.1.1.1", K::Name)},  // a name, not an address
      {"stun:[::1]", url(S::Stun, "::1", K::Ipv6)},
      {"stun:host:65535", url(S::Stun, "host", K::Name, 65535)},
      // refused
      {"stun", {}},
      {"stun:", {}},
      {"http://example.org", {}},
      {"stun://example.org", {}},
      {"stun:example.org:", {}},
      {"stun:example.org:0", {}},
      {"stun:example.org:65536", {}},
      {"stun:example.org:123456", {}},
      {"stun:example.org:80a", {}},
      {"stun:example.org?transport=udp", {}},
      {"turn:example.org?transport=sctp", {}},
      {"turn:example.org?transport=", {}},
      {"turn:example.org?foo=bar", {}},
      {"turn:example.org?transport=udp&x=1", {}},
      {"turn:user@example.org", {}},
      {"turn:example.org/path", {}},
      {"turn:example.org#frag", {}},
      {"turn:[2001:db8::1", {}},
      {"turn:[v1.fe]", {}},
      {"turn:[not-an-address]", {}},
      {"turn:[fe80::1%25eth0]", {}},
      {"turn:exa mple.org", {}},
      {" stun:example.org", {}},
      {"stun:example.org ", {}},
      {"stun:ex%2", {}},
      {"stun:ex%0Aample", {}},
      // The whole literal must be the address: nothing hides behind a zero byte.
      {std::string("stun:[::1\0evil.example]:3478", 28), {}},
      {std::string("turn:[::1\0]", 12), {}},
      {"stun:[::1\x01]:3478", {}},
      {std::string("stun:[::1\0r]", 12), {}},
      {std::string("stuns:[::\0]", 11), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_ice_url(c.text);
    if (c.parsed) {
      ASSERT_TRUE(r) << r.error().reason();
      EXPECT_EQ(*r, *c.parsed);
    } else {
      EXPECT_FALSE(r);
      // EXPECT_FALSE lets the test go on, so the error is read only if there is one.
      if (!r) {
        EXPECT_FALSE(r.error().reason().empty());
      }
    }
  }
}

// The port field stays unset when a URL names none; effective_port() then supplies 3478 for stun
// and turn, and 5349 for stuns and turns.
TEST(IceUrlGrammar, DefaultPorts) {
  EXPECT_EQ(parse_ice_url("stun:a")->effective_port(), 3478);
  EXPECT_EQ(parse_ice_url("turn:a")->effective_port(), 3478);
  EXPECT_EQ(parse_ice_url("stuns:a")->effective_port(), 5349);
  EXPECT_EQ(parse_ice_url("turns:a")->effective_port(), 5349);
  // A port written in the URL wins over the scheme's default.
  EXPECT_EQ(parse_ice_url("turns:a:443")->effective_port(), 443);
}

}  // namespace
}  // namespace crossprobe
