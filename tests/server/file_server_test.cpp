// The media and map routes through the running UI server, against local fake tile and
// WMS servers: containment in every spelling, the tile cache and tile names, the proxy's
// allow-list on every hop, headers, media types, size classes and fallback tiles.
#include "server/file_server.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "server_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the file routes against two local upstreams whose answers are chosen by the request path or
// query. The fixture starts the upstreams, passes their addresses through environment variables,
// lays out files inside and outside the data folder, and then starts the server. Tests judge a
// request by its answer and often by its side effects too: the upstreams' hit counters and the
// files left in the tile cache. Some tests change a variable while the server runs, so they depend
// on the addresses being read when a request is handled.
const std::string kSecret = "TOP-SECRET-OUTSIDE";
const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);
const std::string kScriptPage = "<html><script>fetch('/bridge')</script></html>";

// What the tile server answers for /4/{x}/0.png, and whether that tile may be cached.
struct TileAnswer {
  const char* contentType;
  std::string body;
  // Follows the first bytes of body and not contentType: a PNG sent as text/html counts as a
  // picture, a script sent as image/png does not.
  bool picture;
};
// The row index is the x in /4/{x}/0.png, so row 4 is fetched as /4/4/0.png. The WebP row needs
// its explicit length of 16, because a plain C string would end at the first zero byte, after five
// characters.
const TileAnswer kTileAnswers[] = {
    {"text/html", kScriptPage, false},
    {"image/png", kScriptPage, false},
    {"image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", false},
    {"image/png", "", false},
    {"text/html", kPngMagic + "rest-of-png", true},
    {"image/jpeg", std::string("\xff\xd8\xff\xe0jpeg", 8), true},
    {"image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
};

class FileRoutesTest : public UiServerFixture {
 protected:
  void SetUp() override {
    tiles.svr.Get("/base/12/2133/1367.png", [](const httplib::Request& req, httplib::Response& res) {
      // The body repeats the User-Agent it was asked with, so a test can see that the configured
      // one reached the upstream.
      res.set_content(kPngMagic + "live-tile:" + req.get_header_value("User-Agent"), "image/png");
    });
    tiles.svr.Get("/base/1/1/1.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    tiles.svr.Get(R"(/base/4/(\d+)/0\.png)", [](const httplib::Request& req, httplib::Response& res) {
      // Not bounds-checked: tests may ask zoom 4 only for x from 0 to 6, the rows of the table.
      const TileAnswer& a = kTileAnswers[std::stoul(req.matches[1].str())];
      res.set_content(a.body, a.contentType);
    });
    tiles.start();
    // The kind parameter picks the answer. A missing or unknown kind, such as "gml", falls through
    // to the feature information at the end.
    auto wmsHandler = [](const httplib::Request& req, httplib::Response& res) {
      std::string kind = req.get_param_value("kind");
      // 3999 and 4000 bytes lie on the two sides of the size limit below which the proxy marks a
      // picture with X-Tile-Empty.
      if (kind == "small") return res.set_content(std::string(3999, 'p'), "image/png");
      if (kind == "big") return res.set_content(std::string(4000, 'p'), "image/png");
      // 100 bytes more than 8 MiB, to show where the proxy cuts an answer off.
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
      if (kind == "jump") return res.set_redirect(req.get_param_value("to"));
      // The body is a script page whatever type is asked for, so the type the proxy sends on
      // decides how a browser would treat it.
      if (kind == "typed") return res.set_content(kScriptPage, req.get_param_value("ct"));
      // GetFeatureInfo
      res.set_content("<gml/>", "application/vnd.ogc.gml");
    };
    wms.svr.Get("/wms", wmsHandler);
    // The same handler under a path that contains the feature request as text, to prove that the
    // path does not count as a query parameter.
    wms.svr.Get("/REQUEST=GETFEATUREINFO/wms", wmsHandler);
    wms.start();
    setenv("QUORVEL_TILE_BASE_URL", (tiles.base() + "/base").c_str(), 1);
    setenv("QUORVEL_NRW_WMS_BASE", wms.base().c_str(), 1);
    // Names under .test are reserved for testing. They serve the allow-list checks, which compare
    // addresses and need no connection.
    setenv("QUORVEL_OSM_TILE_BASE", "http://tile.osm.test", 1);
    setenv("QUORVEL_CARTO_BASE", "https://basemaps.carto.test", 1);
    setenv("QUORVEL_USER_AGENT", "QuorvelTest/1", 1);

    // A sibling of the data folder: for /tmp/abc the secret lies in /tmp/abc-outside, so it can be
    // reached only by leaving the data folder.
    writeFile(dir.path().parent_path() / (dir.path().filename().string() + "-outside") / "secret.txt", kSecret);
    outside = dir.path().parent_path() / (dir.path().filename().string() + "-outside");
    // A second copy inside the data folder but above media and tiles, where a single ".." from
    // either route would find it.
    writeFile(dir.path() / "secret.txt", kSecret);
    writeFile(dir.path() / "media" / "7" / "photo.jpg", "JPEGDATA-0123456789");
    // This link and the next one have harmless names inside media but lead outside, so a check of
    // the path text alone would let them through.
    fs::create_directory_symlink(outside, dir.path() / "media" / "link");
    fs::create_symlink(outside / "secret.txt", dir.path() / "media" / "7" / "alias.jpg");
    writeFile(dir.path() / "tiles" / "12" / "2133" / "1366.png", "cached-tile");
    startServer(echo);
  }
  void TearDown() override {
    UiServerFixture::TearDown();
    // The environment belongs to the whole process, so these values would leak into later tests.
    // The list also covers the variables that single tests overwrite.
    for (const char* v : {"QUORVEL_TILE_BASE_URL", "QUORVEL_NRW_WMS_BASE", "QUORVEL_OSM_TILE_BASE",
                          "QUORVEL_CARTO_BASE", "QUORVEL_USER_AGENT"})
      unsetenv(v);
    fs::remove_all(outside);
  }
  httplib::Result get(const std::string& path) { return client()->Get(path.c_str()); }
  std::string wmsAt(int port) const { return "http://127.0.0.1:" + std::to_string(port); }
  // The target is encoded as a whole. Otherwise an "&kind=big" in it would become a parameter of
  // the proxy request itself, and a "#" would cut the rest off.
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
  // A failed connect gives an empty string, which fails the callers' search for " 404 ".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // "Connection: close" makes the server hang up after its answer, and that ends the read loop
  // below.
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
  // The spellings cover plain, encoded and doubly encoded dots (%252e decodes once to %2e),
  // backslashes, absolute paths, both links, a zero byte in the name, and folders, which are
  // refused like missing files.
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
    // /etc/passwd normally begins with "root:", so this text would show that an absolute path got
    // through.
    EXPECT_EQ(answer.find("root:"), std::string::npos) << a;
    // With its spaces this matches the status line and not the body, where "404 page not found"
    // follows a line break.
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

  // The file has 19 bytes, at positions 0 to 18. Bytes 4-7 are "DATA", the last four are 15-18,
  // and a range from 19 starts one past the end, which gives 416.
  auto part = client()->Get("/media/7/photo.jpg", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "DATA");

  auto tail = client()->Get("/media/7/photo.jpg", {{"Range", "bytes=-4"}});
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "6789");
  EXPECT_EQ(tail->get_header_value("Content-Range"), "bytes 15-18/19");
  EXPECT_EQ(client()->Get("/media/7/photo.jpg", {{"Range", "bytes=19-"}})->status, 416);

  // Sending the file's own Last-Modified back means nothing has changed since, so the server
  // answers 304.
  auto again = client()->Get("/media/7/photo.jpg", {{"If-Modified-Since", r->get_header_value("Last-Modified")}});
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(get("/media/7/missing.jpg")->status, 404);
  EXPECT_EQ(get("/media/7/photo.jpg/../photo.jpg")->status, 404);  // through a file: no such folder
}

