/*
 * Drives the HTTP client against a real server on this machine and judges it from both ends. The
 * fixture's handlers note what arrived (port, headers, posted body) while the tests look at the
 * response or the error. Handlers run on the server's threads, so those notes are shared under one
 * mutex. A gate keeps /slow from answering, which makes overlapping requests, cancelling and
 * time-outs repeatable. Further tests cover pinned addresses and URL parsing.
 */
#include "platform/core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "support/local_http_server.h"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;

// Holds slow handlers until the test lets them go, so the server can stop promptly.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Returns at once if the gate is already open. The result of wait_for is ignored, so after max
  // the handler answers even when nobody released it.
  void wait(std::chrono::milliseconds max) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, max, [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex, so a waiter that has just seen it closed but is not yet
      // asleep cannot miss the notification.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv.server();
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        // The client's port stands for its connection: a reused connection shows the same port
        // again, a new one adds an entry to the set.
        ports.insert(req.remote_port);
        agents.push_back(req.get_header_value("User-Agent"));
        custom.push_back(req.get_header_value("X-Custom"));
      }
      res.set_content("hello", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate.wait(5s);
      res.set_content("late", "text/plain");
    });
    s.Get("/hop1", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop2", 302); });
    s.Get("/hop2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    s.Post("/form", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        posted.push_back(req.get_header_value("Content-Type") + "|" + req.body);
      }
      res.set_redirect("/echo", 303);
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    srv.start();
  }
  void TearDown() override {
    // The gate opens before the stop, otherwise a handler still in /slow could hold it up for as
    // long as 5 seconds.
    gate.release();
    srv.stop();
  }

  // The handlers capture this and use the gate, the mutex and the lists. Those are destroyed
  // before srv, as members go in reverse order, so the server must already be stopped in TearDown.
  LocalHttpServer srv;
  Gate gate;
  std::mutex mu;
  std::set<int> ports;
  std::vector<std::string> agents, custom, posted;
};

TEST_F(HttpClientTest, SendsUserAgentAndHeadersAndReusesOneConnection) {
  ClientOptions o;
  o.userAgent = "Quorvel-Test/1";
  Client c(o);
  for (int i = 0; i < 5; ++i) {
    Request r;
    r.url = srv.url() + "/echo";
    r.headers = {{"X-Custom", "v" + std::to_string(i)}};
    auto resp = c.send(r);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "hello");
    EXPECT_EQ(resp->header("content-type"), "text/plain");
  }
  // A User-Agent among the request's own headers replaces the one from the client options instead
  // of being sent beside it.
  Request own;
  own.url = srv.url() + "/echo";
  own.headers = {{"User-Agent", "Own/2"}};
  ASSERT_TRUE(c.send(own));

  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 1u) << "sequential requests to one host share a connection";
  EXPECT_EQ(agents, (std::vector<std::string>{"Quorvel-Test/1", "Quorvel-Test/1", "Quorvel-Test/1",
                                              "Quorvel-Test/1", "Quorvel-Test/1", "Own/2"}));
  EXPECT_EQ(custom[3], "v3");
}

TEST_F(HttpClientTest, AppUserAgentIsReadPerRequest) {
  auto c = makeServiceClient(5s);
  // The variable is set only after the client was made, and then changed between two requests. An
  // agent string fixed at construction would fail both expectations.
  setenv("QUORVEL_USER_AGENT", "First/1", 1);
  ASSERT_TRUE(c->get(srv.url() + "/echo"));
  setenv("QUORVEL_USER_AGENT", "Second/2", 1);
  ASSERT_TRUE(c->get(srv.url() + "/echo"));
  unsetenv("QUORVEL_USER_AGENT");
  std::lock_guard lock(mu);
  EXPECT_EQ(agents, (std::vector<std::string>{"First/1", "Second/2"}));
}

TEST_F(HttpClientTest, IdleHandlesObeyThePerHostAndTotalLimits) {
  ClientOptions o;
  o.maxIdle = 3;
  o.maxIdlePerHost = 2;
  Client c(o);
  // Six requests in flight at once need six handles; only two may stay idle for the host.
  std::vector<std::future<bool>> f;
  for (int i = 0; i < 6; ++i) {
    // Each call blocks its own thread until the gate opens, so no handle comes back early enough
    // to be used by another request.
    f.push_back(std::async(std::launch::async, [&] { return c.get(srv.url() + "/slow").has_value(); }));
  }
  // Gives all six requests time to reach the handler. Releasing too soon would let later ones take
  // over handles that were already free.
  std::this_thread::sleep_for(200ms);
  gate.release();
  for (auto& x : f) EXPECT_TRUE(x.get());
  EXPECT_EQ(c.idleHandles(), 2u);

  LocalHttpServer other;
  other.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  other.start();
  std::vector<std::future<bool>> g;
  for (int i = 0; i < 3; ++i) {
    g.push_back(std::async(std::launch::async, [&] { return c.get(other.url() + "/x").has_value(); }));
  }
  for (auto& x : g) EXPECT_TRUE(x.get());
  // Two handles are idle for the first host, and the second host could add two more under its own
  // limit. The total limit of 3 has to cut that sum of 4. Only an upper bound is checked, as /x
  // answers at once and its requests need not overlap.
  EXPECT_LE(c.idleHandles(), 3u);
}

