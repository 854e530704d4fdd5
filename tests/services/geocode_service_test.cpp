/*
 * Runs the address search against a local HTTP server instead of the public one. SetUp starts the
 * server and points the service at it through environment variables, and a handler records each
 * request to /search and answers with the status and body a test has set. Tests then check both
 * sides: what the caller gets back and what arrived at the server. Failures are checked by the
 * German text meant for the user, and pacing by the arrival times the handler noted.
 */
#include "services/geocode_service.h"

#include <gtest/gtest.h>

#include <future>

#include "support/local_http_server.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class GeocodeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on a server thread, hence the lock. Tests change status and body without it, so do that
    // only while no search is running.
    srv.server().Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      sentAt.push_back(Clock::now());
      queries.push_back(req.get_param_value("q"));
      // The target is the raw request line with its encoding, while the q parameter above is
      // already decoded.
      targets.push_back(req.target);
      agents.push_back(req.get_header_value("User-Agent"));
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Answers well after the 150 ms limit that the timeout test gives its client.
    srv.server().Get("/slow/search", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(600ms);
      res.set_content("[]", "application/json");
    });
    srv.start();
    // The last argument 1 overwrites a value already set in the shell. This must happen before a
    // test builds its service.
    setenv("QUORVEL_NOMINATIM_URL", (srv.url() + "/search").c_str(), 1);
    setenv("QUORVEL_USER_AGENT", "QuorvelTest/9", 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would otherwise still see the
    // address of this server.
    unsetenv("QUORVEL_NOMINATIM_URL");
    unsetenv("QUORVEL_USER_AGENT");
  }
  // A pacer of its own, so tests do not wait for each other's searches.
  GeocodeService service(std::chrono::milliseconds interval = 1ms) {
    return GeocodeService(nullptr, std::make_shared<RequestPacer>(interval));
  }

  testing::LocalHttpServer srv;
  std::mutex mu;
  int status = 200;
  std::string body = "[]";
  // Each request adds one entry to all four vectors under one lock, so equal indexes belong to the
  // same request.
  std::vector<Clock::time_point> sentAt;
  std::vector<std::string> queries, targets, agents;
};

// An entry whose lat is no number or whose lon is missing is dropped alone and does not fail the
// answer: four entries in, two out.
TEST_F(GeocodeServiceTest, ReturnsParsableEntriesInOrderAndDropsOthers) {
  body = R"([
    {"display_name": "Zeche Zollverein, Essen", "lat": "51.4861", "lon": "7.0453", "osm_id": 1},
    {"display_name": "Broken lat", "lat": "n/a", "lon": "7.0"},
    {"display_name": "Missing lon", "lat": "51.0"},
    {"display_name": "Landschaftspark, Duisburg", "lat": "51.4800", "lon": "6.7830"}
  ])";
  testing::LogCapture logs;
  auto svc = service();
  auto res = svc.SearchAddress("Zeche Zollverein Essen");
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ((*res)[0].DisplayName, "Zeche Zollverein, Essen");
  EXPECT_DOUBLE_EQ((*res)[0].Lat, 51.4861);
  EXPECT_DOUBLE_EQ((*res)[1].Lon, 6.783);
  // Coordinates arrive as strings and leave as numbers, and osm_id is not passed on.
  EXPECT_EQ(nlohmann::json(*res)[0].dump(), R"({"display_name":"Zeche Zollverein, Essen","lat":51.4861,"lon":7.0453})");

  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "/search?q=Zeche+Zollverein+Essen&format=json&limit=5&addressdetails=0");
  EXPECT_EQ(agents[0], "QuorvelTest/9");
  EXPECT_TRUE(logs.contains("[Geocode] address search"));
  // Counts the entries kept, not the four received.
  EXPECT_TRUE(logs.contains("results=2"));
}

TEST_F(GeocodeServiceTest, QueryLengthIsCountedInBytes) {
  auto svc = service();
  auto shortQ = svc.SearchAddress("ab");
  ASSERT_FALSE(shortQ);
  EXPECT_EQ(shortQ.error().message, "Suchbegriff ist zu kurz");
  EXPECT_TRUE(queries.empty()) << "nothing is sent";

  auto umlauts = svc.SearchAddress("äö");  // two letters, four bytes
  ASSERT_TRUE(umlauts) << umlauts.error().message;
  // An empty list from the server is a success without hits, not an error.
  EXPECT_TRUE(umlauts->empty());
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], "äö");
}