TEST_F(FileRoutesTest, CachedTileNeedsNoNetwork) {
  auto r = get("/tiles/12/2133/1366.png");
  EXPECT_EQ(r->status, 200);
  // This text has no picture signature and no upstream route returns it, so it can have come only
  // from the file written in SetUp.
  EXPECT_EQ(r->body, "cached-tile");
  EXPECT_EQ(tiles.hits, 0);
}

TEST_F(FileRoutesTest, LiveTileIsFetchedAndCached) {
  const std::string live = kPngMagic + "live-tile:QuorvelTest/1";
  auto r = get("/tiles/12/2133/1367.png");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->body, live);
  // The fetched bytes are stored unchanged. The second request below is answered from this file,
  // which is why the hit counter stays at 1.
  EXPECT_EQ(readFile(dir.path() / "tiles" / "12" / "2133" / "1367.png"), live);
  EXPECT_EQ(get("/tiles/12/2133/1367.png")->body, live);
  EXPECT_EQ(tiles.hits, 1);
}

TEST_F(FileRoutesTest, LiveTilesComeFromTheGivenAddress) {
  setenv("QUORVEL_TILE_BASE_URL", "http://127.0.0.1:1", 1);  // unused: the option decides
  server::FileServerOptions opts;
  // Captures the fixture by reference and is given instead of the environment variable, which now
  // points at a port where a fetch would fail.
  opts.tileBase = [&] { return tiles.base() + "/base"; };
  server::FileServerHandler handler(dir.path(), std::make_shared<http::Client>(), opts);
  // The handler is called directly, without the HTTP server. Only the start of the body is
  // compared, as the rest depends on the client's User-Agent.
  server::FileResponse r = handler.serve(server::FileRequest{"/tiles/12/2133/1367.png", std::nullopt, nullptr});
  EXPECT_TRUE(r.body.starts_with(kPngMagic + "live-tile:")) << r.body;
  EXPECT_EQ(tiles.hits, 1);
}

