/*
 * Runs the sync server on a real port and talks to it through libcurl, checking both the HTTP
 * answer and what the catalogue holds afterwards. The fixture builds the service but leaves it
 * stopped, so a test can first fill the store and then start it. From there a request goes through
 * call(), comes back as a Reply, and helpers such as codenameOf() read the store directly to show
 * what the merge did. Tests outside the fixture compare the hand-written spot encoder with the
 * JSON library byte for byte and check the choice of the local IP.
 */
#include "server/sync_server.h"
#include "services/sync_merge.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "db/media_repo.h"
#include "db/spots_repo.h"
#include "db/tours_repo.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::CatalogueTest;
using ::testing::HasSubstr;

// The transport result and the HTTP status are kept apart: when no response arrives, code is an
// error and status stays 0.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  std::string wwwAuthenticate;
};

// libcurl may hand over a body in several pieces that are not null-terminated, so each is appended
// by length. Returning any other count than the one received would abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Called once per header line, line end included. The name is compared in lower case because
// header names ignore case, while the value is cut from the untouched line so that the test sees
// its exact spelling.
size_t header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  const std::string key = "www-authenticate:";
  std::string lower = line;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with(key)) {
    std::string v = line.substr(key.size());
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    static_cast<Reply*>(out)->wwwAuthenticate = v;
  }
  return size * n;
}