TEST_F(HttpClientTest, IdleHandlesExpire) {
  ClientOptions o;
  o.idleTimeout = 50ms;
  Client c(o);
  ASSERT_TRUE(c.get(srv.url() + "/echo"));
  // 120 ms is well past the idle limit of 50 ms, so the second request has to open a new
  // connection, which the server sees as a second port.
  std::this_thread::sleep_for(120ms);
  ASSERT_TRUE(c.get(srv.url() + "/echo"));
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 2u) << "a connection idle beyond the limit is not reused";
}

TEST_F(HttpClientTest, BodyLimitTruncatesOrFails) {
  Client c;
  Request r;
  r.url = srv.url() + "/big";
  // With 10000 bytes on offer and a limit of 1000, the default is a successful response cut to the
  // first 1000 bytes and marked as truncated. The same request is then sent again with
  // failOnOversize, which turns the cut into an error.
  r.maxBodyBytes = 1000;
  auto cut = c.send(r);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->body.size(), 1000u);
  EXPECT_TRUE(cut->truncated);

  r.failOnOversize = true;
  auto refused = c.send(r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("exceeds the limit"), std::string::npos);

  r.maxBodyBytes = 10000;  // exactly the body's size is fine
  auto exact = c.send(r);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->body.size(), 10000u);
}

TEST_F(HttpClientTest, BodySinkStreamsOnlyTheFinalSuccessAndCanStop) {
  Client c;
  // Through a redirect: only the 200 body reaches the sink, with its headers.
  std::string streamed, type;
  Request r;
  r.url = srv.url() + "/hop1";
  // The sink gets the response head with each block and returns true to go on. /hop1 answers 302
  // and /hop2 answers 307, so a status other than 200 in here would mean that a redirect's body
  // leaked through.
  r.onBody = [&](const Response& head, std::string_view block) {
    type = head.header("Content-Type");
    EXPECT_EQ(head.status, 200);
    streamed.append(block);
    return true;
  };
  auto resp = c.send(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(streamed, "hello");
  EXPECT_EQ(type, "text/plain");
  // What went to the sink is not collected a second time in the response.
  EXPECT_TRUE(resp->body.empty());

  // A 404 keeps its body in the response; the sink never runs.
  bool called = false;
  Request miss;
  miss.url = srv.url() + "/missing";
  // The assignment is also the return value, so the sink would accept the block and only leave its
  // mark.
  miss.onBody = [&](const Response&, std::string_view) { return called = true; };
  auto m = c.send(miss);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
  EXPECT_EQ(m->body, "nope");
  EXPECT_FALSE(called);

  // Refusing a block ends the request with its own message.
  Request stop;
  stop.url = srv.url() + "/big";
  stop.onBody = [](const Response&, std::string_view) { return false; };
  auto s = c.send(stop);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, kBodyStoppedMessage);
}

TEST_F(HttpClientTest, RedirectsPassEveryHopThroughTheCheck) {
  Client c;
  std::vector<std::string> hops;
  Request r;
  r.url = srv.url() + "/hop1";
  // The check sees the first URL as well as each redirect target, already made absolute although
  // the server sends relative ones. An empty HopPlan lets the hop go ahead without a pinned
  // address.
  r.beforeHop = [&](const std::string& url) -> Result<HopPlan> {
    hops.push_back(url);
    return HopPlan{};
  };
  auto resp = c.send(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->url, srv.url() + "/echo");
  EXPECT_EQ(hops, (std::vector<std::string>{srv.url() + "/hop1", srv.url() + "/hop2", srv.url() + "/echo"}));

  // Refusing the last hop: the error is the check's, and the target is never asked.
  r.beforeHop = [&](const std::string& url) -> Result<HopPlan> {
    if (url.ends_with("/echo")) return fail("no echo");
    return HopPlan{};
  };
  auto refused = c.send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no echo");
  std::lock_guard lock(mu);
  // The one entry comes from the first send. The refused one followed both redirects but never
  // reached the /echo handler.
  EXPECT_EQ(agents.size(), 1u);
}

TEST_F(HttpClientTest, PostSendsItsBodyAndA303ContinuesWithGet) {
  Client c;
  Request r;
  r.method = "POST";
  r.url = srv.url() + "/form";
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  r.body = R"({"a":1})";
  auto resp = c.send(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "hello");
  std::lock_guard lock(mu);
  // The handler joins content type and body with a bar, so one string proves both. A single entry
  // also shows that the body was posted only once.
  EXPECT_EQ(posted, std::vector<std::string>{R"(application/json|{"a":1})"});
  // /echo is registered for GET alone, so an entry here means the method really changed after the
  // 303.
  EXPECT_EQ(agents.size(), 1u);
}