// Tiles and proxied answers can never become a document of the app's origin.
void expectInert(const httplib::Result& r, const std::string& what) {
  // ASSERT in a helper leaves only the helper, so callers assert r themselves before they go on to
  // use it.
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << what;
  // The sandbox policy gives an opened document an origin of its own and forbids scripts, even if
  // the body is HTML.
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "sandbox") << what;
}

TEST_F(FileRoutesTest, TileRouteTakesOnlyTileNames) {
  // Left in the cache by an older version: never served again.
  writeFile(dir.path() / "tiles" / "0" / "0" / "evil.html", kScriptPage);
  // A name must be three plain decimal numbers plus ".png", without sign, leading zero, space or
  // suffix. The numbers are checked as well: zoom 1 has 2 columns and 2 rows, numbered 0 and 1, so
  // 1/1/2.png does not exist, and zoom 31 is refused too.
  const char* refused[] = {
      "0/0/evil.html",     "poc.html",           "a/b/c.png",          "1/2/3.png.html",
      "-1/0/0.png",        "1/-1/0.png",         "1/0/-1.png",         "1/1/2.png",
      "31/0/0.png",        "012/2133/1367.png",  "12/2133/1367.PNG",   "12/2133/1367.jpg",
      "12/2133/1367",      "12/2133/1367.png/x", "12/2133/1367.png%00", "12/2133/1367.png;.html",
      "12/2133/+1367.png", "12/%202133/1367.png", "1e1/0/0.png",       "0x1/0/0.png",
      "12/2133",           "12/2133/1367.png.",  "9999999999/0/0.png", "12//1367.png",
  };
  for (const char* name : refused) {
    std::string answer = rawGet(ui->port(), std::string("/tiles/") + name);
    EXPECT_NE(answer.find(" 404 "), std::string::npos) << name << "\n" << answer.substr(0, 200);
    EXPECT_NE(answer.find("404 page not found"), std::string::npos) << name;
    EXPECT_EQ(answer.find("<script>"), std::string::npos) << name;
  }
  EXPECT_EQ(tiles.hits, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "tiles" / "1" / "2" / "3.png.html"));

  struct Valid {
    const char* name;
    // True where the upstream has no picture: 0/0/0 has no route there and 1/1/1 answers 404. Both
    // still reach the browser as status 200.
    bool blank;
  } valid[] = {{"12/2133/1367.png", false}, {"0/0/0.png", true}, {"1/1/1.png", true}};
  for (const auto& v : valid) {
    auto r = get(std::string("/tiles/") + v.name);
    ASSERT_TRUE(r) << v.name;
    EXPECT_EQ(r->status, 200) << v.name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png") << v.name;
    EXPECT_EQ(r->body == server::fallbackTile(), v.blank) << v.name;
    expectInert(r, v.name);
  }
  // One fetch for each valid name; the failed ones count as well.
  EXPECT_EQ(tiles.hits, 3);
}

