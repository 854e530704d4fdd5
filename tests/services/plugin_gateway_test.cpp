// The plug-in gateway: sessions and tokens, the permission rules and the method table
// over a real catalogue, and the network methods against local servers behind the guard.
#include "services/plugin_gateway.h"

#include <atomic>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "config/config.h"
#include "db/spots_repo.h"
#include "support/local_http_server.h"
#include "support/test_env.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;
using services::PluginApiGateway;

// The fixture holds one gateway and four sessions named after their rights. off.js has write
// permission but is switched off, so a refusal for it comes from the enabled flag and not from its
// rights.
class GatewayTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Just the data folder is given, so spot requests take the gateway's default path; the tests
    // compare that path with what spots::CreateSpot and spots::GetSpotByID see.
    gw = std::make_unique<PluginApiGateway>(services::PluginGatewayDeps{.dataDir = dataDir()});
    // std::pair is spelled out once because the list's element type is deduced from the first
    // element; the plain brace pairs then convert to it.
    for (auto [name, perm] : {std::pair{"ro.js", "READ_ONLY"}, {"rw.js", "READ_WRITE"}, {"admin.js", "SYSTEM_ADMIN"},
                              {"off.js", "READ_WRITE"}}) {
      auto t = gw->RegisterSession(name, {perm});
      // A failed registration ends SetUp here, and GoogleTest then skips the test body, so no test
      // runs with a missing token.
      ASSERT_TRUE(t) << t.error().message;
      tokens[name] = *t;
    }
    gw->TogglePlugin("off.js", false);
  }
  void TearDown() override {
    // gw would otherwise live until the fixture's destructor, after the base TearDown has run.
    gw.reset();
    CatalogueTest::TearDown();
  }
  // A known plug-in name is swapped for its token, and a string not in the map is sent as the
  // token itself, which lets a table row pass an invented or empty one. find() matters because
  // operator[] would insert missing names, and the concurrency test calls this from several
  // threads at once.
  Result<json> req(const std::string& who, const std::string& method, const json& params = json::object()) {
    auto it = tokens.find(who);
    return gw->Request(it == tokens.end() ? who : it->second, method, params);
  }

  std::unique_ptr<PluginApiGateway> gw;
  std::map<std::string, std::string> tokens;
};

TEST_F(GatewayTest, SessionsKeepTheirTokenAcrossReloadsAndNameTheirState) {
  const std::string ro = tokens["ro.js"];
  EXPECT_TRUE(std::regex_match(ro, std::regex("[0-9a-f]{32}"))) << ro;
  EXPECT_NE(ro, tokens["rw.js"]);

  // A reload registers again: same token, new permissions, enabled flag untouched.
  auto again = gw->RegisterSession("ro.js", {"READ_WRITE"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ro);
  EXPECT_EQ(gw->GetPluginPermissions("ro.js"), std::vector<std::string>{"READ_WRITE"});
  // Clearing needs write permission, so success shows that the new list replaced READ_ONLY and
  // that the old token already carries it.
  EXPECT_TRUE(req("ro.js", "osint.db.clear"));
  ASSERT_TRUE(gw->RegisterSession("off.js", {"READ_ONLY"}));
  EXPECT_FALSE(gw->IsEnabledSession("off.js"));
  EXPECT_TRUE(gw->IsEnabledSession("ro.js"));

  // The two failures have different messages because a disabled plug-in still has a session, while
  // an unregistered one has none.
  auto disabled = gw->TokenForPlugin("off.js");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message, "plugin is disabled");
  auto unknown = gw->TokenForPlugin("never.js");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no active session for plugin \"never.js\"");
  // Without a session the answer falls back to READ_ONLY, not to an empty list, so this value
  // alone doesn't prove that a plug-in is registered.
  EXPECT_EQ(gw->GetPluginPermissions("never.js"), std::vector<std::string>{"READ_ONLY"});
  EXPECT_FALSE(gw->IsEnabledSession("never.js"));

  gw->TogglePlugin("off.js", true);
  EXPECT_EQ(gw->TokenForPlugin("off.js").value_or(""), tokens["off.js"]);
  gw->TogglePlugin("never.js", true);  // no session: nothing happens
  EXPECT_FALSE(gw->TokenForPlugin("never.js"));
}

