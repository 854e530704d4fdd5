/*
 * Runs the update service end to end against a local HTTP server: check, download, verify, apply.
 * A test publishes a manifest through check(), after which DownloadUpdate works from the version
 * information that check left in the service, and ApplyUpdate needs the file that the download
 * left beside the program. The steps therefore have to run in this order, and calling one too
 * early is tested as an error. The server handlers answer on other threads than the test, so what
 * they record is guarded by a mutex. Each test has its own folder, keys and service.
 */
#include "services/update_service.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/core/signature.h"
#include "support/local_http_server.h"
#include "support/test_env.h"
#include "util/base64.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EventRecorder;
using testing::LocalHttpServer;
using testing::TempDir;

std::string sha256Hex(const std::string& bytes) {
  signature::Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public half of the first pair goes into the environment below as the key to verify
    // against. The second pair is not announced anywhere, so its signatures have to be refused.
    keys = *signature::generateKeyPair();
    otherKeys = *signature::generateKeyPair();
    setenv("QUORVEL_UPDATE_PUBKEY", base64::encode(keys.publicKey).c_str(), 1);
    // 19 bytes of script plus 300000 of filler: large enough to be sent in several pieces, yet
    // well below kLimit.
    program = std::string("#!/bin/sh\necho neu\n") + std::string(300000, 'p');
    programPath = dir.path() / "quorvel";
    testing::writeFile(programPath, "#!/bin/sh\necho alt\n");

    auto& s = srv.server();
    s.Get("/v.json", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block releases the lock before the answer is built.
        std::lock_guard lock(mu);
        cacheParam = req.get_param_value("_");
        pragma = req.get_header_value("Pragma");
      }
      res.set_content(manifestBody, manifestType);
    });
    s.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served, "application/octet-stream");
    });
    // Sends the program in six pieces with pauses, so progress is reported on the way.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // A chunked answer carries no Content-Length, so the client cannot know the total while it
      // loads. The provider is called again with a growing offset until done() ends the stream.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // 300019 / 6 + 1 = 50004, so five full pieces and a last one of 49999 bytes. Without the +
        // 1 the division remainder would need a seventh piece.
        size_t piece = program.size() / 6 + 1;
        if (offset >= program.size()) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(120ms);
        size_t n = std::min(piece, program.size() - offset);
        return sink.write(program.data() + offset, n);
      });
    });
    // A login form with no hidden fields: the service has to report the page instead of sending
    // the form.
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><form action=\"/login\"><input name=\"user\"></form></body></html>",
                      "text/html; charset=utf-8");
    });
    // The form tests the reader of the page: upper-case tag and attribute names, escaped
    // ampersands in the address and in a value, a hidden field without a value, and a submit
    // button that must not be sent along.
    s.Get("/confirm", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>Zu groß für die Virenprüfung.<FORM id=\"f\" ACTION=\"" + srv.url() +
                          "/uc?export=download&amp;x=1\" method=\"get\">"
                          "<input type=\"hidden\" name=\"id\" value=\"abc\">"
                          "<input type=\"hidden\" name=\"confirm\" value=\"a&amp;b\">"
                          "<input type=\"hidden\" name=\"uuid\">"
                          "<input type=\"submit\" name=\"skip\" value=\"no\"></form></body></html>",
                      "text/html");
    });
    s.Get("/uc", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        // Keeps the raw request target, so a test can compare the order and the escaping of the
        // parameters too.
        followed = req.target;
      }
      // The file is handed out only if "a&amp;b" from the page arrives here as "a&b"; a value left
      // undecoded gets another page.
      if (req.get_param_value("id") == "abc" && req.get_param_value("confirm") == "a&b")
        res.set_content(served, "application/octet-stream");
      else
        res.set_content("<html>nochmal</html>", "text/html");
    });
    // Leads to /uc without a valid id, which answers with a page again. The service must then give
    // up instead of following forms without end.
    s.Get("/confirm-again", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("<form action=\"" + srv.url() + "/uc\"><input type=\"hidden\" name=\"id\" value=\"zzz\"></form>",
                      "text/html");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    srv.start();

    served = program;
    UpdateServiceOptions o;
    o.programPath = programPath;
    o.maxDownloadBytes = kLimit;
    // The address is asked for through a function, so tests can change it after the service has
    // been built.
    o.manifestURL = [this] { return manifestURL; };
    // The flag is set first because onQuit may not return: one test ends the process there.
    o.quit = [this] {
      quitCalled = true;
      if (onQuit) onQuit();
    };
    manifestURL = srv.url() + "/v.json";
    service = std::make_unique<UpdateService>(std::move(o));
    service->SetContext(events);
  }
  // The server is stopped before the members go away, since its handlers use them through this. A
  // test may have stopped it already, so stop() is called twice there.
  void TearDown() override {
    srv.stop();
    unsetenv("QUORVEL_UPDATE_PUBKEY");
  }

  // Hash, size and signature all come from the same bytes, so the manifest passes each check until
  // a test spoils one field. 9.0.0 is newer than the running 1.3.2.
  nlohmann::json manifestFor(const std::string& path, const std::string& bytes) {
    return {{"version", "9.0.0"},
            {"release_date", "2026-12-01"},
            {"download_url", srv.url() + path},
            {"sha256", sha256Hex(bytes)},
            {"size_bytes", bytes.size()},
            {"changelog", {"Neu"}},
            {"signature", *signature::signBase64(bytes, keys.privateKey)}};
  }
  UpdateInfo check(const nlohmann::json& m) {
    manifestBody = m.dump();
    return service->CheckForUpdate();
  }
  fs::path downloadPath() const { return dir.path() / "Quorvel_update"; }

  // 1 << 20 is 1048576 bytes, small enough that a test can build an oversized file in memory.
  static constexpr std::int64_t kLimit = 1 << 20;
  TempDir dir;
  LocalHttpServer srv;
  signature::KeyPair keys, otherKeys;
  std::string program, served;
  fs::path programPath;
  std::string manifestURL;
  std::string manifestBody;
  std::string manifestType = "application/json";
  // Guards the strings that the handlers write. The bodies to be served are set by the test before
  // it sends the request that reads them.
  std::mutex mu;
  std::string cacheParam, pragma, followed;
  std::atomic<bool> quitCalled{false};
  std::function<void()> onQuit;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  // Declared last and so destroyed first, while the hooks it was given can still reach the other
  // members.
  std::unique_ptr<UpdateService> service;
};