TEST_F(FileRoutesTest, OnlyPicturesAreCachedAndTilesGoOutAsPictures) {
  for (size_t x = 0; x < std::size(kTileAnswers); ++x) {
    const TileAnswer& a = kTileAnswers[x];
    std::string path = "/tiles/4/" + std::to_string(x) + "/0.png";
    fs::path file = dir.path() / "tiles" / "4" / std::to_string(x) / "0.png";
    // Row 4, a picture, is fetched in round 0 and read from the cache in round 1. Row 0 is no
    // picture, so both rounds go to the upstream.
    for (int round = 0; round < 2; ++round) {
      int before = tiles.hits;
      auto r = get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 200) << path;
      // The JPEG and WebP rows are sent as image/png too: the route uses one fixed type and does
      // not pass on what the upstream declared.
      EXPECT_EQ(r->get_header_value("Content-Type"), "image/png") << path;
      expectInert(r, path);
      EXPECT_EQ(r->body, a.picture ? a.body : std::string(server::fallbackTile())) << path;
      // A picture comes from the cache the second time; anything else is fetched again.
      EXPECT_EQ(tiles.hits - before, a.picture && round == 1 ? 0 : 1) << path << " round " << round;
    }
    EXPECT_EQ(fs::exists(file), a.picture) << path;
    if (a.picture) {
      EXPECT_EQ(readFile(file), a.body) << path;
    }
  }
}

// Picture bytes are checked when a tile is fetched, not when it is read from the cache. A file
// already there is served as it is, so the fixed type and the headers have to keep it from running
// as a page.
TEST_F(FileRoutesTest, CachedFileThatIsNoPictureStillGoesOutAsOne) {
  writeFile(dir.path() / "tiles" / "5" / "1" / "1.png", kScriptPage);
  auto r = get("/tiles/5/1/1.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  expectInert(r, "cached");
  EXPECT_EQ(tiles.hits, 0);
}

void expectFallback(const httplib::Result& r, const std::string& reason) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  // Without no-store a browser could keep the blank tile and go on showing it after the map
  // service has recovered.
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, server::fallbackTile());
  EXPECT_EQ(r->get_header_value("X-Tile-Error"), reason);
  // A missing header also reads as an empty string, so the line above cannot tell the two apart.
  // An empty reason means the header must be absent.
  EXPECT_EQ(r->has_header("X-Tile-Error"), !reason.empty());
}

TEST_F(FileRoutesTest, FailedLiveTileGivesTheBlankTileUncached) {
  expectFallback(get("/tiles/1/1/1.png"), "");
  // A stored blank would be served from the cache from then on and hide the real tile.
  EXPECT_FALSE(fs::exists(dir.path() / "tiles" / "1" / "1" / "1.png"));
  setenv("QUORVEL_TILE_BASE_URL", "http://127.0.0.1:1", 1);  // nothing listens there
  expectFallback(get("/tiles/2/2/2.png"), "");
}

TEST(FallbackTile, IsOneTransparentRgbaPixel) {
  std::string_view png = server::fallbackTile();
  // 33 bytes are the signature (8) and the whole IHDR chunk: length (4), type (4), data (13) and
  // checksum (4). Width is at 16, height at 20, bit depth at 24 and colour type at 25.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](size_t at) {
    // Bytes go through uint8_t first, since char may be signed and a byte such as 0x89 would
    // otherwise fill the upper bits with ones.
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
  // The neighbouring port, stepping down at 65535 so that the number stays valid.
  const std::string otherPort = wmsAt(wms.port == 65535 ? 65534 : wms.port + 1) + "/wms?kind=big";
  const std::string otherAddress = "http://127.0.0.2:" + std::to_string(wms.port) + "/wms?kind=big";
  // Reaches the same machine, but the allow-list compares the host as written and not the address
  // it resolves to.
  const std::string byName = "http://localhost:" + std::to_string(wms.port) + "/wms?kind=big";
  const std::string defaultPort = "http://127.0.0.1/wms?kind=big";
  // Sub-hosts are admitted for bases given by name, not for a base that is an IP address.
  const std::string subOfAddress = "http://a.127.0.0.1:" + std::to_string(wms.port) + "/wms";
  const std::string refused[] = {
      otherPort,
      otherAddress,
      byName,
      defaultPort,
      subOfAddress,
      "http://basemaps.carto.test/x.png",  // base is https: port 443, not 80
      "https://basemaps.carto.test:8443/x.png",
      "http://tile.osm.test:8080/1/1/1.png",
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
  for (const std::string& t : refused) {
    auto r = get(proxy(t));
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->status, 403) << t;
    EXPECT_EQ(r->body, "host not allowed\n") << t;
    expectInert(r, t);
  }
  EXPECT_EQ(wms.hits, 0);
  using server::FileServerHandler;
  // The admitted forms are asked of the check itself, since these hosts cannot be fetched.
  // Sub-hosts, an explicit default port and capital letters pass; the parent domain carto.test
  // does not.
  EXPECT_TRUE(FileServerHandler::proxyTargetAllowed("https://a.basemaps.carto.test/x.png"));
  EXPECT_TRUE(FileServerHandler::proxyTargetAllowed("https://b.basemaps.carto.test:443/x.png"));
  EXPECT_TRUE(FileServerHandler::proxyTargetAllowed("http://TILE.OSM.TEST/1/1/1.png"));
  EXPECT_TRUE(FileServerHandler::proxyTargetAllowed(wms.base() + "/wms"));
  EXPECT_FALSE(FileServerHandler::proxyTargetAllowed("https://carto.test/x.png"));
  EXPECT_FALSE(FileServerHandler::proxyTargetAllowed(""));
}

