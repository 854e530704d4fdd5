// The UI server from outside the process: the session checks (token, cookie, Host,
// Origin), the bridge, the event stream, uploads and the dialog round trip of browser mode.
#include "server/ui_server.h"

#include <condition_variable>
#include <future>

#include "app/app.h"
#include "server/session_guard.h"
#include "server/uploads.h"
#include "server_fixture.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// gtest builds a new fixture object for each test, so the call count in echo starts fresh and
// belongs to that one test's server.
class UiServerTest : public UiServerFixture {
 protected:
  void SetUp() override { startServer(echo); }
  EchoDispatcher echo;
};

TEST_F(UiServerTest, EveryRouteNeedsTheToken) {
  auto c = client(false);
  // "/nothing" is in the list on purpose: without a token even an address that leads nowhere
  // answers 401, not 404, so the status does not tell a caller which routes exist. With a token,
  // "/not-there" gives 404 in BridgeAnswersWithTheDispatcherStatus.
  for (const char* path : {"/", "/index.html", "/assets/app.js", "/media/a.jpg", "/tiles/1/2/3.png",
                           "/hist-proxy/?url=x", "/bridge/events", "/nothing"}) {
    auto r = c->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
  }
  for (const char* path : {"/bridge/call", "/bridge/upload", "/bridge/dialog"}) {
    auto r = c->Post(path, R"({"method":"GetAppVersion","args":[]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
  }
  // The status alone would not show that the refusal came before the work. A count of 0 proves
  // that no refused POST reached the dispatcher.
  EXPECT_EQ(echo.calls, 0);

  // Both wrong values are 64 characters long, the length makeSessionToken produces, so they cannot
  // be turned down for their length alone.
  httplib::Headers wrong{{"X-Quorvel-Token", std::string(63, 'a') + "b"}};
  EXPECT_EQ(c->Get("/", wrong)->status, 401);
  httplib::Headers wrongCookie{{"Cookie", "quorvel_session=" + std::string(64, 'b')}};
  EXPECT_EQ(c->Get("/", wrongCookie)->status, 401);
  httplib::Headers right{{"X-Quorvel-Token", kToken}};
  auto ok = c->Get("/", right);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "<!doctype html><title>Quorvel</title>");
}

TEST_F(UiServerTest, TokenInTheAddressSetsTheCookie) {
  auto c = client(false);
  auto bad = c->Get(("/?token=" + std::string(64, 'b')).c_str());
  EXPECT_EQ(bad->status, 401);
  // A wrong token must not leave a cookie behind, or the next request could carry a session that
  // was refused here.
  EXPECT_FALSE(bad->has_header("Set-Cookie"));

  auto r = c->Get(("/?token=" + kToken).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The redirect goes to the bare "/", which takes the token out of the address the browser ends
  // up on. From then on the cookie carries the session.
  EXPECT_EQ(r->get_header_value("Location"), "/");
  std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("quorvel_session=" + kToken), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);

  // The session cookie stands second in the header, so the server has to split the list and cannot
  // just compare its start.
  httplib::Headers withCookie{{"Cookie", "other=1; quorvel_session=" + kToken}};
  EXPECT_EQ(c->Get("/assets/app.js", withCookie)->status, 200);
  auto call = c->Post("/bridge/call", withCookie, R"({"method":"GetAppVersion","args":[]})", "application/json");
  EXPECT_EQ(call->status, 200);
}

TEST_F(UiServerTest, ForeignHostOrOriginIsRefusedBeforeTheToken) {
  auto c = client(true);
  // The port is known once the server runs, so the accepted Host and Origin values are built from
  // it here.
  std::string port = std::to_string(ui->port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "LOCALHOST:" + port}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port + ".evil.example"}}, 403},
      {{{"Origin", "https://127.0.0.1:" + port}}, 403},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
  };
  for (const auto& cs : cases) {
    // This client carries the token, so a 403 can come from the header under test and not from a
    // missing session.
    auto r = c->Post("/bridge/call", cs.headers, R"({"method":"GetAppVersion","args":[]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status) << cs.headers.begin()->first << ": " << cs.headers.begin()->second;
  }
  // Without the token too: the Host check comes first.
  auto noToken = client(false);
  EXPECT_EQ(noToken->Get("/", {{"Host", "evil.example:" + port}})->status, 403);
}

