/*
 * Runs an HTTP listener on its own thread that exchanges the catalogue with a peer and hands out
 * media files. A pre-routing handler checks the password and answers everything but the POST,
 * whose body a second handler collects, decodes and merges. Start binds the port, publishes the
 * state and then launches the thread; Stop ends and joins it before clearing that state. Handlers
 * share the record of the last sync with the service through shared pointers, and a generation
 * number ties a failing listener to the run it belongs to.
 */
#include "server/sync_server.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "config/config.h"
#include "logger/logger.h"
#include "server/file_reply.h"
#include "server/file_server.h"
#include "services/sync_merge.h"

namespace quorvel::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

void sendText(httplib::Response& res, int status, std::string_view text) {
  sendBytes(res, status, std::string(text) + "\n", kText);
}

std::string nowText() { return Timestamp::nowUTC().rfc3339(); }

}  // namespace

std::string pickLocalIP(const std::vector<std::string>& ipv4InOrder) {
  for (const std::string& ip : ipv4InOrder) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    if (ip.starts_with("169.254.") || ip.starts_with("192.168.56.")) continue;
    return ip;
  }
  return "127.0.0.1";
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::vector<std::string> ips;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface may be listed without an address.
    if (!it->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ips.emplace_back(buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      // A mapped address (::ffff:a.b.c.d) holds its IPv4 part in the last four of its 16 bytes,
      // hence the offset of 12.
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) &&
          inet_ntop(AF_INET, sin6->sin6_addr.s6_addr + 12, buf, sizeof buf))
        ips.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  return pickLocalIP(ips);
}

bool bearerMatches(std::string_view header, std::string_view password) {
  constexpr std::string_view kScheme = "Bearer ";
  const size_t want = kScheme.size() + password.size();
  // The length difference must be seeded here, because the loop stops at the expected length: for
  // password "abc" it compares 10 bytes, and "Bearer abcd" would otherwise match.
  unsigned char diff = header.size() == want ? 0 : 1;
  // Always runs over the expected length, so the time says nothing about the bytes.
  for (size_t i = 0; i < want; ++i) {
    unsigned char expected = i < kScheme.size() ? kScheme[i] : password[i - kScheme.size()];
    unsigned char got = i < header.size() ? static_cast<unsigned char>(header[i]) : 0;
    diff |= expected ^ got;
  }
  return diff == 0;
}