// The companion: plain libcurl against 127.0.0.1, the path sent exactly as written.
Reply call(int port, const std::string& method, const std::string& path, std::optional<std::string> auth,
           const std::optional<std::string>& body = std::nullopt) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve "/../" before sending, and the media test's paths would
  // reach the server already harmless.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes just the word sent. Without NOBODY libcurl would wait for a body that a
  // HEAD answer announces but does not carry.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // A header name with nothing after the colon removes that header. Otherwise libcurl may send
  // "Expect: 100-continue" with a large body and pause for the server's consent.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::string authLine;
  if (auth) {
    authLine = "Authorization: " + *auth;
    headers = curl_slist_append(headers, authLine.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // An empty string is still a body, which differs from nullopt. libcurl keeps the pointer without
  // copying, so the caller's string must outlive the transfer, and the explicit size keeps a null
  // byte from ending it early.
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The returned text belongs to the handle, so it is copied before the cleanup; it is null when
  // the answer has no content type.
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) r.contentType = ct;
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// A port nobody listens on right now.
int freePort() {
  // The zeroed address asks for port 0, which makes the kernel pick a free port. getsockname()
  // then reads the choice back, and closing the socket releases it for the server.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The blank inside the password means that the server must take everything after the scheme, not
// just the next word.
const std::string kPassword = "geheim 42";
const std::string kBearer = "Bearer " + kPassword;
// kEarlier and kLater lie one hour to either side of kT, which gives the merge cases an older, an
// equal and a newer version.
const std::string kT = "2026-03-01T10:00:00Z";
const std::string kEarlier = "2026-03-01T09:00:00Z";
const std::string kLater = "2026-03-01T11:00:00Z";

// Both times are dereferenced unchecked, so the text passed in must be one that parseStoreText()
// can read.
Spot spotAt(int64_t id, const std::string& codename, const std::string& updated) {
  Spot s = quorvel::testing::sampleSpot(codename);
  s.ID = id;
  s.CreatedAt = *timestamp::parseStoreText(kEarlier);
  s.UpdatedAt = *timestamp::parseStoreText(updated);
  return s;
}

// Stores through the sync upsert so that the test chooses id and time itself. A failing ASSERT
// leaves this helper but not the calling test, which goes on and is marked as failed.
void putLocal(int64_t id, const std::string& codename, const std::string& updated) {
  ASSERT_TRUE(spots::SyncUpsertSpot(spotAt(id, codename, updated)).has_value());
}

// A failed read and a missing record both give nullopt, so a check for nullopt does not tell them
// apart.
std::optional<std::string> codenameOf(int64_t id) {
  auto s = spots::GetSpotByID(id);
  if (!s || !s->has_value()) return std::nullopt;
  return (*s)->Codename;
}

bool tombstoneFor(const std::string& type, int64_t id) {
  auto row = db::instance()->queryRow("SELECT 1 FROM tombstones WHERE record_type = ? AND record_id = ?", {type, id});
  return row && row->has_value();
}

// Tours go out as null, and tombstones too unless given, so the posts built here also show that
// null is accepted in place of a list.
std::string spotsBody(std::initializer_list<Spot> list, json tombstones = nullptr) {
  json j = {{"spots", json(std::vector<Spot>(list))}, {"tours", nullptr}, {"tombstones", tombstones}};
  return j.dump();
}

class SyncServerTest : public CatalogueTest {
 protected:
  // The base comes first because the options need its data folder. The service is built but not
  // started, since some tests want to occupy the port or pass another password beforehand.
  void SetUp() override {
    CatalogueTest::SetUp();
    port_ = freePort();
    server::SyncServerOptions o;
    o.dataDir = dataDir();
    o.port = [this] { return port_; };
    // A fixed address that is not this machine's shows that SyncURL() takes its host from this
    // callback, while the requests themselves go to the loopback interface.
    o.localIP = [] { return std::string("192.0.2.7"); };
    o.maxBodyBytes = size_t{64} * 1024 * 1024;
    sync_ = std::make_unique<server::SyncServerService>(o);
  }
  void TearDown() override {
    // The service goes before the base tears down the catalogue, so no request can still be
    // running against it.
    sync_.reset();
    CatalogueTest::TearDown();
  }
  void start() { ASSERT_TRUE(sync_->Start(kPassword).has_value()); }
  Reply get(const std::string& path = "/api/sync") { return call(port_, "GET", path, kBearer); }
  Reply post(const std::string& body) { return call(port_, "POST", "/api/sync", kBearer, body); }

  int port_ = 0;
  std::unique_ptr<server::SyncServerService> sync_;
};

// The body is compared as bytes: an empty list is null and not [], the keys keep this order, and a
// newline ends the text.
TEST_F(SyncServerTest, EmptyCatalogueAnswersThreeNullListsExactly) {
  start();
  EXPECT_EQ(sync_->SyncURL(), "http://192.0.2.7:" + std::to_string(port_));
  Reply r = get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{\"spots\":null,\"tours\":null,\"tombstones\":null}\n");
  EXPECT_EQ(sync_->LastSync()["kind"], "get");
}

TEST_F(SyncServerTest, GetSendsRecordsAndTombstonesOldestFirst) {
  putLocal(1, "Zeche", kT);
  putLocal(2, "Bunker", kT);
  ASSERT_TRUE(tours::SyncUpsertTour(Tour{.ID = 9, .Title = "Runde", .UpdatedAt = *timestamp::parseStoreText(kT)}).has_value());
  // The rows go in as 7, 8, 6 and are expected as 8, 7, 6. The unreadable time stays last although
  // it is sent as the zero time, so the order does not follow the times as sent.
  ASSERT_TRUE(db::instance()->run("INSERT INTO tombstones (record_type, record_id, deleted_at) VALUES ('spot', 7, "
                      "'2026-02-02 00:00:00'), ('tour', 8, '2026-01-01 00:00:00'), ('spot', 6, 'kaputt')")
                  .has_value());
  start();
  Reply r = get();
  ASSERT_EQ(r.status, 200);
  json j = json::parse(r.body);
  ASSERT_EQ(j["spots"].size(), 2u);
  EXPECT_EQ(j["tours"][0]["title"], "Runde");
  ASSERT_EQ(j["tombstones"].size(), 3u);
  // An unreadable time goes out as the zero time.
  EXPECT_EQ(j["tombstones"][0]["record_id"], 8);
  EXPECT_EQ(j["tombstones"][1]["record_id"], 7);
  EXPECT_EQ(j["tombstones"][1]["deleted_at"], "2026-02-02T00:00:00Z");
  EXPECT_EQ(j["tombstones"][2]["deleted_at"], "0001-01-01T00:00:00Z");
}

// Each case prepares the store, posts a body and checks the result. All cases share one server and
// one catalogue with no reset between them, so a new case needs ids that no other case uses.
TEST_F(SyncServerTest, MergeRules) {
  struct Case {
    const char* name;
    // These are functions so that each case's setup runs right before its own request, inside the
    // trace that names the case.
    std::function<void()> local;
    std::function<std::string()> body;
    long status;
    std::string answer;
    std::function<void()> check;
  };
  const std::string ok = "{\"status\":\"success\"}\n";
  std::vector<Case> cases = {
      {"newer replaces", [] { putLocal(10, "Alt", kT); }, [] { return spotsBody({spotAt(10, "Neu", kLater)}); }, 200,
       ok, [] { EXPECT_EQ(codenameOf(10), "Neu"); }},
      {"equal keeps local", [] { putLocal(11, "Alt", kT); }, [] { return spotsBody({spotAt(11, "Peer", kT)}); }, 200,
       ok, [] { EXPECT_EQ(codenameOf(11), "Alt"); }},
      {"older keeps local", [] { putLocal(12, "Alt", kT); },
       [] { return spotsBody({spotAt(12, "Peer", kEarlier)}); }, 200, ok, [] { EXPECT_EQ(codenameOf(12), "Alt"); }},
      {"unknown is created under its id", [] {}, [] { return spotsBody({spotAt(500, "Fremd", kT)}); }, 200, ok,
       [] { EXPECT_EQ(codenameOf(500), "Fremd"); }},
      {"deleted here stays deleted",
       [] {
         // The peer's copy is dated 2030, far later than the local kT, and still must not bring
         // the spot back: a deletion outweighs a newer edit.
         putLocal(13, "Weg", kT);
         ASSERT_TRUE(spots::DeleteSpot(13).has_value());
       },
       [] { return spotsBody({spotAt(13, "Weg", "2030-01-01T00:00:00Z")}); }, 200, ok,
       [] { EXPECT_EQ(codenameOf(13), std::nullopt); }},
      {"deleted by the peer, with its photos",
       [this] {
         // A row and a real file are both needed here, because the deletion must also remove the
         // spot's own folder while the shared media folder stays.
         putLocal(14, "Da", kT);
         quorvel::testing::writeFile(dataDir() / "media" / "14" / "foto.jpg", "JPEG");
         ASSERT_TRUE(media::AddMedia(Media{0, 14, "media/14/foto.jpg", "Image"}).has_value());
       },
       [] { return spotsBody({}, json::array({{{"id", 1}, {"record_type", "spot"}, {"record_id", 14}}})); }, 200, ok,
       [this] {
         EXPECT_EQ(codenameOf(14), std::nullopt);
         // The peer's deletion is recorded here as well, so that this store can pass it on and
         // hold the spot deleted in later merges.
         EXPECT_TRUE(tombstoneFor("spot", 14));
         EXPECT_FALSE(fs::exists(dataDir() / "media" / "14"));
         EXPECT_TRUE(fs::exists(dataDir() / "media"));
       }},
      {"record and tombstone together end deleted", [] {},
       [] {
         // The spot is unknown here, so without the tombstone it would be created; with both in
         // one payload the deletion has to win.
         return spotsBody({spotAt(15, "Kurz", kT)},
                          json::array({{{"id", 3}, {"record_type", "spot"}, {"record_id", 15}}}));
       },
       200, ok, [] { EXPECT_EQ(codenameOf(15), std::nullopt); }},
      {"tombstone of a missing record or unknown type is no error", [] {},
       [] {
         // Neither entry carries an id of its own, so this also shows that the field may be
         // absent.
         return spotsBody({}, json::array({{{"record_type", "spot"}, {"record_id", 99999}},
                                           {{"record_type", "media"}, {"record_id", 1}}}));
       },
       200, ok, [] {}},
      {"one failing record gives 207, the rest is stored", [] {},
       [] {
         // Spot 17 sits between failing ones to show that an error does not stop the loop. The
         // errors come back in payload order: 16, 18, -4.
         Spot bad = spotAt(16, "Burg", kT);
         bad.Category = "Castle";
         Spot noName = spotAt(18, "", kT);
         return spotsBody({bad, spotAt(17, "Gut", kT), noName, spotAt(-4, "Minus", kT)});
       },
       207,
       "{\"errors\":[\"spot 16: invalid category \\\"Castle\\\"\",\"spot 18: codename is missing\","
       "\"spot -4: invalid id\"],\"status\":\"partial\"}\n",
       [] {
         EXPECT_EQ(codenameOf(16), std::nullopt);
         EXPECT_EQ(codenameOf(17), "Gut");
         EXPECT_EQ(codenameOf(18), std::nullopt);
       }},
      {"tours: newer wins, tombstone deletes",
       [] {
         ASSERT_TRUE(tours::SyncUpsertTour(Tour{.ID = 20, .Title = "Alt", .UpdatedAt = *timestamp::parseStoreText(kT)}).has_value());
         ASSERT_TRUE(tours::SyncUpsertTour(Tour{.ID = 21, .Title = "Zwei", .UpdatedAt = *timestamp::parseStoreText(kT)}).has_value());
       },
       [] {
         // Written by hand because spotsBody() sends no tours. The spots key is missing
         // altogether, which must be accepted like null. Tour 20 is an hour newer than the local
         // one, 22 is unknown, and 21 is deleted.
         json j = {{"tours", json::array({{{"id", 20}, {"title", "Neu"}, {"updated_at", kLater}},
                                          {{"id", 22}, {"title", "Fremd"}, {"updated_at", kT}}})},
                   {"tombstones", json::array({{{"record_type", "tour"}, {"record_id", 21}}})}};
         return j.dump();
       },
       200, ok,
       [] {
         EXPECT_EQ((*tours::GetTourByID(20))->Title, "Neu");
         EXPECT_EQ((*tours::GetTourByID(22))->Title, "Fremd");
         EXPECT_FALSE(tours::GetTourByID(21)->has_value());
       }},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.local();
    Reply r = post(c.body());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, c.answer);
    c.check();
  }
  EXPECT_EQ(sync_->LastSync()["kind"], "post");
}

// The bad ids are a fraction, 2^64-1, which is past the signed 64-bit range, 1e30, and 2.0, which
// is refused although its value is whole. Each body must be turned down as a whole, with the same
// answer.
TEST_F(SyncServerTest, MalformedBodiesAre400AndChangeNothing) {
  putLocal(1, "Alt", kT);
  start();
  // 100000 brackets that are never closed: the parser has to give up with an error instead of
  // exhausting the stack.
  std::string deep(100000, '[');
  const std::vector<std::string> bodies = {
      "", "kein json", "[]", "null", "{\"spots\":{}}", "{\"spots\":[1]}",
      "{\"spots\":[{\"id\":1.5,\"codename\":\"X\"}]}",
      "{\"spots\":[{\"id\":18446744073709551615,\"codename\":\"X\"}]}",
      "{\"spots\":[{\"id\":1e30,\"codename\":\"X\"}]}",
      "{\"tombstones\":[{\"record_type\":\"spot\",\"record_id\":2.0}]}",
      "{\"spots\":[{\"id\":1,\"codename\":\"X\",\"updated_at\":\"gestern\"}]}",
      "{\"spots\":[{\"id\":1,\"codename\":\"X\",\"updated_at\":12}]}",
      "{\"spots\":" + deep,
  };
  for (const std::string& b : bodies) {
    // The cut keeps the deeply nested body from flooding the failure message.
    SCOPED_TRACE(b.substr(0, 80));
    Reply r = post(b);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Invalid request body\n");
  }
  // Two of the refused bodies name spot 1 with a bad time, so a partial merge could show up here
  // as "X".
  EXPECT_EQ(codenameOf(1), "Alt");
  // Timestamps in the other accepted forms are read as the same instant.
  json peer = spotAt(1, "Peer", kT);
  // Noon at +02:00 is 10:00 UTC, exactly kT, so the local spot stays. If the offset were ignored,
  // 12:00 would count as newer and "Peer" would win.
  peer["updated_at"] = "2026-03-01 12:00:00+02:00";
  Reply same = post(json{{"spots", json::array({peer})}}.dump());
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(codenameOf(1), "Alt");
}

TEST_F(SyncServerTest, BodyPastTheBoundIs413AndNothingMerged) {
  start();
  // A valid payload padded past 64 MiB with blanks.
  std::string body = spotsBody({spotAt(30, "Gross", kT)});
  // Trailing blanks are legal JSON whitespace, so size is the one reason to refuse. 65 MiB of them
  // already exceed the 64 MiB set in the fixture.
  body.append(size_t{65} * 1024 * 1024, ' ');
  Reply r = post(body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(codenameOf(30), std::nullopt);
  // The server goes on answering.
  EXPECT_EQ(get().status, 200);
}

TEST_F(SyncServerTest, PasswordIsCheckedBeforeAnythingElse) {
  // A password of nothing but blanks counts as empty, yet " pw" is accepted and keeps its blank.
  // Its header therefore has two blanks after "Bearer": the separator and the password's first
  // character.
  ASSERT_FALSE(sync_->Start("  ").has_value());
  EXPECT_EQ(sync_->Start("  ").error().message, "sync password must not be empty");
  ASSERT_TRUE(sync_->Start(" pw").has_value());
  EXPECT_EQ(sync_->Start(" pw").error().message, "sync server is already running");
  // Each entry misses in one way: no header, the blank lost, the scheme in lower case, one
  // character too many or too few, another scheme, other case, or no password at all.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "Bearer pw", "bearer  pw", "Bearer  pwx", "Bearer  p", "Basic  pw", "Bearer  PW", "Bearer"};
  // PUT would be 405 and the media file does not exist, yet both must give 401: a caller without
  // the password learns neither.
  for (const std::string method : {"GET", "POST", "PUT"}) {
    for (const auto& auth : refused) {
      for (const std::string path : {"/api/sync", "/api/media/x.jpg"}) {
        SCOPED_TRACE(method + " " + path + " " + auth.value_or("(none)"));
        Reply r = call(port_, method, path, auth, method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.wwwAuthenticate, "Bearer realm=\"Quorvel Sync\"");
        EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "Unauthorized (ungültiges Passwort)\n");
      }
    }
  }
  // The leading blank of the password belongs to it.
  EXPECT_EQ(call(port_, "GET", "/api/sync", "Bearer  pw").status, 200);
  for (const std::string method : {"PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Reply r = call(port_, method, "/api/sync", "Bearer  pw");
    EXPECT_EQ(r.status, 405);
    if (method != "HEAD") {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
    }
  }
  // Other paths are the library's own 404, without a password.
  EXPECT_EQ(call(port_, "GET", "/api/syncx", std::nullopt).status, 404);
  EXPECT_EQ(call(port_, "GET", "/", std::nullopt).status, 404);
}

TEST_F(SyncServerTest, MediaNeverSendsAByteFromOutsideTheFolder) {
  using quorvel::testing::writeFile;
  // The secrets lie next to the media folder. "media_other" begins with the same letters, so a
  // plain prefix comparison of paths would let it through, and the two links lead outside from
  // within.
  writeFile(dataDir() / "media" / "1" / "photo.jpg", "PHOTO");
  writeFile(dataDir() / "secret.txt", "SECRET");
  writeFile(dataDir() / "media_other" / "x.jpg", "SECRET");
  fs::create_symlink(dataDir() / "secret.txt", dataDir() / "media" / "link.jpg");
  fs::create_directory_symlink(dataDir(), dataDir() / "media" / "up");
  start();

  // A real file is fetched first; without it the refusals below could simply mean that no media is
  // served at all.
  Reply ok = get("/api/media/1/photo.jpg");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PHOTO");
  EXPECT_EQ(ok.contentType, "image/jpeg");

  // Climbs out with plain, encoded and doubly encoded dots, with slashes and backslashes, through
  // links, by absolute paths and past a null byte. The folder itself and a missing file are there
  // too.
  const std::vector<std::string> corpus = {
      "/api/media/../secret.txt",          "/api/media/%2e%2e/secret.txt",      "/api/media/1/..%2f..%2fsecret.txt",
      "/api/media/..%5csecret.txt",        "/api/media/1%5c..%5c..%5csecret.txt", "/api/media/..\\secret.txt",
      "/api/media/link.jpg",               "/api/media/up/secret.txt",
      "/api/media/%2fetc%2fpasswd",        "/api/media//etc/passwd",            "/api/media/1/photo.jpg%00.txt",
      "/api/media/../media_other/x.jpg",   "/api/media/%252e%252e/secret.txt",  "/api/media/",
      "/api/media/1",                      "/api/media/fehlt.jpg",              "/api/media/1/photo.jpg/..%2f..%2f..%2fsecret.txt",
  };
  for (const std::string& path : corpus) {
    SCOPED_TRACE(path);
    Reply r = get(path);
    // The exact status is left open because the HTTP library may turn some paths down before the
    // media handler sees them. "root:" would betray the system's password file.
    EXPECT_NE(r.status, 200);
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("SECRET")));
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("root:")));
    if (r.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST_F(SyncServerTest, TakenPortIsAnErrorNamingIt) {
  // Holds the port the service is about to use, as another program would. The socket is closed
  // before the checks so that the later start can succeed.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  auto r = sync_->Start(kPassword);
  ::close(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr(std::to_string(port_)));
  // The failed start must leave no trace, or start() below would be told that the server is
  // already running.
  EXPECT_FALSE(sync_->IsStarted());
  EXPECT_EQ(sync_->SyncURL(), "");
  // Once free, the same service starts.
  start();
  EXPECT_EQ(get().status, 200);
}

TEST_F(SyncServerTest, StartStopStartOnAnotherPortFromTheEnvironment) {
  // With no port callback in the options, the port comes from the environment variable. It has to
  // be read at each Start(), since the same service is later moved to the second port.
  server::SyncServerOptions o;
  o.dataDir = dataDir();
  server::SyncServerService svc(o);
  const int first = freePort();
  setenv("QUORVEL_SYNC_PORT", std::to_string(first).c_str(), 1);
  auto url = svc.Start(kPassword);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->ends_with(":" + std::to_string(first)));
  EXPECT_TRUE(svc.IsStarted());
  EXPECT_EQ(svc.SyncURL(), *url);
  EXPECT_EQ(call(first, "GET", "/api/sync", kBearer).status, 200);

  svc.Stop();
  EXPECT_FALSE(svc.IsStarted());
  EXPECT_EQ(svc.SyncURL(), "");
  // Checks the transport code and not a status, because after the stop there is no listener left
  // to answer.
  EXPECT_NE(call(first, "GET", "/api/sync", kBearer).code, CURLE_OK);
  svc.Stop();  // a second stop does nothing

  int second = freePort();
  // The first port is free again after the stop, so the kernel may hand it out once more; a second
  // request then asks for another.
  if (second == first) second = freePort();
  setenv("QUORVEL_SYNC_PORT", std::to_string(second).c_str(), 1);
  ASSERT_TRUE(svc.Start("anderes").has_value());
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow. The running server already has its port.
  unsetenv("QUORVEL_SYNC_PORT");
  EXPECT_EQ(call(second, "GET", "/api/sync", "Bearer anderes").status, 200);
  // The restart must replace the password too: the one from the first run no longer opens
  // anything.
  EXPECT_EQ(call(second, "GET", "/api/sync", kBearer).status, 401);
  svc.Stop();
}

