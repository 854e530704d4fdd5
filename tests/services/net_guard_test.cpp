/*
 * Tests the guard on outgoing requests in three layers: judging a single IP address, validating a
 * URL with the addresses its host resolves to, and sending a request with the check repeated at
 * every redirect. A fake resolver makes the name lookups predictable, apart from one test that
 * uses the system's. The sending tests run two local servers, one playing a public host and one a
 * private host that counts its visitors. Both resolver and address rule are handed in through
 * GuardPolicy.
 */
#include "services/net_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "support/local_http_server.h"

namespace quorvel {
namespace {

using testing::LocalHttpServer;

// Names the tests know; anything else does not resolve.
Resolver fakeResolver(std::map<std::string, std::vector<std::string>> table, std::atomic<int>* calls = nullptr) {
  // The lambda owns the table but merely borrows the counter, which must outlive the resolver.
  // Lookups that fail are counted too, as the count goes up before the search.
  return [table = std::move(table), calls](const std::string& host) -> Result<std::vector<std::string>> {
    if (calls) ++*calls;
    auto it = table.find(host);
    if (it == table.end()) return fail("no such host");
    return it->second;
  };
}

TEST(IsDisallowedIPTest, Table) {
  struct Case {
    const char* ip;
    bool disallowed;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},    {"10.0.0.1", true},       {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},    {"192.168.1.1", true},    {"169.254.1.1", true},
      {"169.254.169.254", true}, {"224.0.0.251", true},    {"239.1.2.3", true},      {"0.0.0.0", true},
      {"8.8.8.8", false},        {"93.184.216.34", false}, {"172.15.0.1", false},    {"::1", true},
      {"::", true},              {"fc00::1", true},        {"fd12:3456::1", true},   {"fe80::1", true},
      {"febf::1", true},         {"fec0::1", false},       {"ff02::1", true},        {"ff0e::1", true},
      {"2001:4860::8888", false}, {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},
      {"::ffff:7f00:1", true},   {"not an ip", true},      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isDisallowedIP(c.ip), c.disallowed) << c.ip;
}

TEST(ValidateOutboundURLTest, Table) {
  // The address rule is left empty, and the normal one then applies, as the blocked rows below
  // show. The mixed names list a private address once last and once first, since one such address
  // must be enough, wherever it stands.
  GuardPolicy policy{fakeResolver({{"localhost", {"127.0.0.1", "::1"}},
                                   {"example.com", {"93.184.216.34", "2606:2800:220:1::1"}},
                                   {"mixed.test", {"93.184.216.34", "10.0.0.7"}},
                                   {"mixed-reverse.test", {"192.168.0.9", "93.184.216.34"}},
                                   {"metadata.test", {"169.254.169.254"}}}),
                     {}};
  // Numeric hosts are missing from the fake table, so a lookup would end in kGuardUnresolved. That
  // they give kGuardBlockedAddress shows they are read as addresses first. 2130706433 is 127 ×
  // 16777216 + 1, and 0x7f000001 and octal 017700000001 are the same number; in 0x7f.1 the last
  // part fills the remaining three bytes. Spaces around the URL and the case of the scheme do not
  // matter.
  struct Case {
    const char* url;
    std::string_view error;  // empty: passes
  } cases[] = {
      {"https://example.com/page", ""},
      {"  HTTPS://example.com/  ", ""},
      {"HtTp://example.com:8080/x?y=1", ""},
      {"http://93.184.216.34/", ""},
      {"ftp://example.com/file", kGuardBadScheme},
      {"file:///etc/passwd", kGuardBadScheme},
      {"javascript:alert(1)", kGuardBadScheme},
      {"example.com/no-scheme", kGuardBadScheme},
      {"https://localhost/", kGuardBlockedAddress},
      {"https://10.1.2.3/", kGuardBlockedAddress},
      {"https://[::1]:8443/", kGuardBlockedAddress},
      {"http://[::ffff:127.0.0.1]/", kGuardBlockedAddress},
      {"http://[::ffff:7f00:1]/", kGuardBlockedAddress},
      {"http://2130706433/", kGuardBlockedAddress},  // 127.0.0.1 as one decimal number
      {"http://0x7f000001/", kGuardBlockedAddress},
      {"http://0x7f.1/", kGuardBlockedAddress},
      {"http://017700000001/", kGuardBlockedAddress},
      {"http://169.254.169.254/latest/meta-data/", kGuardBlockedAddress},
      {"http://metadata.test/", kGuardBlockedAddress},
      {"http://mixed.test/", kGuardBlockedAddress},
      {"http://mixed-reverse.test/", kGuardBlockedAddress},
      {"http://unknown.test/", kGuardUnresolved},
      {"http:///path-only", kGuardMissingHost},
      {"http://exa mple.com/", kGuardInvalidURL},
  };
  for (const auto& c : cases) {
    auto st = ValidateOutboundURL(c.url, policy);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << (st ? "" : st.error().message);
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message, c.error) << c.url;
    }
  }
}