// The thread uses the server through a raw pointer, so it must be joined before this is destroyed.
// Destroying a std::thread that is still joinable would also end the program.
struct SyncServerService::Running {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

// Folder errors land in ec and are dropped, so a failure here does not keep the service from being
// built.
SyncServerService::SyncServerService(SyncServerOptions options) : options_(std::move(options)) {
  std::error_code ec;
  fs::create_directories(options_.dataDir / "media", ec);
  if (!ec) fs::permissions(options_.dataDir / "media", fs::perms(0755), ec);
}

SyncServerService::~SyncServerService() { Stop(); }

Result<std::string> SyncServerService::Start(const std::string& password) {
  // Lock order is lifecycleMu_, then syncMu_. The listener thread takes only syncMu_, which is not
  // held during a join, so joining under lifecycleMu_ cannot deadlock.
  std::lock_guard life(lifecycleMu_);
  {
    std::lock_guard lock(syncMu_);
    if (isStarted_) return fail("sync server is already running");
  }
  if (running_) {  // a listener that failed on its own: clear it away
    running_->server->stop();
    if (running_->thread.joinable()) running_->thread.join();
    running_.reset();
  }
  // Refuses a password of nothing but white space; any other is used untrimmed.
  if (password.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return fail("sync password must not be empty");
  // This address is only for the URL and the log. The socket binds to options_.host.
  const std::string ip = options_.localIP ? options_.localIP() : GetLocalIP();
  const int port = options_.port ? options_.port() : config::SyncPort();

  auto server = std::make_unique<httplib::Server>();
  server->set_read_timeout(std::chrono::seconds(10));
  server->set_write_timeout(std::chrono::seconds(30));
  server->set_keep_alive_timeout(2);
  server->set_payload_max_length(options_.maxBodyBytes);

  auto files = std::make_shared<FileServerHandler>(options_.dataDir, nullptr);
  // The handlers hold copies of these pointers and no reference to the service. The same objects
  // serve every run, so LastSync keeps its answer across a restart.
  auto lastMu = lastMu_;
  auto last = last_;
  const size_t maxBody = options_.maxBodyBytes;

  // Runs before a body is read. The POST handler below makes no password check of its own and
  // relies on this one, so a new path must be added to the test here to be protected.
  server->set_pre_routing_handler([password, files, lastMu, last](const httplib::Request& req,
                                                                  httplib::Response& res) {
    const bool isSync = req.path == "/api/sync";
    const bool isMedia = req.path.starts_with("/api/media/");
    if (!isSync && !isMedia) return httplib::Server::HandlerResponse::Unhandled;
    if (!bearerMatches(req.get_header_value("Authorization"), password)) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"Quorvel Sync\"");
      sendText(res, 401, "Unauthorized (ungültiges Passwort)");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (isMedia) {
      FileRequest fr;
      // "/api/media/a.jpg" is served as "/media/a.jpg".
      fr.path = "/media/" + req.path.substr(std::string_view("/api/media/").size());
      writeFileResponse(req, res, files->serve(fr));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    if (req.method != "GET") {
      sendText(res, 405, "Method Not Allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    int64_t records = 0;
    auto body = sync::EncodeLocalPayload(&records);
    if (!body) {
      sendText(res, 500, body.error().message);
      return httplib::Server::HandlerResponse::Handled;
    }
    sendBytes(res, 200, std::move(*body), "application/json");
    std::lock_guard lock(*lastMu);
    *last = {{"at", nowText()}, {"kind", "get"}, {"sent", records}};
    return httplib::Server::HandlerResponse::Handled;
  });

  server->Post("/api/sync", [maxBody, lastMu, last](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
    std::string body;
    bool tooLarge = false;
    // The declared length only saves regrowth and flags an oversized body early. When it is absent
    // or unreadable, the count in the reader still enforces the bound.
    if (req.has_header("Content-Length")) {
      uint64_t declared = 0;
      const std::string v = req.get_header_value("Content-Length");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
      if (ec == std::errc() && declared > maxBody) tooLarge = true;
      else if (ec == std::errc()) body.reserve(static_cast<size_t>(declared));
    }
    // Past the bound the library reads the rest away unmerged, so the peer sees the answer.
    bool complete = reader([&](const char* data, size_t n) {
      // A body of exactly maxBody bytes is accepted; one byte more is not.
      if (body.size() + n > maxBody) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    // Tested before `complete`, since refusing a chunk also makes the reader report failure, and
    // that would answer 400 instead of 413.
    if (tooLarge) {
      log::warn("[Sync] request body too large", {{"limit", static_cast<unsigned long long>(maxBody)}});
      sendText(res, 413, "Request body too large");
      return;
    }
    if (!complete) {
      sendText(res, 400, "Invalid request body");
      return;
    }
    auto payload = sync::DecodePayload(body);
    body = std::string();
    if (!payload) {
      sendText(res, 400, "Invalid request body");
      return;
    }
    sync::MergeReport report = sync::Merge(*payload);
    sendBytes(res, sync::MergeStatusCode(report), sync::EncodeMergeAnswer(report), "application/json");
    std::lock_guard lock(*lastMu);
    *last = {{"at", nowText()},
             {"kind", "post"},
             {"received", report.received},
             {"stored", report.stored},
             {"kept_local", report.keptLocal},
             {"skipped_deleted", report.skippedDeleted},
             {"deleted", report.deleted},
             {"errors", report.errors.size()}};
  });

  // Nothing is published yet, so a failed bind leaves the service stopped and Start can be called
  // again.
  if (!server->bind_to_port(options_.host, port)) {
    std::string err = fmt::format("sync port {} cannot be opened (in use by another program?)", port);
    log::error("Sync server error", {{"err", err}});
    return fail(std::move(err));
  }

  auto running = std::make_unique<Running>();
  running->server = std::move(server);
  uint64_t generation = 0;
  {
    std::lock_guard lock(syncMu_);
    // Set before the thread exists, so a listener that fails at once finds its own number and can
    // clear isStarted_. A number that has moved on leaves the newer run's flag alone.
    generation = ++generation_;
    isStarted_ = true;
    port_ = port;
    syncURL_ = fmt::format("http://{}:{}", ip, port);
  }
  httplib::Server* svr = running->server.get();
  const std::string addr = fmt::format("{}:{}", ip, port);
  running->thread = std::thread([this, svr, addr, generation] {
    log::info("Sync server started", {{"addr", addr}});
    if (!svr->listen_after_bind()) {
      log::error("Sync server error", {{"err", "listener ended unexpectedly"}});
      std::lock_guard lock(syncMu_);
      if (generation_ == generation) isStarted_ = false;
    }
  });
  // running_ is touched only under lifecycleMu_, here and in Stop.
  running_ = std::move(running);
  std::lock_guard lock(syncMu_);
  return syncURL_;
}

// Also clears away a listener that ended on its own, where IsStarted is already false but the
// thread still has to be joined.
void SyncServerService::Stop() {
  std::lock_guard life(lifecycleMu_);
  if (!running_) return;
  // stop() ends the listener and waits for open requests; connections idle in keep-alive
  // end within their short timeout.
  running_->server->stop();
  if (running_->thread.joinable()) running_->thread.join();
  running_.reset();
  {
    std::lock_guard lock(syncMu_);
    ++generation_;
    isStarted_ = false;
    syncURL_.clear();
    port_ = 0;
  }
  log::info("[Sync] server stopped");
}

bool SyncServerService::IsStarted() {
  std::lock_guard lock(syncMu_);
  return isStarted_;
}

std::string SyncServerService::SyncURL() {
  std::lock_guard lock(syncMu_);
  // After a listener failure syncURL_ and port_ keep their old values, so both getters go by
  // isStarted_.
  return isStarted_ ? syncURL_ : std::string();
}

int SyncServerService::boundPort() {
  std::lock_guard lock(syncMu_);
  return isStarted_ ? port_ : 0;
}

// Returns a copy made under the lock; it is a JSON null until the first sync.
nlohmann::json SyncServerService::LastSync() {
  std::lock_guard lock(*lastMu_);
  return *last_;
}

}  // namespace quorvel::server
