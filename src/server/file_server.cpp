/*
 * Answers media, tile and proxy requests by path prefix, without knowing the HTTP library. Media
 * comes from disk only; a tile comes from the cache folder or, when missing there, from the live
 * server, whose answer is checked and then cached. Proxy requests pass a host check before the
 * first fetch and again before each hop, and the answer's type then decides how it is labelled.
 * Failed fetches end in a blank picture with status 200, while bad paths and refused hosts get
 * error codes.
 */
#include "server/file_server.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/config.h"
#include "config/pathsafe.h"
#include "logger/logger.h"

namespace quorvel::server {
namespace fs = std::filesystem;
namespace {

constexpr unsigned char kFallbackPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0xe9, 0xfa, 0xdc, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

FileResponse notFound() {
  FileResponse r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "404 page not found\n";
  return r;
}

FileResponse plainError(int status, std::string text) {
  FileResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text) + "\n";
  return r;
}

// The status stays 200, so the map draws an empty square instead of a broken image. no-store keeps
// the blank from being cached, so a later request tries the real tile again.
FileResponse fallback(std::string_view reason = {}) {
  FileResponse r;
  if (!reason.empty()) r.headers.emplace_back("X-Tile-Error", std::string(reason));
  r.headers.emplace_back("Content-Type", "image/png");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::string(fallbackTile());
  return r;
}

// The route's rest joined to its folder, or nullopt when it is absolute, carries a
// backslash or NUL (never part of our own paths) or leaves the folder lexically.
std::optional<fs::path> joinInside(const fs::path& base, std::string_view rest) {
  // An absolute right side would replace the base in the join below, and an empty one would name
  // the folder itself.
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  if (rest.find('\\') != std::string_view::npos || rest.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path joined = base / fs::path(std::string(rest));
  if (!config::IsPathInside(base, joined)) return std::nullopt;
  return joined;
}

// Opens the file when its real location is inside the real base and it is a regular file.
FileResponse serveStatic(const fs::path& base, const fs::path& target) {
  std::error_code ec;
  // Both sides are resolved before they are compared, since the base may itself lie behind a
  // symbolic link. canonical() fails for a missing path, so an absent file ends here as 404.
  fs::path realBase = fs::canonical(base, ec);
  if (ec) return notFound();
  fs::path realTarget = fs::canonical(target, ec);
  if (ec || !config::IsPathInside(realBase, realTarget) || realTarget == realBase) return notFound();
  // The path is already resolved, so O_NOFOLLOW only matters when its last part has become a link
  // since then; the open fails in that case.
  int fd = ::open(realTarget.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return notFound();
  auto file = std::make_shared<OpenFile>();
  // From here OpenFile owns the descriptor, so the early return below closes it as well.
  file->fd = fd;
  struct stat st {};
  // Asked of the open descriptor, not of the path, so type, size and time belong to the very file
  // that gets streamed, even if its name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
  file->size = static_cast<uint64_t>(st.st_size);
  file->mtime = st.st_mtime;
  FileResponse r;
  r.headers.emplace_back("Content-Type", contentTypeFor(realTarget));
  r.file = std::move(file);
  return r;
}

// Only web addresses are fetched, also after a redirect.
Result<http::HopPlan> webOnly(const std::string& url) {
  auto parts = http::parseURL(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme != "http" && parts->scheme != "https") return failf("scheme {} not allowed", parts->scheme);
  return http::HopPlan{};
}

// A proxy hop: a web address on one of the map hosts, the first request and every redirect.
Result<http::HopPlan> mapHostOnly(const std::string& url) {
  auto web = webOnly(url);
  if (!web) return web;
  if (!FileServerHandler::proxyTargetAllowed(url)) return fail("redirect to a host that is not allowed");
  return web;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 0x7f;
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A test of shape, not of validity: "999.1" counts as an address too, which only denies it the
// sub-host match in onBase().
bool isIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The target lies on the base's host or one of its sub-hosts (names only; an address has
// none), and on the same port, so another service on the same machine never counts.
bool onBase(const http::UrlParts& target, const http::UrlParts& base) {
  if (target.host.empty() || base.host.empty() || target.port != base.port) return false;
  const std::string& h = target.host;
  const std::string& b = base.host;
  if (h == b) return true;
  // The dot before the suffix is what makes it a sub-host. For base "example.org" (11),
  // "a.example.org" (13) has '.' at index 13 - 11 - 1 = 1 and passes; "badexample.org" (14) has
  // 'd' at index 2 and fails.
  return !isIpLiteral(b) && !isIpLiteral(h) && h.size() > b.size() + 1 && h.ends_with(b) &&
         h[h.size() - b.size() - 1] == '.';
}

std::vector<http::UrlParts> mapBases() {
  std::vector<http::UrlParts> out;
  // Read anew on each call. A base that does not parse or names no host is left out, so it allows
  // nothing.
  for (const std::string& base : {config::NrwWmsBase(), config::OsmTileBase(), config::CartoBase()}) {
    if (auto parts = http::parseURL(base); parts && !parts->host.empty()) out.push_back(std::move(*parts));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One query component as a server reads it: "+" is a space, %XX a byte.
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41+b" becomes "A b". A percent sign without two hex digits after it is kept as it stands,
    // so malformed input never fails.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A feature-information request: a service path under the WMS base whose query asks for
// REQUEST=GetFeatureInfo (names and values in any case) and for nothing else.
bool isFeatureInfo(const http::UrlParts& target) {
  auto base = http::parseURL(config::NrwWmsBase());
  if (!base || !onBase(target, *base)) return false;
  std::string_view pq = target.pathAndQuery;
  size_t q = pq.find('?');
  std::string_view path = pq.substr(0, q);
  std::string_view basePath = std::string_view(base->pathAndQuery).substr(0, base->pathAndQuery.find('?'));
  while (basePath.ends_with('/')) basePath.remove_suffix(1);
  // The match must end at a path separator: with base "/wms", both "/wms" and "/wms/x" are under
  // it, but "/wms2" is not. An empty base path, as left over from "/", accepts every path.
  bool underBase = path.starts_with(basePath) && (path.size() == basePath.size() || path[basePath.size()] == '/');
  if (!basePath.empty() && !underBase) return false;
  if (q == std::string_view::npos) return false;
  std::string_view query = pq.substr(q + 1);
  bool asked = false;
  while (!query.empty()) {
    // Without a further '&' the position is npos, so substr takes the rest as the last pair and
    // the query becomes empty, which ends the loop.
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (lower(queryUnescape(pair.substr(0, eq))) != "request") continue;
    std::string value = eq == std::string_view::npos ? std::string{} : queryUnescape(pair.substr(eq + 1));
    // Each occurrence has to agree, because it is unknown which one the service would obey:
    // "REQUEST=GetFeatureInfo&request=GetMap" is refused. A name without '=' counts as an empty
    // value and is refused too.
    if (lower(value) != "getfeatureinfo") return false;
    asked = true;
  }
  return asked;
}

// The media type of a Content-Type value: lower case, parameters and white space cut off.
std::string mediaType(std::string_view contentType) {
  // "Image/PNG; q=1" becomes "image/png", so the type checks can compare plain lower-case text. An
  // empty header gives an empty type, which serveProxy() handles on its own.
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return lower(t);
}

// What a map service may send instead of a picture: a text, XML or markup document. SVG is
// one of them, since it can carry script.
bool isDocumentType(const std::string& media) {
  // Searches for parts of the name, so variants such as "application/xhtml+xml" or
  // "application/vnd.ogc.se_xml" are caught without being listed. The argument must already be
  // lower case, as mediaType() returns it.
  return media.find("xml") != std::string::npos || media.find("text/") != std::string::npos ||
         media.find("html") != std::string::npos || media.find("svg") != std::string::npos;
}

bool isRasterImageType(const std::string& media) {
  // Whole names only, unlike isDocumentType(): an image type not listed here goes out as a plain
  // byte stream.
  static constexpr std::string_view kRaster[] = {"image/png", "image/jpeg", "image/jpg",  "image/gif",
                                                 "image/webp", "image/bmp",  "image/tiff", "image/avif"};
  return std::find(std::begin(kRaster), std::end(kRaster), media) != std::end(kRaster);
}

// Feature answers the page reads as text; other types (HTML, SVG, scripts, images) go out
// as plain text so a browser never renders them as a document.
bool isFeatureInfoType(const std::string& media) {
  static constexpr std::string_view kData[] = {
      "text/plain",          "text/xml",         "application/xml",           "application/json",
      "application/geo+json", "application/vnd.ogc.gml", "application/vnd.ogc.gml/3.1.1",
      "application/gml+xml", "application/vnd.ogc.se_xml", "application/vnd.ogc.wms_xml"};
  return std::find(std::begin(kData), std::end(kData), media) != std::end(kData);
}

// Signatures of the tile formats the map can show.
bool looksLikeTileImage(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return true;
  if (b.starts_with("\xff\xd8\xff")) return true;
  // A RIFF file holds its length in bytes 4 to 7, so the format name starts at 8. The size check
  // comes first because substr throws when it starts past the end.
  return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP";
}

// "{z}/{x}/{y}.png" with canonical numbers inside the zoom level's grid.
bool isTileName(std::string_view rest) {
  // Reads the digits up to the end character and cuts both from rest, so the three calls below
  // must run in this order. At most 9 digits are taken, so the sum cannot overflow.
  auto number = [&rest](char end, uint64_t& out) {
    size_t stop = rest.find(end);
    if (stop == std::string_view::npos || stop == 0 || stop > 9) return false;
    std::string_view digits = rest.substr(0, stop);
    // Without this, "01" and "1" would name the same tile but fill two cache files.
    if (digits.size() > 1 && digits.front() == '0') return false;
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    rest.remove_prefix(stop + 1);
    return true;
  };
  uint64_t z = 0, x = 0, y = 0;
  if (!number('/', z) || !number('/', x) || !number('.', y)) return false;
  // Has to come before the shifts below, which are undefined for 64 or more.
  if (rest != "png" || z > 30) return false;
  // Zoom z has 2^z columns and rows: at z = 2 both numbers must be below 4, so "2/3/1.png" passes
  // and "2/4/1.png" does not.
  return x < (uint64_t{1} << z) && y < (uint64_t{1} << z);
}

// Nothing the tile and proxy routes send may become a page of the app's origin.
FileResponse inert(FileResponse r) {
  // Only fills gaps: a value the route has set itself is kept, and the header is not sent twice.
  if (r.header("X-Content-Type-Options").empty()) r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (r.header("Content-Security-Policy").empty()) r.headers.emplace_back("Content-Security-Policy", "sandbox");
  return r;
}

std::string trimWhite(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Writes the live tile next to its final name and renames it in, so a concurrent reader
// never sees half a tile. Errors are ignored: the cache is best effort.
void cacheTile(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  fs::permissions(path.parent_path(), fs::perms(0755), ec);
  fs::path tmp = path;
  // The process id keeps processes apart, and the address of bytes keeps apart calls running at
  // the same time within one. O_EXCL refuses a leftover file of the same name instead of writing
  // into it.
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&bytes));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  // write may take only part of the data, so it is repeated from where it stopped.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a failed write; its own error counts too, since
  // some file systems report a failed write only then.
  ok = (::close(fd) == 0) && ok;
  // The temporary file lies in the same folder, so the rename stays on one file system and
  // replaces the name in one step. On any failure the partial file is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

// The length is passed along because the picture contains zero bytes, at which a C string would
// end.
std::string_view fallbackTile() { return {reinterpret_cast<const char*>(kFallbackPng), sizeof kFallbackPng}; }

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::string FileResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to case and the first match wins. A missing header and an empty
    // one both give "".
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

std::string contentTypeFor(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},      {".gif", "image/gif"},           {".svg", "image/svg+xml"},
      {".bmp", "image/bmp"},        {".tif", "image/tiff"},          {".tiff", "image/tiff"},
      {".pdf", "application/pdf"},  {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"}, {".gpx", "application/gpx+xml"}, {".kml", "application/vnd.google-earth.kml+xml"},
      {".mp4", "video/mp4"},        {".html", "text/html; charset=utf-8"}};
  // Only the last extension counts, in any case: "MAP.PNG" gives ".png". An unknown or missing one
  // falls through to the byte stream type.
  std::string ext = lower(p.extension().string());
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  return "application/octet-stream";
}

FileServerHandler::FileServerHandler(fs::path appDataDir, std::shared_ptr<http::Client> client,
                                     FileServerOptions options)
    : appDataDir_(std::move(appDataDir)), client_(std::move(client)), options_(options) {}

bool FileServerHandler::handles(std::string_view path) {
  return path.starts_with("/media/") || path.starts_with("/hist-proxy/") || path.starts_with("/tiles/");
}

FileResponse FileServerHandler::serve(const FileRequest& req) {
  std::string_view path = req.path;
  // The numbers passed to substr are the prefix lengths, so each route sees only its rest. The
  // proxy gets the whole request instead, since its target is in the url value and not in the
  // path.
  if (path.size() >= 7 && path.starts_with("/media/")) return serveMedia(path.substr(7));
  if (path.size() >= 12 && path.starts_with("/hist-proxy/")) return inert(serveProxy(req));
  if (path.size() >= 7 && path.starts_with("/tiles/")) return inert(serveTile(path.substr(7), req));
  return notFound();
}

FileResponse FileServerHandler::serveMedia(std::string_view rest) {
  fs::path base = appDataDir_ / "media";
  auto target = joinInside(base, rest);
  if (!target) return notFound();
  FileResponse r = serveStatic(base, *target);
  if (r.file) {
    // A file the user attached is data, never active content in the page's origin.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Content-Security-Policy", "sandbox");
  }
  return r;
}

FileResponse FileServerHandler::serveTile(std::string_view rest, const FileRequest& req) {
  // Checked before the name touches the disk or the live address, so both are built only from
  // three plain numbers and ".png".
  if (!isTileName(rest)) return notFound();
  fs::path base = appDataDir_ / "tiles";
  auto target = joinInside(base, rest);
  if (!target) return notFound();
  std::error_code ec;
  // Looks at the entry itself without following a link. Whatever exists under the name is answered
  // from disk, a 404 for a folder or dangling link included; a missing entry or a failed look-up
  // goes on to the live tile.
  if (fs::symlink_status(*target, ec).type() != fs::file_type::not_found && !ec) {
    // Whatever lies in the cache goes out as a picture, never as a document.
    FileResponse r = serveStatic(base, *target);
    if (r.file) {
      // serveStatic() has already added a type from the extension, so that one is removed first to
      // leave a single header.
      std::erase_if(r.headers, [](const auto& h) { return h.first == "Content-Type"; });
      r.headers.emplace_back("Content-Type", "image/png");
    }
    return r;
  }

  std::string url = (options_.tileBase ? options_.tileBase() : config::TileBaseURL()) + "/" + std::string(rest);
  // Checked before the request is built, so a configured base with another scheme gives a blank
  // tile. As beforeHop the same test covers redirects; unlike the proxy, tiles are not held to the
  // map hosts.
  if (!webOnly(url)) return fallback();
  http::Request out;
  out.url = url;
  out.timeout = options_.liveTileTimeout;
  out.cancel = req.cancel;
  out.beforeHop = webOnly;
  auto res = client_->send(std::move(out));
  if (!res) {
    log::debug("[Tiles] live fetch failed, serving blank tile", {{"url", url}, {"err", res.error().message}});
    return fallback();
  }
  if (res->status != 200) return fallback();
  // Decided by the leading bytes and not by the declared type, so an error page sent with status
  // 200 is neither shown nor cached.
  if (!looksLikeTileImage(res->body)) {
    log::debug("[Tiles] live answer is not an image, serving blank tile",
               {{"url", url}, {"content_type", res->header("Content-Type")}});
    return fallback();
  }
  // Must come before the body is moved into the response below, or an empty file would be cached.
  // A failed write changes nothing in the answer.
  cacheTile(*target, res->body);
  FileResponse r;
  r.headers.emplace_back("Content-Type", "image/png");
  r.body = std::move(res->body);
  return r;
}

bool FileServerHandler::proxyTargetAllowed(std::string_view url) {
  auto target = http::parseURL(url);
  if (!target) return false;
  // One matching base is enough. If no base could be parsed the list is empty and any_of gives
  // false, so every target is refused.
  auto bases = mapBases();
  return std::any_of(bases.begin(), bases.end(), [&](const http::UrlParts& b) { return onBase(*target, b); });
}

FileResponse FileServerHandler::serveProxy(const FileRequest& req) {
  if (!req.url || req.url->empty()) return plainError(400, "missing url param");
  const std::string& target = *req.url;
  auto parts = http::parseURL(target);
  // Host and port are settled before anything is fetched. These two refusals are real error codes,
  // while failures further down return the blank tile with its reason.
  if (!parts || !proxyTargetAllowed(target)) return plainError(403, "host not allowed");

  if (auto ok = webOnly(target); !ok) {
    log::warn("[HistProxy] invalid request", {{"url", target}, {"err", ok.error().message}});
    return fallback("Ungültige Anfrage-URL");
  }
  http::Request out;
  out.url = target;
  out.timeout = options_.proxyTimeout;
  out.maxBodyBytes = options_.proxyMaxBody;  // the rest is dropped without notice
  out.cancel = req.cancel;
  // Repeats the host check on each hop, because an allowed host could redirect to one that is not.
  out.beforeHop = mapHostOnly;
  auto res = client_->send(std::move(out));
  if (!res) {
    log::warn("[HistProxy] fetch failed", {{"url", target}, {"err", res.error().message}});
    return fallback("Kartendienst nicht erreichbar");
  }
  if (res->status != 200) {
    log::warn("[HistProxy] upstream error", {{"url", target}, {"status", res->status}});
    return fallback(fmt::format("Kartendienst antwortete mit HTTP {}", res->status));
  }
  std::string contentType = res->header("Content-Type");
  std::string media = mediaType(contentType);
  // Judged by the address the page asked for, not by one reached through a redirect.
  bool featureInfo = isFeatureInfo(*parts);

  // A picture was asked for, so a document here is an error report despite its status 200. It is
  // logged as a short excerpt and not passed on. Feature requests are exempt, as text is their
  // normal answer.
  if (!featureInfo && isDocumentType(media)) {
    std::string excerpt = trimWhite(std::string_view(res->body).substr(0, options_.errorExcerpt));
    log::warn("[HistProxy] upstream returned an error document instead of an image",
              {{"url", target}, {"content_type", contentType}, {"body", excerpt}});
    return fallback("Kartendienst meldet einen Fehler (falscher Layer?)");
  }

  FileResponse r;
  // An undeclared type is sent as a picture even for a feature request, so this test has to stay
  // ahead of the other two.
  if (media.empty()) {
    r.headers.emplace_back("Content-Type", "image/png");
  } else if (featureInfo) {
    r.headers.emplace_back("Content-Type", isFeatureInfoType(media) ? contentType : "text/plain; charset=utf-8");
  } else {
    // The upstream's own header value, parameters included, is kept only for listed raster types;
    // the rest become a byte stream, which a browser does not render.
    r.headers.emplace_back("Content-Type", isRasterImageType(media) ? contentType : "application/octet-stream");
  }
  // A picture under 4000 bytes is taken as empty: 3999 bytes get the mark and are kept for a
  // minute, 4000 bytes for a day (86400 s). Feature answers are often short, so they are left out
  // of this test. The size has to be read before the body is moved.
  if (!featureInfo && res->body.size() < 4000) {
    r.headers.emplace_back("Cache-Control", "public, max-age=60");
    r.headers.emplace_back("X-Tile-Empty", "1");
  } else {
    r.headers.emplace_back("Cache-Control", "public, max-age=86400");
  }
  r.body = std::move(res->body);
  return r;
}

}  // namespace quorvel::server