TEST_F(UpdateServiceTest, CheckFillsTheInfoAndReportsEachFailure) {
  auto info = check(manifestFor("/file", program));
  EXPECT_EQ(info.error, "");
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.currentVersion, "1.3.2");
  EXPECT_EQ(info.latestVersion, "9.0.0");
  EXPECT_EQ(info.sizeBytes, static_cast<std::int64_t>(program.size()));
  EXPECT_EQ(info.changelog, std::vector<std::string>{"Neu"});
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(cacheParam.empty());
    EXPECT_EQ(pragma, "no-cache");
  }
  auto j = toJson(info);
  EXPECT_EQ(j["current_version"], "1.3.2");
  EXPECT_EQ(j["size_bytes"], program.size());

  // The same version as the running one is no update. A missing changelog becomes null in the
  // JSON, not an empty list.
  auto older = manifestFor("/file", program);
  older["version"] = "1.3.2";
  older.erase("changelog");
  auto same = check(older);
  EXPECT_FALSE(same.available);
  EXPECT_EQ(toJson(same)["changelog"], nullptr);

  struct Case {
    std::string url;
    std::string body;
    std::string type;
    std::string error;
  };
  std::string html = "<!DOCTYPE html>\n<HTML><body>Anmelden</body></HTML>";
  // Nothing is expected to listen on port 1, which stands for an unreachable server. Each failure
  // has its own wording, and the running version is filled in even then.
  for (const auto& c : std::vector<Case>{
           {"", "", "", "Keine Update-Adresse hinterlegt."},
           {"kein url", "", "", "Update-Adresse ist ungültig."},
           {"http://127.0.0.1:1/v.json", "", "", "Update-Server nicht erreichbar."},
           {srv.url() + "/missing", "", "", "Update-Server antwortete mit HTTP 404."},
           {srv.url() + "/v.json", html, "text/html",
            "Update-Adresse liefert eine Webseite statt der Versionsdatei — Freigabe prüfen."},
           {srv.url() + "/v.json", "{\"version\":\"2\",\"download_url\":\"x\"," + std::string(kLimit, ' ') + "}",
            "application/json", "Versionsdatei ist fehlerhaft: "},
           {srv.url() + "/v.json", R"({"data":[{"version":"2","download_url":"u","platform":"windows"}]})",
            "application/json", "Keine passende Fassung für Linux gefunden"}}) {
    manifestURL = c.url;
    manifestBody = c.body;
    manifestType = c.type.empty() ? "application/json" : c.type;
    auto r = service->CheckForUpdate();
    EXPECT_TRUE(r.error.starts_with(c.error)) << c.url << " → " << r.error;
    EXPECT_EQ(r.currentVersion, "1.3.2");
    EXPECT_FALSE(r.available);
  }
}

