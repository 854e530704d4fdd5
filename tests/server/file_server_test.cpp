// The media and map routes through the running UI server, against local fake tile and
// WMS servers: containment in every spelling, the tile cache, the proxy's allow-list,
// headers, size classes and fallback tiles.
#include "server/file_server.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "server_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSecret = "TOP-SECRET-OUTSIDE";

class FileRoutesTest : public UiServerFixture {
 protected:
  void SetUp() override {
    tiles.svr.Get("/base/12/2133/1367.png", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("live-tile:" + req.get_header_value("User-Agent"), "image/png");
    });
    tiles.svr.Get("/base/1/1/1.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    tiles.start();
    wms.svr.Get("/wms", [](const httplib::Request& req, httplib::Response& res) {
      std::string kind = req.get_param_value("kind");
      if (kind == "small") return res.set_content(std::string(3999, 'p'), "image/png");
      if (kind == "big") return res.set_content(std::string(4000, 'p'), "image/png");
      if (kind == "huge") return res.set_content(std::string(8 * 1024 * 1024 + 100, 'h'), "image/png");
      if (kind == "xml") {
        return res.set_content("  <ServiceExceptionReport>LayerNotDefined</ServiceExceptionReport>\n",
                               "application/vnd.ogc.se_xml");
      }
      if (kind == "html") return res.set_content("<html>down</html>", "text/html");
      if (kind == "500") {
        res.status = 500;
        return res.set_content("err", "text/plain");
      }
      if (kind == "redirect") return res.set_redirect("file:///etc/passwd");
      // GetFeatureInfo
      res.set_content("<gml/>", "application/vnd.ogc.gml");
    });
    wms.start();
    setenv("QUORVEL_TILE_BASE_URL", (tiles.base() + "/base").c_str(), 1);
    setenv("QUORVEL_NRW_WMS_BASE", wms.base().c_str(), 1);
    setenv("QUORVEL_OSM_TILE_BASE", "http://tile.osm.test", 1);
    setenv("QUORVEL_CARTO_BASE", "https://basemaps.carto.test", 1);
    setenv("QUORVEL_USER_AGENT", "QuorvelTest/1", 1);

    writeFile(dir.path().parent_path() / (dir.path().filename().string() + "-outside") / "secret.txt", kSecret);
    outside = dir.path().parent_path() / (dir.path().filename().string() + "-outside");
    writeFile(dir.path() / "secret.txt", kSecret);
    writeFile(dir.path() / "media" / "7" / "photo.jpg", "JPEGDATA-0123456789");
    fs::create_directory_symlink(outside, dir.path() / "media" / "link");
    fs::create_symlink(outside / "secret.txt", dir.path() / "media" / "7" / "alias.jpg");
    writeFile(dir.path() / "tiles" / "12" / "2133" / "1366.png", "cached-tile");
    startServer(echo);
  }
  void TearDown() override {
    UiServerFixture::TearDown();
    for (const char* v : {"QUORVEL_TILE_BASE_URL", "QUORVEL_NRW_WMS_BASE", "QUORVEL_OSM_TILE_BASE",
                          "QUORVEL_CARTO_BASE", "QUORVEL_USER_AGENT"})
      unsetenv(v);
    fs::remove_all(outside);
  }
  httplib::Result get(const std::string& path) { return client()->Get(path.c_str()); }
  std::string proxy(const std::string& target) { return "/hist-proxy/?url=" + httplib::detail::encode_query_param(target); }

  EchoDispatcher echo;
  FakeUpstream tiles, wms;
  fs::path outside;
};