TEST(SyncSpotList, WrittenExactlyAsTheJsonWriterWritesIt) {
  // Mixes quotes, markup, a backslash, control characters, two bytes that are invalid in UTF-8, an
  // umlaut and an emoji in a single text.
  Spot odd = quorvel::testing::sampleSpot("Zeche \"Alt\" <b>\\ \x01\n\xff\xfe ü 😀");
  odd.Latitude = 51.0;
  odd.Longitude = -0.000001234;
  // Length 11 takes in the null byte in the middle and also the literal's closing one, so the text
  // holds two of them.
  odd.NotesMarkdown = std::string("nul\0mitten", 11);
  odd.UpdatedAt = *timestamp::parseStoreText("2026-03-01T10:00:00.123456789+02:00");
  // This id is 2^53+1, which a double cannot hold; passing through one would turn it into
  // 9007199254740992.
  Spot plain = spotAt(9007199254740993, "", kT);
  plain.SubStatus.clear();
  for (const std::vector<Spot>& list : {std::vector<Spot>{}, {odd}, {odd, plain}}) {
    // The replace handler puts U+FFFD where the text is not valid UTF-8, where the default would
    // throw. The empty list is the exception to the comparison: it must be null.
    std::string want = list.empty() ? "null" : json(list).dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(sync::EncodeSpotList(list), want);
  }

  // Texts at the edges of UTF-8 and of escaping, numbers at the edges of their form: each
  // written alone in a spot's text and coordinate fields.
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), "\x1f\x7f\b\f\t\r\n\"\\/", "\xc2\x80\xdf\xbf", "\xe0\xa0\x80\xef\xbf\xbf",
      "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "a\xc0\xaf" "b", "\xe0\x80\xaf", "\xed\xa0\x80x", "\xed\x9f\xbf",
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xc3", "ende\xe2\x82", "\xe2\x82\xac\xe2\x82", "\x80\xbf",
      "\xf0\x9f\x98\x80 tail", "mixed \xc3\xbc\x01\xff\"", "\xfe\xff"};
  // Covers negative zero, the smallest and largest finite doubles and the switch to exponents. NaN
  // and the infinities have no JSON form, and the library writes them as null.
  const std::vector<double> numbers = {0.0,   -0.0, 1.0, -1.0, 0.1, 51.43, 1e-5, -1.234e-6, 1e21, 1e22, 123456789012345678.0,
                                       5e-324, 1.7976931348623157e308, std::nan(""), HUGE_VAL, -HUGE_VAL, 2.5e-7, 100.0};
  // Runs 19 times, once per text; the 18 numbers wrap, so the last round uses 0.0 again. The
  // offsets 3 and 5 put different values into the other fields: round 0 pairs latitude 0.0 with
  // longitude 51.43.
  for (size_t i = 0; i < std::max(texts.size(), numbers.size()); ++i) {
    Spot s = spotAt(static_cast<int64_t>(i + 1), texts[i % texts.size()], kT);
    s.RealName = s.NotesMarkdown = s.OwnerInfo = texts[(i + 3) % texts.size()];
    s.Latitude = numbers[i % numbers.size()];
    s.Longitude = numbers[(i + 5) % numbers.size()];
    SCOPED_TRACE(i);
    EXPECT_EQ(sync::EncodeSpotList({s}), json(std::vector<Spot>{s}).dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// The payload's spots are written straight from the rows; they must be the list the store
// hands out, written as above, also for a catalogue sealed under a key.
TEST_F(SyncServerTest, GetListsTheSpotsAsTheStoreReadsThem) {
  // Key and switch are set before the first write, so that the rows are stored sealed and the
  // direct path has to open them.
  crypto::setEncryptionKey(std::string(32, 'k'));
  crypto::setEncryptionEnabled(true);
  putLocal(3, "Zeche \"Eins\" \xc3\xbc\x01", kT);
  Spot bare = spotAt(4, "Alpha", kLater);
  bare.SubStatus.clear();  // read back as the default
  bare.RealName = "Geheim \xff";
  ASSERT_TRUE(spots::SyncUpsertSpot(bare).has_value());
  // Shares its codename with spot 4 but has an older time, so the order among equal names must
  // also agree with the store's.
  putLocal(5, "Alpha", kEarlier);
  start();
  Reply r = get();
  ASSERT_EQ(r.status, 200);
  auto all = spots::GetAllSpots();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(r.body, "{\"spots\":" + sync::EncodeSpotList(*all) + ",\"tours\":null,\"tombstones\":null}\n");
  EXPECT_EQ(sync_->LastSync()["sent"], 3);
}

TEST(SyncLocalIP, FirstUsableIPv4InSystemOrder) {
  struct Case {
    std::vector<std::string> ips;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "127.0.0.1"},
      {{"127.0.0.1", "192.168.56.1"}, "127.0.0.1"},
      {{"127.0.0.1", "169.254.3.4", "10.0.0.5", "192.168.1.20"}, "10.0.0.5"},
      {{"127.1.2.3", "192.168.1.20"}, "192.168.1.20"},
      {{"192.168.560.1", "192.168.5.6"}, "192.168.5.6"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::pickLocalIP(c.ips), c.want);
  // The real answer depends on the machine, so all that can be asked is that there is one.
  EXPECT_FALSE(server::GetLocalIP().empty());
}

}  // namespace
}  // namespace quorvel