// The injected source reports 0 and leaves the buffer unfilled, so a token built anyway would come
// from bytes nobody set. Registration has to fail and leave nothing behind: no token and no
// enabled session, just the fallback permission.
TEST(GatewayTokenTest, FailingRandomSourceMakesNoSession) {
  TempDir dir;
  int calls = 0;
  PluginApiGateway gw({.dataDir = dir.path(), .randomBytes = [&](unsigned char*, int) {
                         ++calls;
                         return 0;
                       }});
  auto t = gw.RegisterSession("x.js", {"READ_WRITE"});
  ASSERT_FALSE(t);
  // One call means that the gateway gives up at once and doesn't retry a failing source.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gw.TokenForPlugin("x.js"));
  EXPECT_FALSE(gw.IsEnabledSession("x.js"));
  EXPECT_EQ(gw.GetPluginPermissions("x.js"), std::vector<std::string>{"READ_ONLY"});
  EXPECT_FALSE(services::GenerateSecureToken([](unsigned char*, int) { return -1; }));

  auto a = services::GenerateSecureToken();
  auto b = services::GenerateSecureToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(GatewayTest, PermissionAndParameterRefusals) {
  auto spot = spots::CreateSpot(sampleSpot("Zeche"));
  ASSERT_TRUE(spot);
  // In the params column {} is a JSON null, while json::object() is an empty object. For spots.get
  // an empty object and an array both read as a missing id, and "1", null and true are refused by
  // type. The number 1e300, far above the int64_t range, still ends in the ordinary not-found
  // error.
  struct Case {
    const char* who;
    const char* method;
    json params;
    std::string error;
  } cases[] = {
      {"ro.js", "spots.create", {{"codename", "x"}}, "unauthorized: write permission (READ_WRITE) required for method 'spots.create'"},
      {"ro.js", "osint.db.uninstall", {}, "unauthorized: write permission (READ_WRITE) required for method 'osint.db.uninstall'"},
      {"ro.js", "no.such", {}, "unauthorized: write permission (READ_WRITE) required for method 'no.such'"},
      {"ro.js", "Spots.List", {}, "unauthorized: write permission (READ_WRITE) required for method 'Spots.List'"},
      {"rw.js", "no.such", {}, "unsupported API method: no.such"},
      {"admin.js", "Spots.List", {}, "unsupported API method: Spots.List"},
      {"off.js", "spots.list", {}, "unauthorized: plugin is disabled"},
      {"0123456789abcdef0123456789abcdef", "spots.list", {}, "unauthorized: invalid session token"},
      {"", "spots.list", {}, "unauthorized: invalid session token"},
      {"ro.js", "spots.get", json::object(), "missing parameter: id"},
      {"ro.js", "spots.get", json::array({1}), "missing parameter: id"},
      {"ro.js", "spots.get", {{"id", "1"}}, "invalid parameter type: id"},
      {"ro.js", "spots.get", {{"id", nullptr}}, "invalid parameter type: id"},
      {"ro.js", "spots.get", {{"id", true}}, "invalid parameter type: id"},
      {"ro.js", "spots.get", {{"id", *spot + 1000}}, "spot not found"},
      {"ro.js", "spots.get", {{"id", 1e300}}, "spot not found"},
      {"rw.js", "spots.create", json::object(), "missing required parameter: codename"},
      {"rw.js", "spots.create", {{"codename", ""}}, "missing required parameter: codename"},
      {"rw.js", "spots.create", {{"codename", 7}}, "missing required parameter: codename"},
      {"rw.js", "spots.create", {{"codename", "x"}, {"status", "Gone"}}, ""},  // the store refuses: checked below
      {"ro.js", "network.get", json::object(), "missing parameter: url"},
      {"ro.js", "network.post", {{"url", 5}}, "missing parameter: url"},
      {"ro.js", "network.get", {{"url", "file:///etc/passwd"}}, "blocked: only http and https schemes are allowed"},
      {"rw.js", "osint.db.import_file", {}, "application context is not ready"},
  };
  for (const auto& c : cases) {
    auto r = req(c.who, c.method, c.params);
    ASSERT_FALSE(r) << c.who << " " << c.method << " " << c.params.dump();
    // An empty error marks the row whose reason is worded by the store, so just the prefix in
    // front of it is compared.
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().message.starts_with("failed to insert spot: ")) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.who << " " << c.method << " " << c.params.dump();
    }
  }
  auto all = spots::GetAllSpots();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u) << "no refused request stored a spot";
}