TEST_F(UiServerTest, BridgeAnswersWithTheDispatcherStatus) {
  auto c = client();
  auto ok = c->Post("/bridge/call", R"({"method":"GetAppVersion","args":[1]})", "application/json");
  EXPECT_EQ(ok->status, 200);
  // The echo dispatcher hands the arguments back, which shows that the JSON array reaches it
  // unchanged.
  EXPECT_EQ(json::parse(ok->body)["result"]["args"], json::array({1}));
  auto unknown = c->Post("/bridge/call", R"({"method":"Nope","args":[]})", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body)["error"], "unknown method: Nope");
  // These bytes are neither JSON nor valid UTF-8. The bridge has to answer 400 to them instead of
  // failing while it parses or reports.
  auto garbage = c->Post("/bridge/call", "\x01\xff{", "application/json");
  EXPECT_EQ(garbage->status, 400);
  EXPECT_EQ(c->Get("/not-there")->status, 404);
}

// Compressing over loopback only costs time: neither bridge answers nor page files are
// compressed, whatever the browser offers.
TEST_F(UiServerTest, AnswersAreNeverCompressed) {
  auto c = client();
  httplib::Headers offer{{"Accept-Encoding", "gzip, deflate, br"}};
  std::string big(200000, 'x');
  // The inner braces around big make a JSON array with one element, which is why the answer is
  // read at index 0 below.
  auto call = c->Post("/bridge/call", offer, json{{"method", "GetAppVersion"}, {"args", {big}}}.dump(),
                      "application/json");
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->has_header("Content-Encoding"));
  EXPECT_EQ(json::parse(call->body)["result"]["args"][0], big);
  auto page = c->Get("/", offer);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->has_header("Content-Encoding"));
  EXPECT_EQ(page->body, "<!doctype html><title>Quorvel</title>");
}

// Reads an event stream on its own thread and collects what arrives.
struct StreamReader {
  // Guards text, which the reader thread appends to while the test thread searches it. Code that
  // reads text directly has to take this lock too.
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::unique_ptr<httplib::Client> c;
  std::thread t;

  // The thread keeps a pointer to this object, so a reader must stay where it was built. It starts
  // in the constructor body, when the other members already exist. The read timeout of 30 seconds
  // is longer than the 10 seconds of waitFor, so a quiet stream is not dropped while a test still
  // waits.
  StreamReader(int port) : c(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    c->set_read_timeout(30, 0);
    t = std::thread([this] {
      // Get blocks for as long as the stream is open, hence the separate thread. An event may
      // arrive in several pieces, so the pieces are joined in text before anything is searched.
      // Returning true asks httplib to go on reading.
      c->Get("/bridge/events", httplib::Headers{{"X-Quorvel-Token", kToken}}, [this](const char* d, size_t n) {
        std::lock_guard lock(mu);
        text.append(d, n);
        cv.notify_all();
        return true;
      });
    });
  }
  // Searches everything received so far, so an event that came before the call is found as well.
  // Gives false after 10 seconds.
  bool waitFor(const std::string& fragment) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return text.find(fragment) != std::string::npos; });
  }
  ~StreamReader() {
    // stop() makes the blocked Get return. Without it join() would wait for the stream to end, and
    // without the join the destructor of a running std::thread would end the process.
    c->stop();
    if (t.joinable()) t.join();
  }
};