TEST_F(UpdateServiceTest, DownloadStreamsVerifiesAndBecomesReady) {
  // Before the first successful check there is nothing to download.
  EXPECT_EQ(service->DownloadUpdate().error().message,
            "Es liegt keine Versionsinformation vor — bitte erneut prüfen");
  auto m = manifestFor("/slow", program);
  m["size_bytes"] = 0;  // no size: the chunked answer declares none either
  std::string upper = sha256Hex(program);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  m["sha256"] = " " + upper + " ";  // trimmed and compared in lower case
  ASSERT_EQ(check(m).error, "");
  auto ok = service->DownloadUpdate();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(service->IsUpdateReady());
  EXPECT_EQ(testing::readFile(downloadPath()), program);

  auto progress = events->payloads("update:progress");
  ASSERT_GE(progress.size(), 2u) << "at least one on the way and the final one";
  // Leaves out the last report, which alone knows the total. Before it the total is -1 and the
  // percentage stays 0, because neither manifest nor answer gave a size.
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["total"], -1);
    EXPECT_EQ(progress[i]["percent"], 0);
    EXPECT_GT(progress[i]["loaded"].get<std::int64_t>(), 0);
  }
  EXPECT_EQ(progress.back(), (nlohmann::json{{"loaded", program.size()}, {"total", program.size()}, {"percent", 100}}));
  auto ready = events->payloads("update:ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], "9.0.0");
}

TEST_F(UpdateServiceTest, ConfirmationPageFormLeadsToTheFile) {
  ASSERT_EQ(check(manifestFor("/confirm", program)).error, "");
  auto ok = service->DownloadUpdate();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(testing::readFile(downloadPath()), program);
  std::lock_guard lock(mu);
  // The query of the form address is kept in front, the hidden fields follow sorted by name, "&"
  // in a value is escaped as %26, and the field without a value is sent empty.
  EXPECT_EQ(followed, "/uc?export=download&x=1&confirm=a%26b&id=abc&uuid=");
}

TEST_F(UpdateServiceTest, RefusedDownloadsLeaveNoFile) {
  std::string altered = program;
  // Turns one filler byte from 'p' into 'q', so the length stays the same and only hash or
  // signature can tell.
  altered[1000] ^= 1;
  // One byte above the limit and exactly the limit: together they pin that the bound itself is
  // allowed.
  std::string tooBig(kLimit + 1, 'b');
  std::string exact(kLimit, 'e');
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  // Each case spoils one thing, so its message shows which check refused. "altered" blanks the
  // hash, which leaves the signature to notice the change; "hash" keeps a valid signature. "too
  // big" has a matching hash, size and signature, so only the limit stands in its way.
  std::vector<Case> cases = {
      {"hash", [](auto& m) { m["sha256"] = std::string(64, '0'); },
       "Prüfsumme stimmt nicht überein — Download verworfen"},
      {"altered", [&](auto& m) { served = altered; m["sha256"] = ""; },
       "Die heruntergeladene Datei wurde nach dem Signieren verändert — Update abgebrochen"},
      {"unsigned", [](auto& m) { m.erase("signature"); },
       "Die heruntergeladene Datei ist nicht signiert, die laufende Fassung aber schon — Update abgebrochen"},
      {"other key", [&](auto& m) { m["signature"] = *signature::signBase64(program, otherKeys.privateKey); },
       "Die heruntergeladene Datei wurde nach dem Signieren verändert — Update abgebrochen"},
      {"login page", [&](auto& m) { m["download_url"] = srv.url() + "/page"; },
       "Der Download lieferte eine Webseite statt der Anwendung. Bei Google Drive muss die Datei auf "
       "\"Jeder mit dem Link\" freigegeben sein"},
      {"page twice", [&](auto& m) { m["download_url"] = srv.url() + "/confirm-again"; },
       "Der Download lieferte auch nach der Bestätigung eine Webseite. Freigabe der Datei prüfen"},
      {"404", [&](auto& m) { m["download_url"] = srv.url() + "/missing"; }, "Download antwortete mit HTTP 404"},
      {"not http", [](auto& m) { m["download_url"] = "file:///etc/passwd"; }, "Download-Adresse ist ungültig: "},
      {"refused", [](auto& m) { m["download_url"] = "http://127.0.0.1:1/x"; }, "Download nicht möglich: "},
      {"too big", [&](auto& m) {
         served = tooBig;
         m = manifestFor("/file", tooBig);
       }, "Download ist unerwartet groß — abgebrochen"},
  };
  for (const auto& c : cases) {
    // Some cases replace the served bytes, so both file and manifest are renewed for each round.
    served = program;
    auto m = manifestFor("/file", program);
    c.change(m);
    ASSERT_EQ(check(m).error, "") << c.name;
    auto r = service->DownloadUpdate();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << " → " << r.error().message;
    // One service runs through all cases, so a leftover file or ready state from an earlier round
    // would also show here.
    EXPECT_FALSE(fs::exists(downloadPath())) << c.name;
    EXPECT_FALSE(service->IsUpdateReady()) << c.name;
  }
  EXPECT_TRUE(events->payloads("update:ready").empty());

  // Exactly the bound is still accepted.
  served = exact;
  ASSERT_EQ(check(manifestFor("/file", exact)).error, "");
  auto ok = service->DownloadUpdate();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(fs::file_size(downloadPath()), static_cast<std::uintmax_t>(kLimit));
}

