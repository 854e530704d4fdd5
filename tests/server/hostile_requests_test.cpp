// The UI server against hostile requests from a local process: bodies nested too deeply
// or too large on each route that reads one, uploads that break off or exceed the limit,
// file names that are not UTF-8, and connections that try to hold the server's threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "server/uploads.h"
#include "server_fixture.h"
#include "util/json_bounded.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string nested(size_t depth, char open, char close, const std::string& inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
  s += inner;
  s += std::string(depth, close);
  return s;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Whatever the server sends within `limit`, until it closes or goes quiet for that long.
std::string readSome(int fd, std::chrono::milliseconds limit) {
  std::string in;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.find("\r\n\r\n") != std::string::npos && in.find("Content-Length") != std::string::npos) break;
  }
  return in;
}

// True when the server closes the connection within `limit` (an answer before is fine).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
  const struct {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[[1]]", 1, false},
      {nested(256, '[', ']'), 256, true},
      {nested(257, '{', '}'), 256, false},
      {R"(["[[[[[[", "{{{{{"])", 1, true},
      {R"(["\"[[[[", 1])", 1, true},    // an escaped quote does not end the string
      {R"(["\\", [[1]]])", 2, false},   // an escaped backslash does
      {"]]]]{", 1, true},               // stray closers never go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(jsonutil::depthWithin(c.text, c.limit), c.within) << c.text;
  EXPECT_TRUE(jsonutil::parseBounded(nested(100000, '{', '}')).is_discarded());
  EXPECT_EQ(jsonutil::parseBounded(R"({"a":[1,2]})")["a"][1], 2);
}

class HostileRequests : public UiServerFixture {
 protected:
  void SetUp() override {
    server::UiServerOptions opt;
    opt.maxUploadBytes = 1 << 20;
    startServer(echo, opt);
  }
  EchoDispatcher echo;
};

// The echo dispatcher copies and dumps its arguments, as the facade does: without the depth
// bound the deep bodies end the process here.
TEST_F(HostileRequests, BodiesTooDeepOrTooLargeAreRefusedOnEveryJsonRoute) {
  const std::string deepObjects = nested(100000, '{', '}');
  const std::string deepArrays = nested(100000, '[', ']');
  const std::string big(9 << 20, 'x');
  const struct {
    const char* route;
    std::string body;
    int status;
  } cases[] = {
      {"/bridge/call", R"({"method":"GetSpotByID","args":[)" + deepObjects + "]}", 400},
      {"/bridge/call", R"({"method":"GetSpotByID","args":[)" + deepArrays + "]}", 400},
      {"/bridge/call", R"({"method":"CreateSpot","args":[{"name":)" + deepObjects + "}]}", 400},
      {"/bridge/call", R"({"method":"PluginRequest","args":["p","m",)" + deepObjects + "]}", 400},
      {"/bridge/call", R"({"method":"GetSpotByID","args":[)" + nested(200, '{', '}') + "]}", 200},
      {"/bridge/call", R"({"method":"GetSpotByID","args":[")" + std::string(100000, '[') + R"("]})", 200},
      {"/bridge/call", R"({"method":"GetSpotByID","args":[")" + big + R"("]})", 413},
      {"/bridge/call", big, 413},
      {"/bridge/dialog", R"({"id":)" + deepObjects + R"(,"paths":[]})", 400},
      {"/bridge/dialog", R"({"id":"1","paths":[")" + std::string(2 << 20, 'p') + R"("]})", 413},
  };
  for (const auto& c : cases) {
    // Sent by hand: the answer to an oversized body comes before the body is read, and
    // a library client that is still sending would report the closed connection instead.
    int fd = connectTo(ui->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST " + std::string(c.route) + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Quorvel-Token: " + kToken +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) +
                    "\r\n\r\n" + c.body.substr(0, c.status == 413 ? 65536 : std::string::npos));
    std::string answer = readSome(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.route << " " << c.body.substr(0, 60);
  }
  auto after = client()->Post("/bridge/call", R"({"method":"GetAppVersion","args":[]})", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HostileRequests, ChunkedCallBodyOverTheLimitIsRefused) {
  int fd = connectTo(ui->port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /bridge/call HTTP/1.1\r\nHost: " + host() + "\r\nX-Quorvel-Token: " + kToken +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(1 << 20, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 9; ++i) sendAll(fd, size + chunk + "\r\n");
  std::string answer = readSome(fd, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  EXPECT_EQ(echo.calls, 0);
}

TEST_F(HostileRequests, DeclaredUploadOverTheLimitIsRefusedBeforeTheBodyIsSent) {
  int fd = connectTo(ui->port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /bridge/upload HTTP/1.1\r\nHost: " + host() + "\r\nX-Quorvel-Token: " + kToken +
                  "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 734003200\r\n\r\n");
  auto t0 = Clock::now();
  std::string answer = readSome(fd, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

std::string multipartHead(const std::string& filename) {
  return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

size_t filesUnder(const std::filesystem::path& p) {
  size_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(p)) n += e.is_regular_file();
  return n;
}

TEST_F(HostileRequests, ChunkedUploadsOverTheLimitOrBrokenOffLeaveNothing) {
  for (bool abort : {false, true}) {
    int fd = connectTo(ui->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /bridge/upload HTTP/1.1\r\nHost: " + host() + "\r\nX-Quorvel-Token: " + kToken +
                    "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string part = multipartHead("gross.jpg") + std::string(256 << 10, 'j');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    sendAll(fd, size + part + "\r\n");
    std::string answer;
    if (abort) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::shutdown(fd, SHUT_RDWR);
    } else {
      std::string more(256 << 10, 'j');
      std::snprintf(size, sizeof size, "%zx\r\n", more.size());
      for (int i = 0; i < 5; ++i) sendAll(fd, size + more + "\r\n");  // 1.5 MiB in all
      answer = readSome(fd, std::chrono::seconds(5));
      EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
    }
    ::close(fd);
    // The server notices the broken-off upload on its next read.
    for (int i = 0; i < 100 && filesUnder(dir.path() / "uploads") > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(filesUnder(dir.path() / "uploads"), 0u) << (abort ? "aborted" : "too large");
  }
}

TEST_F(HostileRequests, UploadNamesComeBackAsThePathsOnDisk) {
  const std::string names[] = {"bild\xff\xfe.jpg", std::string(199, 'a') + "\xc3\xa4" + ".jpg",
                               "\xe2\x82.png", "ok-\xc3\xa4\xc3\xb6.webp"};
  for (const auto& name : names) {
    httplib::MultipartFormDataItems items{{"file", "bytes", name, "image/jpeg"}};
    auto r = client()->Post("/bridge/upload", items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto path = json::parse(r->body)["paths"][0].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_LE(std::filesystem::path(path).filename().string().size(), 200u);
    EXPECT_EQ(readFile(path), "bytes");
  }
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff" "b.jpg", "a_b.jpg"},
      {"\xed\xa0\x80.png", "___.png"},  // a surrogate is not UTF-8
      {std::string(198, 'a') + "\xe2\x82\xac.jpg", std::string(193, 'a') + "\xe2\x82\xac.jpg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(server::sanitizeUploadName(in), out);
}

// The functional side of the stall figures (measured in bench/server_load_bench.cpp):
// connections held open without a token, and many event streams, leave the bridge answering.
TEST_F(HostileRequests, HeldConnectionsAndStreamsDoNotStallTheBridge) {
  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    int fd = connectTo(ui->port());
    ASSERT_GE(fd, 0);
    if (i % 2) sendAll(fd, "GET / HTTP/1.1\r\n");
    fds.push_back(fd);
  }
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(ui->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /bridge/events HTTP/1.1\r\nHost: " + host() + "\r\nX-Quorvel-Token: " + kToken + "\r\n\r\n");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(hub.listenerCount(), 8u);
  auto c = client();
  c->set_read_timeout(3, 0);
  auto r = c->Post("/bridge/call", R"({"method":"GetAppVersion","args":[]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Idle and half-sent connections without a token are closed after a short deadline.
  for (int fd : {fds[0], fds[1]}) EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(4)));
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace quorvel::testing