// Readers subscribe on their own threads, so a test waits here before it emits; otherwise the
// event could go out before anyone listens. Gives up after 1000 rounds of 5 ms, about 5 seconds. A
// failed ASSERT leaves just this helper, and the calling test goes on.
void waitForListeners(server::EventHub& hub, size_t n) {
  for (int i = 0; i < 1000 && hub.listenerCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(hub.listenerCount(), n);
}

TEST_F(UiServerTest, EventsReachEveryListener) {
  StreamReader a(ui->port()), b(ui->port());
  waitForListeners(hub, 2);
  hub.emit("tile_download_start", json{{"total", 5}});
  // The line break in the text has to travel as the two characters \n inside the JSON string. A
  // raw one would end the data line of the event stream early.
  hub.emit("tile_download_error", "Zeile eins\nZeile zwei");
  for (auto* r : {&a, &b}) {
    EXPECT_TRUE(r->waitFor("event: tile_download_start\ndata: {\"total\":5}\n\n"));
    EXPECT_TRUE(r->waitFor("event: tile_download_error\ndata: \"Zeile eins\\nZeile zwei\"\n\n"));
  }
}

TEST(UiServerStream, CommentKeepsTheStreamOpen) {
  // The keep-alive interval has to be set before the server starts, so this test builds the
  // fixture by hand instead of using UiServerTest. The empty TestBody makes the class
  // instantiable, and TearDown is called by hand because gtest does not know this object.
  struct Fx : UiServerFixture {
    void TestBody() override {}
  } fx;
  EchoDispatcher d;
  server::UiServerOptions opt;
  opt.keepAliveComment = std::chrono::milliseconds(50);
  fx.startServer(d, opt);
  StreamReader r(fx.ui->port());
  EXPECT_TRUE(r.waitFor(": keep-alive\n\n"));
  fx.TearDown();
}

TEST_F(UiServerTest, UploadStoresFilesUnderPlainNames) {
  auto c = client();
  // Four parts go in and three paths come back, because the part without a file name is an
  // ordinary form field. Folder parts of the names are dropped, and ".." leaves nothing usable, so
  // it becomes "upload".
  httplib::MultipartFormDataItems items = {
      {"files", "jpeg-bytes", "../../escape.jpg", "image/jpeg"},
      {"files", "second", "/etc/cron.d/x.png", "image/png"},
      {"files", "third", "..", "application/octet-stream"},
      {"note", "a plain field", "", ""},
  };
  auto r = c->Post("/bridge/upload", items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto paths = json::parse(r->body)["paths"];
  ASSERT_EQ(paths.size(), 3u);
  std::filesystem::path uploads = dir.path() / "uploads";
  std::vector<std::string> names;
  for (const auto& p : paths) {
    std::filesystem::path path = p.get<std::string>();
    // Each file lies one folder below uploads, so the grandparent of its path is the uploads
    // folder.
    EXPECT_EQ(path.parent_path().parent_path(), uploads);
    names.push_back(path.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"escape.jpg", "x.png", "upload"}));
  EXPECT_EQ(readFile(paths[0].get<std::string>()), "jpeg-bytes");
  // This is where "../../escape.jpg" would land if it were joined to the uploads folder as it
  // stands.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.jpg"));
  EXPECT_EQ(c->Post("/bridge/upload", "x", "text/plain")->status, 400);
}

TEST(Uploads, FolderIsEmptiedAtStartAndNamesAreSanitised) {
  TempDir dir;
  writeFile(dir.path() / "uploads" / "old" / "left.jpg", "x");
  server::UploadStore store(dir.path() / "uploads");
  ASSERT_TRUE(store.reset());
  // is_empty throws for a missing path, so this also shows that reset() leaves the folder itself
  // in place.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "uploads"));
  // Backslashes separate folders as slashes do, control characters and a leading dot are dropped,
  // and a name with nothing left becomes "upload". For example "bad\nname\x01.jpg" loses two
  // characters and becomes "badname.jpg".
  const std::pair<std::string, std::string> cases[] = {
      {"foto.jpg", "foto.jpg"},          {"C:\\Users\\x\\bild.png", "bild.png"}, {"a/b/../c.webp", "c.webp"},
      {"..", "upload"},                  {"", "upload"},                        {".hidden", "hidden"},
      {"bad\nname\x01.jpg", "badname.jpg"}, {"/", "upload"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(server::sanitizeUploadName(in), out) << in;
}

TEST(SessionGuard, TokensAndCookies) {
  auto t = server::makeSessionToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*t, *server::makeSessionToken());
  // A value in the environment is taken as it is, even though "fixed" has neither the length nor
  // the alphabet of a generated token. The environment belongs to the whole process, so it is
  // cleared again for later tests.
  setenv("QUORVEL_UI_TOKEN", "fixed", 1);
  EXPECT_EQ(*server::makeSessionToken(), "fixed");
  unsetenv("QUORVEL_UI_TOKEN");
  // Two empty strings count as different, so an absent token cannot match an empty one.
  EXPECT_FALSE(server::tokensEqual("", ""));
  EXPECT_FALSE(server::tokensEqual("abc", "abcd"));
  // The space before the semicolon is not part of the value. In the next check the wanted name is
  // just the end of a longer one, which gives "".
  EXPECT_EQ(server::cookieValue("a=1; quorvel_session=xyz ;b=2", "quorvel_session"), "xyz");
  EXPECT_EQ(server::cookieValue("xquorvel_session=1", "quorvel_session"), "");
}

// Browser mode: SelectSaveFile through the bridge waits for the page's answer.
class DialogTest : public UiServerFixture {
 protected:
  void SetUp() override {
    // The order matters: the method table refers to the app and the server refers to the table, so
    // each has to exist before the next is made.
    app = std::make_unique<app::App>(app::AppOptions{nullptr, nullptr, dir.path() / "settings.json"});
    app->startup(nullptr, &dialogs);
    table = std::make_unique<app::MethodTable>(*app);
    startServer(*table);
  }
  std::unique_ptr<app::App> app;
  std::unique_ptr<app::MethodTable> table;
};

TEST_F(DialogTest, RoundTripThroughThePage) {
  StreamReader page(ui->port());
  // The page has to be listening first, because without a listener the dialog counts as cancelled
  // at once, as NoListeningPageMeansCancelled shows.
  waitForListeners(hub, 1);
  // The bridge call does not return until the dialog is answered, so it runs on its own thread
  // while this one plays the page.
  auto pending = std::async(std::launch::async, [&] {
    return client()->Post("/bridge/call", R"({"method":"SelectSaveFile","args":["GPX Route speichern","r.gpx","*.gpx"]})",
                          "application/json");
  });
  ASSERT_TRUE(page.waitFor("event: shell:dialog"));
  json req;
  {
    std::lock_guard lock(page.mu);
    auto at = page.text.find("event: shell:dialog\ndata: ");
    auto start = at + std::string("event: shell:dialog\ndata: ").size();
    req = json::parse(page.text.substr(start, page.text.find('\n', start) - start));
  }
  EXPECT_EQ(req["kind"], "save");
  EXPECT_EQ(req["title"], "GPX Route speichern");
  EXPECT_EQ(req["default_name"], "r.gpx");
  EXPECT_EQ(req["filters"], json::parse(R"j([{"name":"Export-Dateien (*.gpx)","pattern":"*.gpx"}])j"));
  EXPECT_TRUE(req.contains("default_dir"));

  auto c = client();
  // An unknown id gets 404 and leaves the open dialog waiting, since the right id still succeeds
  // next.
  EXPECT_EQ(c->Post("/bridge/dialog", json{{"id", "dlg-999"}, {"paths", {"/x"}}}.dump(), "application/json")->status, 404);
  auto answered = c->Post("/bridge/dialog", json{{"id", req["id"]}, {"paths", {"/tmp/r.gpx"}}}.dump(), "application/json");
  EXPECT_EQ(answered->status, 200);
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->body), json({{"result", "/tmp/r.gpx"}}));
  // The same dialog cannot be answered twice.
  EXPECT_EQ(c->Post("/bridge/dialog", json{{"id", req["id"]}, {"paths", json::array()}}.dump(), "application/json")->status,
            404);
}