TEST_F(GatewayTest, SpotMethodsReadAndCreateThroughTheStore) {
  auto id = spots::CreateSpot(sampleSpot("Zeche"));
  ASSERT_TRUE(id);

  // A fractional id is cut, not rounded: with id 1 the request asks for 1.9 and gets spot 1, where
  // rounding would look for spot 2.
  auto got = req("ro.js", "spots.get", {{"id", *id + 0.9}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["id"], *id);
  EXPECT_EQ((*got)["codename"], "Zeche");

  // Only codename, position, status and category come from the plug-in; the rest are
  // the spot editor's starting values, which the table accepts.
  auto made = req("rw.js", "spots.create", {{"codename", "Bunker"}, {"latitude", 51.5}, {"longitude", "7"},
                                            {"status", "Visited"}, {"category", 3}});
  ASSERT_TRUE(made) << made.error().message;
  int64_t newId = (*made)["id"];
  EXPECT_GT(newId, *id);
  EXPECT_EQ((*made)["codename"], "Bunker");
  auto stored = spots::GetSpotByID(newId);
  // Two checks are needed: the Result says whether the query worked, the optional inside it
  // whether the row exists.
  ASSERT_TRUE(stored && *stored);
  const Spot& s = **stored;
  EXPECT_DOUBLE_EQ(s.Latitude, 51.5);
  // The longitude was sent as the string "7" and the category as the number 3. A value of the
  // wrong type is neither converted nor refused here but gives way to the default, 0 for this
  // field and Industrial for the category.
  EXPECT_DOUBLE_EQ(s.Longitude, 0);
  EXPECT_EQ(s.Status, "Visited");
  EXPECT_EQ(s.Category, "Industrial");
  EXPECT_EQ(s.DangerLevel, "Low");
  EXPECT_EQ(s.Accessibility, "Unknown");
  EXPECT_EQ(s.RealName, "");
  EXPECT_EQ((*made)["danger_level"], "Low");

  auto list = req("admin.js", "spots.list");
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->is_array());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(GatewayTest, CandidateMethodsReadTheirParameters) {
  // This row mixes good and bad types. The score 7.9 is stored as 7, the tag 5 is dropped from
  // between its string neighbours, and the integer latitude 51 is accepted as 51.0, while the
  // string longitude "7" becomes 0.
  ASSERT_TRUE(req("rw.js", "osint.db.insert",
                  {{"id", "a"}, {"name", "Halle"}, {"score", 7.9}, {"tags", json::array({"x:1", 5, "y:2"})},
                   {"latitude", 51}, {"longitude", "7"}, {"lastSeen", "2026-01-02"}}));
  // The score is cut toward zero, so -2.7 gives -2 and not -3. Tags given as one string are split
  // at the comma, and the missing name and the numeric source become empty strings.
  ASSERT_TRUE(req("rw.js", "osint.db.insert", {{"id", "b"}, {"score", -2.7}, {"tags", "raw,text"}, {"source", 4}}));
  auto list = req("ro.js", "osint.db.list");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  const json& a = (*list)[0];
  EXPECT_EQ(a["id"], "a");
  EXPECT_EQ(a["score"], 7);
  EXPECT_EQ(a["tags"], json::array({"x:1", "y:2"}));
  EXPECT_EQ(a["latitude"], 51.0);
  EXPECT_EQ(a["longitude"], 0.0);
  EXPECT_EQ(a["lastSeen"], "2026-01-02");
  const json& b = (*list)[1];
  EXPECT_EQ(b["score"], -2);
  EXPECT_EQ(b["tags"], json::array({"raw", "text"}));
  EXPECT_EQ(b["name"], "");
  EXPECT_EQ(b["source"], "");

  // HALLE finds "Halle", so the search ignores case. The numeric category is passed over as a
  // filter and causes neither an error nor an empty result.
  auto filtered = req("ro.js", "osint.db.list", {{"query", "HALLE"}, {"category", 9}});
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0]["id"], "a");

  EXPECT_EQ(req("rw.js", "osint.db.clear").value_or(false), true);
  EXPECT_EQ(req("ro.js", "osint.db.list").value_or(nullptr).size(), 0u);
  // Uninstalling goes further than clearing: the database file itself has to be gone afterwards.
  EXPECT_EQ(req("rw.js", "osint.db.uninstall").value_or(false), true);
  EXPECT_FALSE(std::filesystem::exists(dataDir() / "osint_store.db"));
}