// A fake on 127.0.0.2 (all of 127/8 is loopback), on the wanted port when it is free there.
struct SecondAddress {
  httplib::Server svr;
  std::thread thread;
  std::atomic<int> hits{0};

  int start(int wanted) {
    svr.set_keep_alive_max_count(1);
    // Runs before routing and so counts requests without a route too. Unhandled passes the request
    // on to the routes.
    svr.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    int port = svr.bind_to_port("127.0.0.2", wanted) ? wanted : svr.bind_to_any_port("127.0.0.2");
    // No port could be bound. The thread is not started, and the destructor copes with that
    // through joinable().
    if (port <= 0) return port;
    // listen_after_bind blocks until stop, so it needs its own thread; the loop below returns
    // control only once the server is running.
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
  }
  ~SecondAddress() {
    // stop makes the listening call return, so the join can end. Destroying a thread that is still
    // joinable would end the process.
    svr.stop();
    if (thread.joinable()) thread.join();
  }
};

TEST_F(FileRoutesTest, EveryRedirectStaysOnTheMapHosts) {
  // Services that must never be reached through the proxy, each with its own counter.
  FakeUpstream samePortOther;  // the WMS host on another port
  samePortOther.svr.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("EVIL", "image/png");
  });
  samePortOther.start();
  SecondAddress second;  // 127.0.0.2, on the WMS port when that is free there
  second.svr.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("EVIL", "image/png"); });
  int secondPort = second.start(wms.port);
  ASSERT_GT(secondPort, 0);
  // A map base by name, so that its lettered sub-hosts exist (curl resolves *.localhost).
  FakeUpstream carto;
  carto.svr.Get("/tile.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'c'), "image/png");
  });
  carto.start();
  setenv("QUORVEL_CARTO_BASE", ("http://localhost:" + std::to_string(carto.port)).c_str(), 1);

  const std::string wp = std::to_string(wms.port), sp = std::to_string(secondPort);
  // Builds a path that redirects to the given address. Nested calls make several hops: the inner
  // address is encoded once more for each level, and each hop decodes one level.
  auto jump = [](const std::string& to) { return "/wms?kind=jump&to=" + httplib::detail::encode_query_param(to); };
  struct Case {
    std::string name, location;
    // The expected size tells which service answered: 4000 bytes come from the WMS fake, 5000 from
    // the carto fake.
    size_t followedSize;  // 0: refused
  } cases[] = {
      {"other host", "http://127.0.0.2:" + sp + "/x", 0},
      {"other host on the same port", "http://127.0.0.2:" + wp + "/x", 0},
      {"same host, other port", samePortOther.base() + "/x", 0},
      {"same machine by another name", "http://localhost:" + wp + "/wms?kind=big", 0},
      {"user info in front of another host", "http://127.0.0.1:" + wp + "@127.0.0.2:" + sp + "/x", 0},
      {"protocol-relative", "//127.0.0.2:" + sp + "/x", 0},
      {"not a web scheme", "ftp://127.0.0.1:" + wp + "/x", 0},
      {"local file", "file:///etc/passwd", 0},
      {"second hop leaves", jump("http://127.0.0.2:" + sp + "/x"), 0},
      {"relative, same service", "/wms?kind=big", 4000},
      {"lettered sub-host of a map base", "http://a.localhost:" + std::to_string(carto.port) + "/tile.png", 5000},
      {"two hops on the map hosts", jump("http://b.localhost:" + std::to_string(carto.port) + "/tile.png"), 5000},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a message from an earlier refusal cannot satisfy this
    // one.
    LogCapture logs;
    auto r = get(proxy(wms.base() + jump(c.location)));
    ASSERT_TRUE(r) << c.name;
    expectInert(r, c.name);
    if (c.followedSize == 0) {
      expectFallback(r, "Kartendienst nicht erreichbar");
      EXPECT_TRUE(logs.contains("[HistProxy] fetch failed")) << c.name;
      // The visible reason is the same as for an unreachable service. This log text proves that
      // the hop was refused and did not merely fail to connect.
      EXPECT_TRUE(logs.contains("not allowed")) << c.name;
    } else {
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body.size(), c.followedSize) << c.name;
      EXPECT_FALSE(r->has_header("X-Tile-Error")) << c.name;
    }
  }
  EXPECT_EQ(samePortOther.hits, 0);
  EXPECT_EQ(second.hits, 0);
  // One hit for the sub-host case and one for the two-hop case.
  EXPECT_EQ(carto.hits, 2);
}

