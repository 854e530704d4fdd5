/*
 * Serves the UI on loopback: the page's files, the bridge calls, an event stream, uploads and
 * dialog answers. Each request first passes one check of host, origin, token and declared length,
 * and only then reaches a route. That check also marks the connection as proven, which relaxes its
 * time limits. Routes read bodies under a limit, and a refusal that may leave body bytes unread
 * asks for the connection to be closed. start() binds, creates the guard for the bound port, adds
 * the routes and launches the listener, in that order; stop() releases whatever may be waiting
 * before it joins.
 */
#include "server/ui_server.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <charconv>
#include <ctime>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "config/config.h"
#include "logger/logger.h"
#include "server/elastic_pool.h"
#include "server/file_reply.h"
#include "server/guarded_http.h"
#include "server/page_policy.h"
#include "server/session_guard.h"
#include "server/uploads.h"
#include "util/json_bounded.h"

namespace quorvel::server {
namespace {

// Request bodies per route. A bridge call carries a record or a few texts; the uploads
// carry photos and files. Past the limit nothing is handed on and the answer is 413.
constexpr size_t kMaxCallBody = size_t{8} * 1024 * 1024;
constexpr size_t kMaxDialogBody = size_t{1} * 1024 * 1024;
// Also covers requests that expect no body, such as a GET, and paths without a route.
constexpr size_t kMaxOtherBody = size_t{64} * 1024;

// Event streams open at once; a further one ends the oldest (a reloaded page's stream
// lingers until its next keep-alive write fails).
constexpr size_t kMaxEventStreams = 8;

// Gives check() the limit before any byte is read. The routes pass the same constants to their
// readers, so a changed limit or a new POST route has to be entered in both places.
size_t bodyLimit(const httplib::Request& req, size_t maxUpload) {
  if (req.method == "POST") {
    if (req.path == "/bridge/upload") return maxUpload;
    if (req.path == "/bridge/call") return kMaxCallBody;
    if (req.path == "/bridge/dialog") return kMaxDialogBody;
  }
  return kMaxOtherBody;
}

enum class BodyRead { Ok, TooLarge, Failed };

// Reads a plain body through the route's content reader, stopping at `limit` bytes.
BodyRead readCapped(const httplib::ContentReader& reader, size_t limit, std::string& out) {
  bool tooLarge = false;
  bool ok = reader([&](const char* data, size_t len) {
    // Subtracting avoids an overflow in the sum and cannot wrap, because out never grows past the
    // limit; it must not start above it either. With limit 100 and 90 bytes held, a chunk of 10
    // fits and one of 11 is refused.
    if (len > limit - out.size()) {
      tooLarge = true;
      return false;
    }
    out.append(data, len);
    return true;
  });
  if (tooLarge) return BodyRead::TooLarge;
  return ok ? BodyRead::Ok : BodyRead::Failed;
}

void closeAfter() {
  // Null on a thread that is serving no connection.
  if (auto* c = Connection::current()) c->closeAfterResponse();
}

// The library compresses "application/json" and every text/* body with brotli at its
// highest level whenever the browser offers it: over loopback that only costs time (a
// list of 10,000 spots took 20 s instead of 1 s). The charset suffix keeps JSON answers
// out of that rule; page files go through a sized provider, which is never compressed.
// Everything but the page's own files is data: never sniffed into a document, and a
// sandboxed one (no script, no origin) should a navigation open it.
void markAsData(httplib::Response& res) {
  // set_header adds a line rather than replacing one, so the test avoids a duplicate and lets a
  // route that set its own value keep it.
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (!res.has_header("Content-Security-Policy")) res.set_header("Content-Security-Policy", "sandbox");
}

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  markAsData(res);
  res.status = status;
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void sendOutcome(httplib::Response& res, app::CallOutcome&& out) {
  markAsData(res);
  res.status = out.status;
  // A written list of the catalogue runs to tens of megabytes: moved, not copied.
  res.body = out.text.empty() ? out.serialize() : std::move(out.text);
  // Clears any earlier type first, as set_header would leave two. The body is assigned directly,
  // without set_content, so the type has to be set by hand.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

// The provider captures a view and runs after the route has returned, so the bytes must outlive
// the response. Do not pass text built inside a handler.
void sendStatic(httplib::Response& res, std::string_view bytes, const std::string& contentType) {
  if (bytes.empty()) {
    res.set_content(std::string(), contentType.c_str());
    return;
  }
  res.set_content_provider(bytes.size(), contentType.c_str(),
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(bytes.data() + offset, length);
                             return true;
                           });
}

void sendText(httplib::Response& res, int status, std::string text) {
  markAsData(res);
  res.status = status;
  res.set_content(std::move(text) + "\n", "text/plain; charset=utf-8");
}

}  // namespace

Result<int> uiPortFromEnv() {
  std::string v = config::env("QUORVEL_UI_PORT");
  if (v.empty()) return 0;
  int port = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  // The whole text must be a number: "80x" stops early, "70000" is out of range, and a number too
  // big for int sets ec. An unset variable gives 0, which start() takes as any free port.
  if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535) {
    return failf("invalid QUORVEL_UI_PORT \"{}\"", v);
  }
  return port;
}