// Without a policy the system resolver and the normal rule are used. The test needs a machine that
// resolves localhost, but nothing has to listen on port 9, because validation does not connect.
TEST(ValidateOutboundURLTest, SystemResolverRefusesLoopbackNames) {
  auto st = ValidateOutboundURL("http://localhost:9/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kGuardBlockedAddress);
}

// 127.0.0.2 stands in for a public address (the only way to reach a local fake), every
// other address is judged as in production.
class GuardedSendTest : public ::testing::Test {
 protected:
  // Routes are registered before each server starts. The redirect handlers ask for the internal
  // port when a request arrives, by which time both servers are running.
  void SetUp() override {
    internal.server().Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
      ++internalHits;
      res.set_content("secret", "text/plain");
    });
    internal.start();
    pub.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("public", "text/plain"); });
    // The three redirects to the internal port name their target as a plain address, as a host
    // name and as a decimal number, so each reaches the check in a different form.
    pub.server().Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(internal.port()) + "/secret", 302);
    });
    pub.server().Get("/to-name", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://internal.test:" + std::to_string(internal.port()) + "/secret", 302);
    });
    pub.server().Get("/to-decimal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://2130706433:" + std::to_string(internal.port()) + "/secret", 302);
    });
    // A relative target: the next hop keeps the host and port of the first and is resolved again.
    pub.server().Get("/to-public", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    pub.start();
  }

  GuardPolicy policy(std::map<std::string, std::vector<std::string>> table) {
    return GuardPolicy{fakeResolver(std::move(table), &resolves),
                       [](std::string_view ip) { return ip != "127.0.0.2" && isDisallowedIP(ip); }};
  }
  std::string pubURL(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(pub.port()) + path;
  }

  // Two loopback addresses are needed so that the rule can tell the servers apart by IP, not by
  // port.
  LocalHttpServer internal{"127.0.0.1"};
  LocalHttpServer pub{"127.0.0.2"};
  // Atomic because the handlers run on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> internalHits{0};
  std::atomic<int> resolves{0};
  http::Client client;
};

TEST_F(GuardedSendTest, PublicTargetIsFetchedThroughTheCheckedAddress) {
  // The name is known only to the fake resolver, so the answer proves the connection used
  // the checked address and resolved nothing again.
  auto p = policy({{"public.test", {"127.0.0.2"}}});
  http::Request r;
  r.url = pubURL("public.test", "/to-public");
  auto resp = GuardedSend(client, r, p);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "public");
  // One lookup for /to-public and one for /ok. Fewer would mean that the redirect target was not
  // checked again.
  EXPECT_EQ(resolves.load(), 2) << "one resolution per hop";
}

TEST_F(GuardedSendTest, RedirectsToPrivateTargetsAreRefusedBeforeAnyConnection) {
  // internal.test is given a private address, so it is refused for where it resolves to, not for
  // being unknown.
  auto p = policy({{"public.test", {"127.0.0.2"}}, {"internal.test", {"10.0.0.5"}}});
  // The first hop is allowed in each round, so the refusal has to come from checking the redirect
  // target.
  for (const char* path : {"/to-loopback", "/to-name", "/to-decimal"}) {
    http::Request r;
    r.url = pubURL("public.test", path);
    auto resp = GuardedSend(client, r, p);
    ASSERT_FALSE(resp) << path;
    EXPECT_EQ(resp.error().message, kGuardBlockedAddress) << path;
  }
  // The error alone could also come after a connection. The count shows that none of the redirects
  // reached the handler.
  EXPECT_EQ(internalHits.load(), 0);
}

TEST_F(GuardedSendTest, HostWithOnePublicAndOnePrivateAddressIsRefused) {
  // Both orders are tried: a guard that looked at just the first address would let mixed.test
  // through, and one that looked at just the last would pass mixed2.test.
  auto p = policy({{"mixed.test", {"127.0.0.2", "10.0.0.5"}}, {"mixed2.test", {"192.168.7.7", "127.0.0.2"}}});
  for (const char* host : {"mixed.test", "mixed2.test"}) {
    http::Request r;
    r.url = pubURL(host, "/ok");
    auto resp = GuardedSend(client, r, p);
    ASSERT_FALSE(resp) << host;
    EXPECT_EQ(resp.error().message, kGuardBlockedAddress);
  }
}

TEST_F(GuardedSendTest, DirectPrivateTargetIsNeverContacted) {
  // The table is empty, but a numeric host needs no lookup; otherwise the error would be
  // kGuardUnresolved.
  auto p = policy({});
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(internal.port()) + "/secret";
  auto resp = GuardedSend(client, r, p);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, kGuardBlockedAddress);
  EXPECT_EQ(internalHits.load(), 0);
}

}  // namespace
}  // namespace quorvel