TEST_F(FileRoutesTest, ProxyMediaTypesAndFeatureInfo) {
  // Another allowed map host that is no WMS service: its answers are never feature information.
  FakeUpstream osm;
  osm.svr.Get("/wms", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kScriptPage, "text/html");
  });
  osm.start();
  setenv("QUORVEL_OSM_TILE_BASE", osm.base().c_str(), 1);

  const std::string plain = "text/plain; charset=utf-8";
  // A target counts as a feature request only if its query has a REQUEST parameter whose value is
  // GetFeatureInfo, in any case and after decoding (%52 is "R"). Inside another parameter's value,
  // behind an encoded "&", in the path, in the fragment or after an earlier REQUEST=GetMap it has
  // no effect.
  struct Case {
    std::string path, query, contentType, fragment;
    std::string sentAs;  // empty: replaced by the fallback tile as an error document
    bool onOsm = false;
  } cases[] = {
      {"/wms", "REQUEST=GetMap", "TEXT/HTML", "", ""},
      {"/wms", "REQUEST=GetMap", "Image/SVG+XML", "", ""},
      {"/wms", "REQUEST=GetMap", "application/xhtml+xml; charset=utf-8", "", ""},
      {"/wms", "REQUEST=GetMap", "Application/Vnd.OGC.SE_XML", "", ""},
      {"/wms", "REQUEST=GetMap&dummy=REQUEST=GETFEATUREINFO", "text/html", "", ""},
      {"/wms", "dummy=x%26REQUEST%3DGetFeatureInfo", "text/html", "", ""},
      {"/REQUEST=GETFEATUREINFO/wms", "x=1", "text/html", "", ""},
      {"/wms", "REQUEST=GetMap&request=GetFeatureInfo", "text/html", "", ""},
      {"/wms", "REQUEST=GetMap", "text/html", "#&REQUEST=GetFeatureInfo", ""},
      {"/wms", "REQUEST=GetFeatureInfo", "text/html", "", "", true},
      {"/wms", "REQUEST=GetMap", "IMAGE/PNG", "", "IMAGE/PNG"},
      {"/wms", "REQUEST=GetMap", "image/jpeg", "", "image/jpeg"},
      {"/wms", "REQUEST=GetMap", "application/javascript", "", "application/octet-stream"},
      {"/wms", "service=WMS&request=getfeatureinfo", "application/vnd.ogc.gml", "", "application/vnd.ogc.gml"},
      {"/wms", "ReQuEsT=GETFEATUREINFO", "TEXT/HTML", "", plain},
      {"/wms", "%52EQUEST=GetFeatureInfo", "text/html", "", plain},
      {"/wms", "REQUEST=GetFeatureInfo", "image/svg+xml", "", plain},
      {"/wms", "REQUEST=GetFeatureInfo", "application/xhtml+xml", "", plain},
      {"/wms", "REQUEST=GetFeatureInfo", "image/png", "", plain},
      {"/wms", "REQUEST=GetFeatureInfo", "text/plain; charset=utf-8", "", plain},
      {"/wms", "REQUEST=GetFeatureInfo", "application/json", "", "application/json"},
      {"/wms", "REQUEST=GetFeatureInfo", "text/xml", "", "text/xml"},
  };
  for (const auto& c : cases) {
    // The fragment goes last because everything after "#" belongs to it, including kind and ct if
    // they followed.
    std::string target = (c.onOsm ? osm.base() : wms.base()) + c.path + "?" + c.query +
                         "&kind=typed&ct=" + httplib::detail::encode_query_param(c.contentType) + c.fragment;
    auto r = get(proxy(target));
    ASSERT_TRUE(r) << target;
    expectInert(r, target);
    if (c.sentAs.empty()) {
      expectFallback(r, "Kartendienst meldet einen Fehler (falscher Layer?)");
      continue;
    }
    EXPECT_EQ(r->status, 200) << target;
    // The body passes through unchanged and only the type is adjusted: feature information
    // declared as HTML goes out as plain text, and a script type becomes application/octet-stream.
    EXPECT_EQ(r->body, kScriptPage) << target;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.sentAs) << target;
  }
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
  // 86400 seconds are one day; the 3999-byte picture above may be kept for only one minute.
  EXPECT_EQ(big->get_header_value("Cache-Control"), "public, max-age=86400");

  auto info = get(proxy(wms.base() + "/wms?service=WMS&request=GetFeatureInfo&kind=gml"));
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body, "<gml/>");
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/vnd.ogc.gml");
  EXPECT_EQ(info->get_header_value("Cache-Control"), "public, max-age=86400");
  // The answer is 6 bytes long, far below 4000, but feature information is exempt from the size
  // rule.
  EXPECT_FALSE(info->has_header("X-Tile-Empty"));

  auto huge = get(proxy(wms.base() + "/wms?kind=huge"));
  EXPECT_EQ(huge->status, 200);
  // The upstream sent 8388708 bytes and exactly 8388608 arrive: the answer is cut at the limit and
  // still sent with status 200.
  EXPECT_EQ(huge->body.size(), 8u * 1024 * 1024);
}