// Matches exactly, case included. The pointer leads into the caller's files and is valid as long
// as they are.
const PageFile* findPageFile(std::span<const PageFile> files, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

struct UiServer::Impl {
  app::Dispatcher& dispatcher;
  EventHub& hub;
  BrowserShell* dialogs;
  // Must stay declared above uploads: members are built in declaration order, and uploads takes
  // its folder from opt.
  UiServerOptions opt;
  GuardedServer svr;
  std::unique_ptr<SessionGuard> guard;
  std::unique_ptr<FileServerHandler> files;
  UploadStore uploads;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopped{false};

  Impl(app::Dispatcher& d, EventHub& h, BrowserShell* s, UiServerOptions o)
      : dispatcher(d), hub(h), dialogs(s), opt(std::move(o)), uploads(opt.dataDir / "uploads") {}

  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) {
    RequestFacts facts;
    // RequestFacts holds only views, so these strings must live until the last use of facts.
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    std::string cookie = req.get_header_value("Cookie");
    std::string tokenHeader = req.get_header_value("X-Quorvel-Token");
    facts.host = host;
    facts.hasOrigin = req.has_header("Origin");
    facts.origin = origin;
    facts.cookie = cookie;
    facts.tokenHeader = tokenHeader;

    // Host and origin come before the token link below, so even a right token is refused under a
    // foreign name. guard->check() repeats both tests later, where only a missing or wrong token
    // can still fail.
    if (!guard->hostAllowed(facts.host)) {
      sendText(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (facts.hasOrigin && !guard->originAllowed(facts.origin)) {
      sendText(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The token parameter counts only at "/"; on other paths it is ignored. A wrong one is refused
    // even when the cookie is valid. After a right one the redirect takes the token out of the
    // address bar, and the cookie carries it from then on.
    if (req.path == "/" && req.has_param("token")) {
      if (!guard->tokenMatches(req.get_param_value("token"))) {
        sendText(res, 401, "unauthorized");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (auto* c = Connection::current()) c->markProven();
      res.set_header("Set-Cookie", guard->cookieHeader());
      res.set_header("Cache-Control", "no-store");
      res.set_redirect("/", 302);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (guard->check(facts) != Verdict::Allow) {
      // The body of a refused request is never read: no further request on this connection.
      closeAfter();
      sendText(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Must come before the body is read: from here each read gets the full readTimeout, while an
    // upload on an unproven connection would be cut off by the head deadline.
    if (auto* c = Connection::current()) c->markProven();
    // A declared length over the route's limit is refused before a byte of it is read.
    if (req.has_header("Content-Length")) {
      uint64_t declared = 0;
      std::string v = req.get_header_value("Content-Length");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
      // Text that is not entirely a number gets 413 too. For /bridge/call a declared 8388608
      // passes and 8388609 does not. A chunked body declares nothing, passes here and is counted
      // by its reader.
      if (ec != std::errc() || p != v.data() + v.size() || declared > bodyLimit(req, opt.maxUploadBytes)) {
        closeAfter();
        sendJson(res, 413, {{"error", "request body too large"}});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void routes() {
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return check(req, res); });

    svr.Post("/bridge/call", [this](const httplib::Request&, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
      std::string body;
      if (!readBody(reader, kMaxCallBody, body, res)) return;
      sendOutcome(res, app::dispatchBody(dispatcher, body, /*wire=*/true));
    });

    svr.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
      auto listener = hub.subscribe(kMaxEventStreams);
      // Shared because the library stores the provider as a copyable function and calls it again
      // for each piece; the flag has to survive between calls.
      auto first = std::make_shared<bool>(true);
      auto every = opt.keepAliveComment;
      res.set_header("Cache-Control", "no-cache");
      res.set_header("X-Accel-Buffering", "no");
      markAsData(res);
      res.set_chunked_content_provider(
          "text/event-stream",
          [listener, first, every](size_t, httplib::DataSink& sink) {
            if (*first) {
              *first = false;
              // A line that starts with a colon is a comment in an event stream, and the browser
              // skips it. It gives the client bytes at once instead of after the first event.
              static constexpr std::string_view hello = ": connected\n\n";
              return sink.write(hello.data(), hello.size());
            }
            // Three results: no value ends the stream, an empty text means the wait ran out and a
            // keep-alive is due, anything else is an event ready to send. The worker thread is
            // held for as long as the stream lives.
            auto next = listener->next(every);
            if (!next) {
              sink.done();
              return true;
            }
            std::string chunk = next->empty() ? std::string(": keep-alive\n\n") : std::move(*next);
            // A false from write tells the library to give up, which is how a vanished client is
            // noticed. The release function below then unsubscribes the listener.
            return sink.write(chunk.data(), chunk.size());
          },
          [this, listener](bool) { hub.unsubscribe(listener); });
    });

    svr.Post("/bridge/upload", [this](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { upload(req, res, reader); });

    svr.Post("/bridge/dialog", [this](const httplib::Request&, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
      std::string text;
      if (!readBody(reader, kMaxDialogBody, text, res)) return;
      auto body = jsonutil::parseBounded(text);
      if (body.is_discarded() || !body.is_object() || !body.contains("id")) {
        return sendJson(res, 400, {{"error", "dialog answer needs an id"}});
      }
      const auto& idv = body["id"];
      // A numeric id 7 and the string "7" both become "7" and name the same dialog.
      std::string id = idv.is_string() ? idv.get<std::string>() : idv.dump();
      std::vector<std::string> paths;
      // Missing or null paths are valid and answer the dialog with an empty list.
      if (auto p = body.find("paths"); p != body.end() && !p->is_null()) {
        if (!p->is_array()) return sendJson(res, 400, {{"error", "paths must be an array of strings"}});
        for (const auto& e : *p) {
          if (!e.is_string()) return sendJson(res, 400, {{"error", "paths must be an array of strings"}});
          paths.push_back(e.get<std::string>());
        }
      }
      if (!dialogs || !dialogs->answer(id, std::move(paths))) {
        return sendJson(res, 404, {{"error", "unknown dialog: " + id}});
      }
      sendJson(res, 200, {{"result", nullptr}});
    });

    // Has to stay the last GET route: the library takes the first pattern that matches, and this
    // one matches "/bridge/events" as well.
    svr.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
      if (FileServerHandler::handles(req.path)) {
        FileRequest fr;
        fr.path = req.path;
        if (req.has_param("url")) fr.url = req.get_param_value("url");
        markAsData(res);
        return writeFileResponse(req, res, files->serve(fr));
      }
      if (const PageFile* f = findPageFile(opt.page, req.path)) {
        // Files under /assets/ may be cached for a year (31536000 s = 365 days) without asking
        // again, so their names must change with their content. Other page files, index.html among
        // them, are checked on each load and can point to new assets.
        bool hashed = req.path.starts_with("/assets/");
        res.set_header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Security-Policy", std::string(pagePolicy()));
        sendStatic(res, f->bytes, std::string(f->contentType));
        return;
      }
      sendText(res, 404, "404 page not found");
    });
  }

  // Fills `out` with the request body; otherwise answers 413 or 400 and returns false.
  static bool readBody(const httplib::ContentReader& reader, size_t limit, std::string& out, httplib::Response& res) {
    switch (readCapped(reader, limit, out)) {
      case BodyRead::Ok:
        return true;
      case BodyRead::TooLarge:
        // Here and below, the rest of the body may still be on its way and would be taken for the
        // next request if the connection stayed open.
        closeAfter();
        sendJson(res, 413, {{"error", "request body too large"}});
        return false;
      case BodyRead::Failed:
        closeAfter();
        sendJson(res, 400, {{"error", "request body incomplete"}});
        return false;
    }
    return false;
  }

  // The reader calls the first function at the start of each part and the second for its data. fd
  // is the file of the current part, or -1 when there is none. The first failure sets status and
  // failure and stops the reader; the removal of files and the error answer happen once, after it
  // returns.
  void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) return sendJson(res, 400, {{"error", "upload must be a multipart form"}});
    std::vector<std::filesystem::path> paths;
    int fd = -1;
    size_t received = 0;
    int status = 0;  // set when the upload is refused
    std::string failure;
    auto finish = [&] {
      // The file is closed even after an earlier failure, whose message is then kept. A failing
      // close counts as a failed write, since some file systems report lost data only then.
      // Resetting fd makes a second call harmless.
      if (fd >= 0 && ::close(fd) != 0 && failure.empty()) {
        status = 500;
        failure = "cannot write upload";
      }
      fd = -1;
    };
    bool complete = reader(
        [&](const httplib::MultipartFormData& part) {
          // A new part is the only sign that the previous one has ended.
          finish();
          if (!failure.empty()) return false;
          if (part.filename.empty()) return true;  // a plain form field: ignored
          std::filesystem::path p;
          auto created = uploads.create(part.filename, p);
          if (!created) {
            status = 500;
            failure = created.error().message;
            return false;
          }
          fd = *created;
          // Added only once the file exists, so the clean-up below covers exactly the files that
          // were created.
          paths.push_back(std::move(p));
          return true;
        },
        [&](const char* data, size_t len) {
          // Chunked bodies declare no length, so the limit is counted here as well.
          if (len > opt.maxUploadBytes - received) {
            status = 413;
            failure = "upload too large";
            return false;
          }
          received += len;
          if (fd < 0) return true;
          while (len > 0) {
            // write() may take less than it is given: of 10000 bytes it might accept 4096, and the
            // loop goes on with the other 5904.
            ssize_t n = ::write(fd, data, len);
            if (n <= 0) {
              status = 500;
              failure = "cannot write upload";
              return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
          }
          return true;
        });
    // Closes the last part, which no further part follows. It can still set failure, so it must
    // run before the tests below.
    finish();
    // When a callback refused, the reader reports failure too, but the reason is already set. What
    // remains is a body that broke off or could not be parsed.
    if (failure.empty() && !complete) {
      status = 400;
      failure = "upload incomplete";
    }
    if (!failure.empty()) {
      // Nothing of a refused or broken upload stays behind.
      for (const auto& p : paths) {
        std::error_code ec;
        // Deletes the whole parent folder, so uploads.create() must give no file a folder that
        // holds anything else. Errors are ignored, and the client hears the original failure.
        std::filesystem::remove_all(p.parent_path(), ec);
      }
      closeAfter();
      log::warn("[UI] upload failed", {{"err", failure}});
      return sendJson(res, status, {{"error", failure}});
    }
    nlohmann::json list = nlohmann::json::array();
    for (auto& p : paths) list.push_back(p.string());
    sendJson(res, 200, {{"paths", list}});
  }
};

UiServer::UiServer(app::Dispatcher& dispatcher, EventHub& hub, BrowserShell* dialogs, UiServerOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, hub, dialogs, std::move(options))) {}

UiServer::~UiServer() { stop(); }

Status UiServer::start() {
  Impl& m = *impl_;
  // Only logged: without the folder the rest of the UI can still run.
  if (auto st = m.uploads.reset(); !st) log::warn("[UI] uploads folder", {{"err", st.error().message}});
  if (!m.opt.client) {
    http::ClientOptions co;
    co.useAppUserAgent = true;
    m.opt.client = std::make_shared<http::Client>(co);
  }
  m.files = std::make_unique<FileServerHandler>(m.opt.dataDir, m.opt.client, m.opt.fileOptions);

  size_t threads = m.opt.threads, maxThreads = m.opt.maxThreads;
  m.svr.new_task_queue = [threads, maxThreads] {
    // The library takes ownership of the pool and deletes it.
    return new ElasticPool(threads, maxThreads, std::chrono::seconds(10));
  };
  // The connection loop counts by ConnectionLimits::maxRequestsPerConnection, which has the same
  // value; change the two together.
  m.svr.set_keep_alive_max_count(100000);
  // Small answers go out at once instead of waiting for the peer's delayed ACK.
  m.svr.set_tcp_nodelay(true);
  m.svr.set_payload_max_length(m.opt.maxUploadBytes);
  m.svr.set_default_headers({{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}});

  if (m.opt.port == 0) {
    m.port = m.svr.bind_to_any_port("127.0.0.1");
  } else {
    m.port = m.svr.bind_to_port("127.0.0.1", m.opt.port) ? m.opt.port : -1;
  }
  // A failed bind gives -1 on both branches, and port() then reports it.
  if (m.port <= 0) return failf("cannot listen on 127.0.0.1:{}", m.opt.port);
  m.svr.widenBacklog();
  // Needs the real port, known only after binding when port 0 was asked for. Guard and routes must
  // exist before the thread starts, because check() uses the guard without testing it; clients
  // that connect earlier wait in the backlog.
  m.guard = std::make_unique<SessionGuard>(m.opt.token, m.port);
  m.routes();
  // m lives in impl_, which is destroyed only after stop() has joined this thread.
  m.thread = std::thread([&m] { m.svr.listen_after_bind(); });
  log::info("[UI] server listening", {{"port", m.port}});
  return {};
}

// Event streams, open dialogs and idle connections are ended first, so that stopping the server
// and joining its thread need not wait for them.
void UiServer::stop() {
  Impl& m = *impl_;
  // Only the first call does the work, so the destructor may follow an explicit stop(). A second
  // call made meanwhile returns without waiting.
  if (m.stopped.exchange(true)) return;
  m.hub.close();
  if (m.dialogs) m.dialogs->cancelAll();
  m.svr.wakeIdle();
  m.svr.stop();
  if (m.thread.joinable()) m.thread.join();
}

int UiServer::port() const { return impl_->port; }
std::string UiServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
// Contains the session token in clear text, so it must be kept out of the log.
std::string UiServer::address() const { return origin() + "/?token=" + impl_->opt.token; }

}  // namespace quorvel::server