// Sends one raw request line (the client libraries would clean the path up).
std::string rawGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Quorvel-Token: " + kToken + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(FileRoutesTest, NoByteFromOutsideTheFolders) {
  const char* attempts[] = {
      "/media/../secret.txt",
      "/media/7/../../secret.txt",
      "/media/%2e%2e/secret.txt",
      "/media/%2E%2E/%2e%2e/secret.txt",
      "/media/7/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/media/%252e%252e/secret.txt",
      "/media/..%5csecret.txt",
      "/media/..\\secret.txt",
      "/media/7\\..\\..\\secret.txt",
      "/media//etc/passwd",
      "/media/%2fetc%2fpasswd",
      "/media/link/secret.txt",
      "/media/7/alias.jpg",
      "/media/7/photo.jpg%00.txt",
      "/media/",
      "/media/7",
      "/tiles/../secret.txt",
      "/tiles/%2e%2e/secret.txt",
      "/tiles/..%2f..%2fsecret.txt",
      "/tiles//etc/passwd",
  };
  int before = tiles.hits;
  for (const char* a : attempts) {
    std::string answer = rawGet(ui->port(), a);
    EXPECT_EQ(answer.find(kSecret), std::string::npos) << a;
    EXPECT_EQ(answer.find("root:"), std::string::npos) << a;
    EXPECT_NE(answer.find(" 404 "), std::string::npos) << a << "\n" << answer.substr(0, 200);
  }
  EXPECT_EQ(tiles.hits, before);  // refused paths never reach the tile server
}

TEST_F(FileRoutesTest, MediaFileWithTypeRangesAndConditions) {
  auto r = get("/media/7/photo.jpg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "JPEGDATA-0123456789");
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");

  auto part = client()->Get("/media/7/photo.jpg", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "DATA");

  auto tail = client()->Get("/media/7/photo.jpg", {{"Range", "bytes=-4"}});
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "6789");
  EXPECT_EQ(tail->get_header_value("Content-Range"), "bytes 15-18/19");
  EXPECT_EQ(client()->Get("/media/7/photo.jpg", {{"Range", "bytes=19-"}})->status, 416);

  auto again = client()->Get("/media/7/photo.jpg", {{"If-Modified-Since", r->get_header_value("Last-Modified")}});
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(get("/media/7/missing.jpg")->status, 404);
  EXPECT_EQ(get("/media/7/photo.jpg/../photo.jpg")->status, 404);  // through a file: no such folder
}

TEST_F(FileRoutesTest, CachedTileNeedsNoNetwork) {
  auto r = get("/tiles/12/2133/1366.png");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "cached-tile");
  EXPECT_EQ(tiles.hits, 0);
}

TEST_F(FileRoutesTest, LiveTileIsFetchedAndCached) {
  auto r = get("/tiles/12/2133/1367.png");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->body, "live-tile:QuorvelTest/1");
  EXPECT_EQ(readFile(dir.path() / "tiles" / "12" / "2133" / "1367.png"), "live-tile:QuorvelTest/1");
  EXPECT_EQ(get("/tiles/12/2133/1367.png")->body, "live-tile:QuorvelTest/1");
  EXPECT_EQ(tiles.hits, 1);
}

void expectFallback(const httplib::Result& r, const std::string& reason) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, server::fallbackTile());
  EXPECT_EQ(r->get_header_value("X-Tile-Error"), reason);
  EXPECT_EQ(r->has_header("X-Tile-Error"), !reason.empty());
}

TEST_F(FileRoutesTest, FailedLiveTileGivesTheBlankTileUncached) {
  expectFallback(get("/tiles/1/1/1.png"), "");
  EXPECT_FALSE(fs::exists(dir.path() / "tiles" / "1" / "1" / "1.png"));
  setenv("QUORVEL_TILE_BASE_URL", "http://127.0.0.1:1", 1);  // nothing listens there
  expectFallback(get("/tiles/2/2/2.png"), "");
}

TEST(FallbackTile, IsOneTransparentRgbaPixel) {
  std::string_view png = server::fallbackTile();
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1u);
  EXPECT_EQ(be32(20), 1u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
}