TEST_F(UpdateServiceTest, ApplyNeedsTheDownloadedFile) {
  EXPECT_EQ(service->ApplyUpdate().error().message, "Es liegt keine heruntergeladene Fassung bereit");
  ASSERT_EQ(check(manifestFor("/file", program)).error, "");
  ASSERT_TRUE(service->DownloadUpdate());
  // Stands for a file deleted between download and apply. The refusal must come before the script
  // is written and before the program is asked to quit.
  fs::remove(downloadPath());
  EXPECT_EQ(service->ApplyUpdate().error().message, "Die heruntergeladene Datei ist nicht mehr auffindbar");
  EXPECT_FALSE(fs::exists(dir.path() / "quorvel_update.sh"));
  EXPECT_FALSE(quitCalled);
}

// The program ends through the quit hook, not by itself, and only after the swap script
// runs: the script then sees it gone and installs the download. Done in a child process, so
// the script has a process of its own to wait for.
TEST_F(UpdateServiceTest, ApplyEndsThroughTheQuitHookAndTheScriptInstalls) {
  ASSERT_EQ(check(manifestFor("/file", program)).error, "");
  ASSERT_TRUE(service->DownloadUpdate());
  // Stopped before fork(), which copies only the calling thread: the child would inherit the
  // server's state without the threads that serve it.
  srv.stop();
  // _exit leaves at once, without running the parent's cleanup or test report in the child. 42
  // differs from 1 (apply refused) and 2 (hook not called).
  onQuit = [] { _exit(42); };
  auto started = std::chrono::steady_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = service->ApplyUpdate();
    if (!r) _exit(1);
    // ApplyUpdate returns before the hook runs, so the child has to stay alive for it. Ten seconds
    // is less than the parent's fifteen, so code 2 can still be seen.
    std::this_thread::sleep_for(10s);
    _exit(2);  // the hook never ran
  }
  int status = 0;
  // Polls instead of blocking, so the deadline can be kept. The call also collects the ended
  // child, whose process id would otherwise live on as a zombie.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - started > 15s) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child did not end";
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << "the page gets its answer first";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  // The script was started by the child and cannot be waited for here. Its end is read from the
  // files: the download has been moved and the script has deleted itself.
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until &&
         (fs::exists(dir.path() / "quorvel_update.sh") || fs::exists(downloadPath()))) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testing::readFile(programPath), program);
  // The installed file must be executable, since the program has to start from it.
  EXPECT_EQ(fs::status(programPath).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(dir.path() / "quorvel.bak"));
  EXPECT_FALSE(fs::exists(dir.path() / "quorvel_update.sh"));
}

}  // namespace
}  // namespace quorvel