TEST_F(GatewayTest, ImportGoesThroughTheDialog) {
  std::string answer;
  std::string title;
  // The lambda captures by reference and reads answer when it is called, so the test steers each
  // dialog by changing the string before the next request.
  gw->setOpenFileDialog([&](const std::string& t) -> Result<std::string> {
    title = t;
    if (answer == "fail") return fail("dialog broke");
    return answer;
  });
  auto cancelled = req("rw.js", "osint.db.import_file");
  ASSERT_TRUE(cancelled);
  // answer is still empty here, which counts as a cancelled dialog: the request succeeds with 0
  // imported records.
  EXPECT_EQ(*cancelled, 0);
  EXPECT_EQ(title, "Overpass Turbo JSON-Export auswählen");

  answer = "fail";
  auto broken = req("rw.js", "osint.db.import_file");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "dialog broke");

  answer = (dataDir() / "export.json").string();
  writeFile(answer, R"({"elements":[{"type":"node","id":1,"lat":51,"lon":7},{"type":"node","id":2,"lat":52,"lon":7}]})");
  auto n = req("rw.js", "osint.db.import_file");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
}

// Requests run without the session lock: many threads at once, while sessions change.
TEST_F(GatewayTest, ConcurrentRequestsAndToggles) {
  // Four threads insert 50 times each, which makes 200 successes. They share the ids 0 to 49, and
  // inserting a known id succeeds without adding a record, so 50 remain.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (req("rw.js", "osint.db.insert", {{"id", std::to_string(i)}})) ++ok;
        (void)req("ro.js", "osint.db.list");
      }
    });
  }
  // ro.js flips between enabled and disabled, so the workers' list calls may be refused and their
  // results are dropped. rw.js isn't touched, so its inserts must all succeed. The last pass, i =
  // 199, leaves ro.js disabled, which is why the final list is requested as rw.js.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      gw->TogglePlugin("ro.js", i % 2 == 0);
      (void)gw->RegisterSession("new" + std::to_string(i % 5) + ".js", {"READ_ONLY"});
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
  // value_or turns a refused list into JSON null, whose size is 0, so a failure shows up as 0
  // instead of 50.
  EXPECT_EQ(req("rw.js", "osint.db.list").value_or(nullptr).size(), 50u);
}

// 127.0.0.2 stands in for a public host; every other address is judged as in production,
// so 127.0.0.1 is the private network the plug-in must not reach.
class GatewayNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal.server().Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
      ++internalHits;
      res.set_content("secret", "text/plain");
    });
    internal.start();
    pub.server().Get("/ok", [](const httplib::Request& rq, httplib::Response& res) {
      res.set_content("hello " + rq.get_header_value("User-Agent"), "text/plain");
    });
    pub.server().Get("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken page", "text/html");
    });
    // This redirect names the private address directly; the next one uses a host name, which the
    // guard has to resolve before it can judge it.
    auto toPrivate = [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(internal.port()) + "/secret", 302);
    };
    auto toName = [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://inside.test:" + std::to_string(internal.port()) + "/secret", 302);
    };
    pub.server().Get("/to-private", toPrivate).Post("/to-private", toPrivate);
    pub.server().Get("/to-name", toName).Post("/to-name", toName);
    // The body is sent in chunks with no length given up front, so the client can find it too
    // large just by counting what arrives. It ends by itself at 100 MiB, which bounds the test if
    // nothing stops it earlier.
    pub.server().Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        static const std::string block(1 << 20, 'x');
        if (offset >= (100u << 20)) {
          sink.done();
          return true;
        }
        hugeSent = offset;
        return sink.write(block.data(), block.size());
      });
    });
    pub.server().Post("/echo", [](const httplib::Request& rq, httplib::Response& res) {
      json j{{"body", rq.body},
             {"type", rq.get_header_value("Content-Type")},
             {"accept", rq.get_header_value("Accept")},
             {"agent", rq.get_header_value("User-Agent")}};
      res.status = 201;
      res.set_content(j.dump(), "application/json");
    });
    pub.start();

    services::PluginGatewayDeps deps;
    deps.dataDir = dir.path();
    // Fixed answers replace DNS: public.test is the admitted host, inside.test leads to the
    // private address, and other names fail to resolve.
    deps.guard.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "public.test") return std::vector<std::string>{"127.0.0.2"};
      if (host == "inside.test") return std::vector<std::string>{"127.0.0.1"};
      return fail("no such host");
    };
    // The exception is one exact address. Widening it to the whole loopback range would also admit
    // the internal server, and the refusals below would no longer be tested.
    deps.guard.disallowed = [](std::string_view ip) { return ip != "127.0.0.2" && isDisallowedIP(ip); };
    gw = std::make_unique<PluginApiGateway>(std::move(deps));
    // READ_ONLY is enough for both network methods; the tests below also post with this token.
    token = gw->RegisterSession("net.js", {"READ_ONLY"}).value();
  }

  std::string pubURL(const std::string& path) { return "http://public.test:" + std::to_string(pub.port()) + path; }
  Result<json> get(const std::string& url) { return gw->Request(token, "network.get", {{"url", url}}); }

  // Members are destroyed from the last to the first, so the gateway goes before the servers and
  // the folder it works with.
  TempDir dir;
  LocalHttpServer internal{"127.0.0.1"};
  LocalHttpServer pub{"127.0.0.2"};
  std::atomic<int> internalHits{0};
  std::atomic<size_t> hugeSent{0};
  std::unique_ptr<PluginApiGateway> gw;
  std::string token;
};