TEST_F(FileRoutesTest, ProxyAdmitsOnlyTheMapHosts) {
  EXPECT_EQ(get("/hist-proxy/")->status, 400);
  EXPECT_EQ(get("/hist-proxy/?url=")->body, "missing url param\n");
  const char* refused[] = {
      "http://evil.test/wms?host=127.0.0.1",
      "http://evil.test/127.0.0.1/wms",
      "http://127.0.0.1@evil.test/wms",
      "http://127.0.0.1:1@evil.test/",
      "http://tile.osm.test.evil.test/1/1/1.png",
      "http://eviltile.osm.test/1/1/1.png",
      "http://basemaps.carto.test.evil.test/x.png",
      "https://xbasemaps.carto.test/x.png",
      "//tile.osm.test/1/1/1.png",
      "not a url",
      "file:///etc/passwd",
  };
  for (const char* t : refused) {
    auto r = get(proxy(t));
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->status, 403) << t;
    EXPECT_EQ(r->body, "host not allowed\n") << t;
  }
  EXPECT_EQ(wms.hits, 0);
  EXPECT_TRUE(server::FileServerHandler::proxyHostAllowed("a.basemaps.carto.test"));
  EXPECT_TRUE(server::FileServerHandler::proxyHostAllowed("TILE.OSM.TEST"));
  EXPECT_FALSE(server::FileServerHandler::proxyHostAllowed("carto.test"));
  EXPECT_FALSE(server::FileServerHandler::proxyHostAllowed(""));
}

TEST_F(FileRoutesTest, ProxyHeadersBySizeAndKind) {
  auto small = get(proxy(wms.base() + "/wms?REQUEST=GetMap&kind=small"));
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body.size(), 3999u);
  EXPECT_EQ(small->get_header_value("X-Tile-Empty"), "1");
  EXPECT_EQ(small->get_header_value("Cache-Control"), "public, max-age=60");

  auto big = get(proxy(wms.base() + "/wms?REQUEST=GetMap&kind=big"));
  EXPECT_EQ(big->body.size(), 4000u);
  EXPECT_FALSE(big->has_header("X-Tile-Empty"));
  EXPECT_EQ(big->get_header_value("Cache-Control"), "public, max-age=86400");

  auto info = get(proxy(wms.base() + "/wms?service=WMS&request=GetFeatureInfo&kind=gml"));
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body, "<gml/>");
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/vnd.ogc.gml");
  EXPECT_EQ(info->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(info->has_header("X-Tile-Empty"));

  auto huge = get(proxy(wms.base() + "/wms?kind=huge"));
  EXPECT_EQ(huge->status, 200);
  EXPECT_EQ(huge->body.size(), 8u * 1024 * 1024);
}

TEST_F(FileRoutesTest, ProxyFailuresGiveReasons) {
  LogCapture logs;
  expectFallback(get(proxy(wms.base() + "/wms?REQUEST=GetMap&kind=xml")),
                 "Kartendienst meldet einen Fehler (falscher Layer?)");
  EXPECT_TRUE(logs.contains("LayerNotDefined"));
  expectFallback(get(proxy(wms.base() + "/wms?kind=html")), "Kartendienst meldet einen Fehler (falscher Layer?)");
  expectFallback(get(proxy(wms.base() + "/wms?kind=500")), "Kartendienst antwortete mit HTTP 500");
  expectFallback(get(proxy(wms.base() + "/wms?kind=redirect")), "Kartendienst nicht erreichbar");
  expectFallback(get(proxy("http://127.0.0.1:1/wms")), "Kartendienst nicht erreichbar");
  expectFallback(get(proxy("ftp://127.0.0.1/wms")), "Ungültige Anfrage-URL");
}

TEST_F(FileRoutesTest, ProxyWithoutContentTypeSendsPng) {
  // A bare upstream that sends no Content-Type at all.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  std::thread bare([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    (void)::read(fd, buf, sizeof buf);
    std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbytes";
    (void)::write(fd, res.data(), res.size());
    ::close(fd);
  });
  auto r = get(proxy("http://127.0.0.1:" + std::to_string(port) + "/wms"));
  bare.join();
  ::close(lfd);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "bytes");
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
}

}  // namespace
}  // namespace quorvel::testing
