// The local UI server: the page, the bridge, the event stream, uploads, dialog answers and
// the media and map routes, on 127.0.0.1 only. Every request passes the SessionGuard
// (Host, Origin, token) before any route runs; the bridge only hands the body to the
// Dispatcher.
//
// Routes:
//   GET  /?token=T          sets the session cookie, redirects to /
//   POST /bridge/call       {"method","args"} -> {"result"} | {"error"} (400/404 too)
//   GET  /bridge/events     Server-Sent Events, a comment line every 15 s
//   POST /bridge/upload     multipart files -> {"paths": [...]}
//   POST /bridge/dialog     {"id","paths"} answers a dialog of browser mode
//   GET  /media/ /tiles/ /hist-proxy/   server/file_server.h
//   GET  anything else      the embedded page files, else 404
// Threads: each connection (keep-alive), open event stream and dialog wait holds a thread;
// the pool grows with the connections (server/elastic_pool.h), connections that have not
// proven the token get short deadlines (server/guarded_http.h), and at most a few event
// streams are open at once, so none of them can starve the bridge.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/method_table.h"
#include "platform/core/http_client.h"
#include "server/browser_shell.h"
#include "server/event_hub.h"
#include "server/file_server.h"
#include "server/page_files.h"
#include "util/error.h"

namespace quorvel::server {

struct UiServerOptions {
  std::filesystem::path dataDir;
  std::string token;
  int port = 0;  // 0: a free port
  std::span<const PageFile> page;
  size_t threads = 8;       // threads kept ready for connections
  size_t maxThreads = 512;  // more connections than this wait for a thread
  size_t maxUploadBytes = size_t{512} * 1024 * 1024;  // one upload request, all files
  std::chrono::milliseconds keepAliveComment{15000};
  std::shared_ptr<http::Client> client;  // null: one with the app's user agent
  FileServerOptions fileOptions;
};

// QUORVEL_UI_PORT: empty means 0; otherwise a decimal number 0..65535.
Result<int> uiPortFromEnv();

class UiServer {
 public:
  // dialogs may be null (window mode: no dialog waits for the page).
  UiServer(app::Dispatcher& dispatcher, EventHub& hub, BrowserShell* dialogs, UiServerOptions options);
  ~UiServer();

  // Clears the uploads folder, binds 127.0.0.1 and serves on a thread of its own.
  Status start();
  // Ends event streams and dialog waits, then the server; idempotent.
  void stop();

  int port() const;
  // http://127.0.0.1:PORT/?token=TOKEN (never logged).
  std::string address() const;
  // http://127.0.0.1:PORT
  std::string origin() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server