TEST_F(GatewayNetworkTest, PrivateTargetsAreRefusedAndNeverContacted) {
  const std::string port = std::to_string(internal.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/secret", "http://inside.test:" + port + "/secret",
                                 "http://2130706433:" + port + "/secret", pubURL("/to-private"), pubURL("/to-name")}) {
    auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, kGuardBlockedAddress) << url;
    auto p = gw->Request(token, "network.post", {{"url", url}, {"body", "x"}});
    ASSERT_FALSE(p) << url;
    EXPECT_EQ(p.error().message, kGuardBlockedAddress) << url;
  }
  // The error text alone could also follow a request that was already sent; the counter shows that
  // none reached the handler.
  EXPECT_EQ(internalHits.load(), 0);
}

TEST_F(GatewayNetworkTest, BodiesComeBackWhateverTheStatus) {
  auto ok = get(pubURL("/ok"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "hello " + config::UserAgent());
  // A 500 isn't an error for the caller: the plug-in gets the page text as a normal result.
  auto err = get(pubURL("/error"));
  ASSERT_TRUE(err) << err.error().message;
  EXPECT_EQ(*err, "broken page");

  auto posted = gw->Request(token, "network.post",
                            {{"url", pubURL("/echo")}, {"body", "{\"a\":1}"}, {"contentType", "application/json"}});
  ASSERT_TRUE(posted) << posted.error().message;
  json echo = json::parse(posted->get<std::string>());
  EXPECT_EQ(echo["body"], "{\"a\":1}");
  EXPECT_EQ(echo["type"], "application/json");
  EXPECT_EQ(echo["accept"], "application/json");
  EXPECT_EQ(echo["agent"], config::UserAgent());

  // A body that isn't a string is sent as an empty one, and an empty contentType doesn't turn into
  // application/json.
  auto bare = gw->Request(token, "network.post", {{"url", pubURL("/echo")}, {"body", 3}, {"contentType", ""}});
  ASSERT_TRUE(bare);
  json echo2 = json::parse(bare->get<std::string>());
  EXPECT_EQ(echo2["body"], "");
  EXPECT_NE(echo2["type"], "application/json");
}

TEST_F(GatewayNetworkTest, HugeAnswerIsCutOffWithAnError) {
  auto r = get(pubURL("/huge"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("exceeds the limit"), std::string::npos) << r.error().message;
  // 64 MiB leaves room for blocks already handed to socket buffers when the client stopped, and
  // still lies well below the 100 MiB on offer.
  EXPECT_LT(hugeSent.load(), 64u << 20) << "the transfer stopped near the cap";
}

}  // namespace
}  // namespace quorvel::testing