TEST_F(GeocodeServiceTest, FailuresGiveTheUserMessages) {
  auto svc = service();
  // The 429 and 503 rows carry a valid body, so only the status can cause their message. In the
  // last row lat is a JSON number instead of a string, which makes the whole answer unreadable,
  // unlike the unparsable string "n/a" above.
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  } cases[] = {
      {429, "[]", "Adresssuche ist ausgelastet — kurz warten und erneut versuchen"},
      {503, "[]", "Adresssuche antwortete mit HTTP 503"},
      {200, "<html>rate limited</html>", "Antwort der Adresssuche war unlesbar: "},
      {200, R"({"error": "x"})", "Antwort der Adresssuche war unlesbar: "},
      {200, R"([{"display_name": "x", "lat": 51.0, "lon": "7"}])", "Antwort der Adresssuche war unlesbar: "},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto res = svc.SearchAddress("Essen");
    ASSERT_FALSE(res) << c.body;
    EXPECT_TRUE(res.error().message.starts_with(c.prefix)) << res.error().message;
  }

  // Comes last because the rows above need a running server.
  srv.stop();
  auto down = svc.SearchAddress("Essen");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("Adresssuche nicht erreichbar: ")) << down.error().message;
}

TEST_F(GeocodeServiceTest, ATimeOutIsUnreachable) {
  setenv("QUORVEL_NOMINATIM_URL", (srv.url() + "/slow/search").c_str(), 1);
  http::ClientOptions o;
  o.timeout = 150ms;
  GeocodeService svc(std::make_shared<http::Client>(o), std::make_shared<RequestPacer>(1ms));
  auto res = svc.SearchAddress("Essen");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("Adresssuche nicht erreichbar: timeout")) << res.error().message;
}

TEST_F(GeocodeServiceTest, AnswersBeyondOneMebibyteAreUnreadable) {
  std::string entry = R"({"display_name": ")" + std::string(1000, 'x') + R"(", "lat": "1", "lon": "2"},)";
  // Each entry has 1045 bytes, so the loop ends after 1004 of them with 1,049,181 bytes, just over
  // the limit of 1,048,576.
  body = "[";
  while (body.size() < (1u << 20) + 100) body += entry;
  // Turns the trailing comma into the closing bracket. The JSON is valid, so only its size can
  // make it fail.
  body.back() = ']';
  auto svc = service();
  auto res = svc.SearchAddress("Essen");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("Antwort der Adresssuche war unlesbar: "));
}

TEST_F(GeocodeServiceTest, SearchesStartedAtOnceOr300msApartAreSentASecondApart) {
  // All three threads use this one service and so the same pacer.
  auto svc = service(1000ms);
  auto first = std::async(std::launch::async, [&] { return svc.SearchAddress("Essen"); });
  std::this_thread::sleep_for(300ms);
  auto second = std::async(std::launch::async, [&] { return svc.SearchAddress("Bochum"); });
  auto third = std::async(std::launch::async, [&] { return svc.SearchAddress("Dortmund"); });
  // The handler records a request before it answers, so after the three get() calls sentAt is
  // complete and can be read without the lock.
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  ASSERT_EQ(sentAt.size(), 3u);
  std::sort(sentAt.begin(), sentAt.end());
  // Arrival times at the server: the slots are a second apart, the first request also opens
  // its connection, so allow for that. Without pacing the gaps would be 0 and 300 ms.
  EXPECT_GE(sentAt[1] - sentAt[0], 900ms);
  EXPECT_GE(sentAt[2] - sentAt[1], 900ms);
  // Over both gaps the allowance is still 100 ms in total, as only the first request can arrive
  // late.
  EXPECT_GE(sentAt[2] - sentAt[0], 1900ms);
}

TEST(RequestPacerTest, SlotsAreSpacedAndTheProcessSharesOnePacer) {
  EXPECT_EQ(RequestPacer::nominatim(), RequestPacer::nominatim());
  RequestPacer p(200ms);
  // waitTurn returns a time point, so the spacing can be compared without an allowance for the
  // network.
  auto a = p.waitTurn();
  auto b = p.waitTurn();
  EXPECT_GE(b - a, 200ms);
}

}  // namespace
}  // namespace quorvel