TEST_F(DialogTest, NoListeningPageMeansCancelled) {
  auto r = client()->Post("/bridge/call", R"({"method":"SelectOpenImageFiles","args":[]})", "application/json");
  // Cancelling is an ordinary answer with a null result, not an error.
  EXPECT_EQ(json::parse(r->body), json({{"result", nullptr}}));
}

TEST(BrowserShell, UnansweredDialogTimesOutAsCancelled) {
  server::EventHub hub;
  // With a listener subscribed the shell has someone to ask, so the 50 ms timeout ends the wait
  // and not the lack of a page. The result is a success holding an empty path.
  auto listener = hub.subscribe();
  server::BrowserShell shell(hub, std::chrono::milliseconds(50));
  auto r = shell.selectSaveFile("t", "n.gpx", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

TEST(UiPort, FromEnvironment) {
  // A want of -1 means the value is refused. Empty and "0" both give 0, 65535 is the last port
  // accepted, and "80x" shows that digits followed by other characters do not count as 80.
  const std::pair<const char*, int> cases[] = {{"", 0}, {"0", 0}, {"8080", 8080}, {"65535", 65535},
                                               {"65536", -1}, {"-1", -1}, {"80x", -1}, {"abc", -1}};
  for (const auto& [v, want] : cases) {
    setenv("QUORVEL_UI_PORT", v, 1);
    auto p = server::uiPortFromEnv();
    if (want < 0) {
      EXPECT_FALSE(p.has_value()) << v;
    } else {
      ASSERT_TRUE(p.has_value()) << v;
      EXPECT_EQ(*p, want);
    }
  }
  unsetenv("QUORVEL_UI_PORT");
}

}  // namespace
}  // namespace quorvel::testing
