// The local media and map server behind the UI server: "/media/" (attached files),
// "/tiles/" (tile cache, else the live tile, which then fills the cache) and
// "/hist-proxy/" (historical map layers of the allow-listed map hosts, with a blank tile
// and a German reason in X-Tile-Error when the upstream fails). Independent of the HTTP
// server library: it answers a FileRequest with a FileResponse.
//
// Containment: a path is served only when its real location (symbolic links resolved)
// lies inside the route's folder and it is a regular file; everything else is 404, so no
// byte from outside the folder is ever sent.
//
// Neither tiles nor proxied answers may ever run as a page of the app's origin: tiles are
// only "{z}/{x}/{y}.png", cached only when they are pictures and always sent as images;
// proxied documents are never sent as markup; both routes send nosniff and a sandbox policy.
// Every proxy hop, redirects included, must stay on a map host and port.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/http_client.h"

namespace quorvel::server {

// The 1 x 1 transparent RGBA PNG sent whenever no tile could be produced.
std::string_view fallbackTile();

struct FileRequest {
  std::string path;                  // percent-decoded URL path
  std::optional<std::string> url;    // first "url" query value, decoded
  std::shared_ptr<http::CancelToken> cancel;  // fired when the page gives up (may be null)
};

// An open regular file to stream (closed when the last reference goes).
struct OpenFile {
  int fd = -1;
  uint64_t size = 0;
  std::time_t mtime = 0;
  ~OpenFile();
};

struct FileResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::string body;
  std::shared_ptr<OpenFile> file;  // set: stream it instead of body

  std::string header(std::string_view name) const;
};

struct FileServerOptions {
  std::chrono::milliseconds liveTileTimeout{5000};
  std::chrono::milliseconds proxyTimeout{10000};
  size_t proxyMaxBody = 8 * 1024 * 1024;
  size_t errorExcerpt = 2048;
  // The tile server's base address for live tiles; empty: the configuration's.
  std::function<std::string()> tileBase;
};

class FileServerHandler {
 public:
  FileServerHandler(std::filesystem::path appDataDir, std::shared_ptr<http::Client> client,
                    FileServerOptions options = {});

  // True for the three prefixes ("/media/", "/hist-proxy/", "/tiles/").
  static bool handles(std::string_view path);
  FileResponse serve(const FileRequest& req);

  // Address allowed for the proxy: on one of the three map bases' hosts or a sub-host of
  // one, and on that base's port (the scheme's default when it names none).
  static bool proxyTargetAllowed(std::string_view url);

 private:
  FileResponse serveMedia(std::string_view rest);
  FileResponse serveTile(std::string_view rest, const FileRequest& req);
  FileResponse serveProxy(const FileRequest& req);

  std::filesystem::path appDataDir_;
  std::shared_ptr<http::Client> client_;
  FileServerOptions options_;
};

// Content type of a served file, from its extension.
std::string contentTypeFor(const std::filesystem::path& p);

}  // namespace quorvel::server