TEST_F(HttpClientTest, RedirectLoopStopsAndNon200IsAResponse) {
  Client c;
  auto loop = c.get(srv.url() + "/loop");
  ASSERT_FALSE(loop);
  // /loop points to itself, so only the client's own limit ends the chain, and it does so with an
  // error. A 404, in contrast, is a complete answer and comes back as a value.
  EXPECT_EQ(loop.error().message, "stopped after 10 redirects");

  auto missing = c.get(srv.url() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

TEST_F(HttpClientTest, CancelAbortsARequestInFlight) {
  Client c;
  auto token = std::make_shared<CancelToken>();
  Request r;
  r.url = srv.url() + "/slow";
  r.cancel = token;
  auto started = Clock::now();
  auto f = std::async(std::launch::async, [&] { return c.send(r); });
  // Lets the request get as far as waiting for the answer, so that the cancel hits it in flight
  // and not before it starts.
  std::this_thread::sleep_for(150ms);
  token->cancel();
  auto resp = f.get();
  auto took = Clock::now() - started;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, kCancelledMessage);
  // The bound lies far below the 5 seconds the handler would wait, so simply sitting out the
  // answer cannot pass.
  EXPECT_LT(took, 1500ms) << "the wait for the answer is woken, not run to its end";

  auto again = c.send(r);  // a cancelled token refuses at once
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kCancelledMessage);
}

TEST_F(HttpClientTest, ClientAndRequestTimeOuts) {
  ClientOptions o;
  o.timeout = 200ms;
  Client c(o);
  auto started = Clock::now();
  auto slow = c.get(srv.url() + "/slow");
  ASSERT_FALSE(slow);
  // Only the start of the message is fixed; the rest may carry details. The limit of 200 ms comes
  // from the client options here, while the second half sets 150 ms on a single request of a
  // client with default options.
  EXPECT_TRUE(slow.error().message.starts_with("timeout")) << slow.error().message;
  EXPECT_LT(Clock::now() - started, 2s);

  Client unlimited;
  Request r;
  r.url = srv.url() + "/slow";
  r.timeout = 150ms;
  auto own = unlimited.send(r);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().message.starts_with("timeout")) << own.error().message;
}

TEST_F(HttpClientTest, PinnedHopConnectsToTheGivenAddressWithoutResolving) {
  Client c;
  Request r;
  // Names under .invalid are reserved and never resolve, so an answer can only come through the
  // address in the plan.
  r.url = "http://only-known-here.invalid:" + std::to_string(srv.port()) + "/echo";
  r.beforeHop = [](const std::string&) -> Result<HopPlan> { return HopPlan{{"127.0.0.1"}}; };
  auto resp = c.send(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "hello");

  // The address check also covers pinned addresses, and it applies although the same client has
  // just reached this one. The error is the request's own refusedAddressMessage.
  r.acceptAddress = [](std::string_view ip) { return ip != "127.0.0.1"; };
  r.refusedAddressMessage = "refused by test";
  auto refused = c.send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused by test");
}

TEST(HttpPinTest, PinsToAnIPv6Address) {
  LocalHttpServer v6("::1");
  v6.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("six", "text/plain"); });
  // Starting throws where ::1 cannot be used, and then the test is skipped, not failed.
  try {
    v6.start();
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  Client c;
  Request r;
  r.url = "http://six.invalid:" + std::to_string(v6.port()) + "/x";
  r.beforeHop = [](const std::string&) -> Result<HopPlan> { return HopPlan{{"::1"}}; };
  // The check gets the address in its bare form, without the brackets a URL puts around it.
  r.acceptAddress = [](std::string_view ip) { return ip == "::1"; };
  auto resp = c.send(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "six");
}

TEST(HttpUrlTest, ParsesAndEscapes) {
  // Scheme and host come out in lower case, and with no port in the URL https gives 443.
  auto p = parseURL("HTTPS://Example.COM/a/b?x=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, 443);
  EXPECT_EQ(p->pathAndQuery, "/a/b?x=1");
  // The brackets only separate the address from the port; they are not part of the host.
  auto v6 = parseURL("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  EXPECT_FALSE(parseURL("not a url"));

  // Escaping works on the UTF-8 bytes, so ö becomes the two groups %C3%B6. A blank turns into a
  // plus sign, as in form data, while letters, digits and - _ . ~ stay as they are.
  EXPECT_EQ(queryEscape("Königsallee 1, Düsseldorf"), "K%C3%B6nigsallee+1%2C+D%C3%BCsseldorf");
  EXPECT_EQ(queryEscape("a-b_c.d~e&f=g/h"), "a-b_c.d~e%26f%3Dg%2Fh");
}

}  // namespace
}  // namespace quorvel::http