TEST_F(FileRoutesTest, ProxyFailuresGiveReasons) {
  LogCapture logs;
  expectFallback(get(proxy(wms.base() + "/wms?REQUEST=GetMap&kind=xml")),
                 "Kartendienst meldet einen Fehler (falscher Layer?)");
  // The service's own message goes to the log, while the browser gets only the general reason.
  EXPECT_TRUE(logs.contains("LayerNotDefined"));
  expectFallback(get(proxy(wms.base() + "/wms?kind=html")), "Kartendienst meldet einen Fehler (falscher Layer?)");
  expectFallback(get(proxy(wms.base() + "/wms?kind=500")), "Kartendienst antwortete mit HTTP 500");
  expectFallback(get(proxy(wms.base() + "/wms?kind=redirect")), "Kartendienst nicht erreichbar");
  // Host and port are those of the allowed map service, so this is not a 403; the scheme is
  // rejected afterwards with a reason of its own.
  expectFallback(get(proxy("ftp://127.0.0.1:" + std::to_string(wms.port) + "/wms")), "Ungültige Anfrage-URL");
  // Puts port 1 on the allow-list first. Otherwise the request would end in a 403 before any
  // attempt to connect.
  setenv("QUORVEL_OSM_TILE_BASE", "http://127.0.0.1:1", 1);  // nothing listens there
  expectFallback(get(proxy("http://127.0.0.1:1/wms")), "Kartendienst nicht erreichbar");
}

TEST_F(FileRoutesTest, ProxyWithoutContentTypeSendsPng) {
  // A bare upstream that sends no Content-Type at all.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // Without this the proxy would refuse the target, and the accept in the thread would wait for a
  // connection that never comes.
  setenv("QUORVEL_OSM_TILE_BASE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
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
  // With no declared type the proxy falls back to image/png, although these bytes are no picture.
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
}

}  // namespace
}  // namespace quorvel::testing
