/*
 * Runs a self-update as three calls that build on each other: a check stores the parsed manifest,
 * a download needs that manifest and leaves the path of a verified file, and applying needs that
 * path. The shared state sits behind one mutex, held only for short reads and writes, not during
 * network, disk or event work. A download streams through a sink that picks its route at the first
 * body block: a web page is collected in memory and searched for a confirmation form, which is
 * followed once, while other content goes to disk and into the hash.
 */
#include "services/update_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <re2/re2.h>

#include "config/config.h"
#include "logger/logger.h"
#include "platform/core/signature.h"
#include "services/update_digest.h"
#include "services/update_swap.h"
#include "util/utf8.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using update::UpdateManifest;

constexpr std::size_t kManifestLimit = 1048576;
constexpr std::size_t kPageLimit = 1048576;
constexpr auto kCheckTimeout = 10s;
constexpr auto kDownloadTimeout = 30min;
constexpr auto kProgressEvery = 250ms;
// One fixed name in the program's folder: a new download overwrites the last, and the swap renames
// within a single directory.
constexpr const char* kDownloadName = "Quorvel_update";

constexpr std::string_view kDriveMessage =
    "Der Download lieferte eine Webseite statt der Anwendung. Bei Google Drive muss die Datei auf "
    "\"Jeder mit dem Link\" freigegeben sein";
constexpr std::string_view kPageAgainMessage =
    "Der Download lieferte auch nach der Bestätigung eine Webseite. Freigabe der Datei prüfen";

// Compares the prefix only, since the header may go on with a charset, as in "text/html;
// charset=utf-8".
bool istHTML(const http::Response& r) { return r.header("Content-Type").starts_with("text/html"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Text made only of blanks becomes empty, so a blank hash in the manifest counts as no hash.
std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Zero, surrogates and values above 0x10FFFF are no usable characters and become U+FFFD, so "&#0;"
// or "&#xD800;" cannot put invalid UTF-8 into the result.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  utf8::append(out, static_cast<char32_t>(cp));
}

// The entities a form's attributes carry in practice: the five named ones and numeric ones.
std::string entitiesDecoded(std::string_view s) {
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    // An ampersand with no semicolon within the next 10 characters is plain text. Only the "&" is
    // copied here and the loop goes on behind it, so "a&b" stays whole while "a&amp;b" becomes
    // "a&b".
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The digits must be used up completely: "&#x41;" gives "A", but "&#4z;" falls through and
      // is copied unchanged.
      if (!digits.empty() && end && *end == '\0') {
        appendUtf8(out, cp);
        i = semi;
        continue;
      }
    } else if (auto it = kNamed.find(name); it != kNamed.end()) {
      out += it->second;
      i = semi;
      continue;
    }
    out.push_back('&');
  }
  return out;
}

}  // namespace

// Takes the first form that has a quoted action, collects its hidden inputs and appends them to
// the action as a query. An action "/get" with the inputs id=7 and confirm=t gives
// "/get?confirm=t&id=7", in the map's key order. Without a form, or with an empty action or id,
// the result is empty, which ladeDatei reports as a missing share permission.
std::string driveBestaetigungsURL(std::string_view page) {
  static const RE2 form(R"re((?is)<form[^>]*\baction="([^"]+)"[^>]*>(.*?)</form>)re");
  static const RE2 name(R"re((?i)\bname="([^"]*)")re");
  static const RE2 value(R"re((?i)\bvalue="([^"]*)")re");
  std::string actionRaw, inner;
  if (!RE2::PartialMatch(page, form, &actionRaw, &inner)) return {};
  std::string action = entitiesDecoded(actionRaw);
  if (action.empty()) return {};
  std::map<std::string, std::string> params;
  re2::StringPiece rest(inner);
  re2::StringPiece input;
  // The hidden-input pattern with one group around it, so each match can be taken apart.
  static const RE2 hidden(R"re((?is)(<input[^>]*\btype="hidden"[^>]*>))re");
  while (RE2::FindAndConsume(&rest, hidden, &input)) {
    std::string n, v;
    // An input without a name is skipped; one without a value is kept with an empty value. When a
    // name occurs twice, the later input wins.
    if (!RE2::PartialMatch(input, name, &n)) continue;
    RE2::PartialMatch(input, value, &v);
    params[entitiesDecoded(n)] = entitiesDecoded(v);
  }
  auto id = params.find("id");
  if (id == params.end() || id->second.empty()) return {};
  // An action that already has a query is extended with "&", so its own parameters are kept.
  std::string out = action + (action.find('?') == std::string::npos ? "?" : "&");
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += "&";
    first = false;
    out += http::queryEscape(k) + "=" + http::queryEscape(v);
  }
  return out;
}

nlohmann::json toJson(const UpdateInfo& info) {
  nlohmann::json j = {{"available", info.available},
                      {"current_version", info.currentVersion},
                      {"latest_version", info.latestVersion},
                      {"release_date", info.releaseDate},
                      {"changelog", nullptr},
                      {"size_bytes", info.sizeBytes},
                      {"error", info.error}};
  if (info.changelog) j["changelog"] = *info.changelog;
  return j;
}

// Fills in the client and the address source, so the other methods call both without a null check.
// An empty programPath and a null quit stay as they are and are resolved at the point of use.
UpdateService::UpdateService(UpdateServiceOptions options) : options_(std::move(options)) {
  if (!options_.client) options_.client = http::makeServiceClient(kDownloadTimeout);
  if (!options_.manifestURL) options_.manifestURL = [] { return config::UpdateManifestURL(); };
}

void UpdateService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

// The context is copied under the lock and called after its release, so a handler that calls back
// into the service cannot deadlock on mu_.
void UpdateService::emit(std::string_view event, const nlohmann::json& payload) {
  WindowContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->emit(event, payload);
}

// Both the download and the swap take their folder from here, which keeps the new file beside the
// program it replaces.
Result<std::filesystem::path> UpdateService::programPath() const {
  if (!options_.programPath.empty()) return options_.programPath;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

// Every failure is returned as text in info.error, with available left false. A failed check
// leaves the manifest of an earlier successful one in place.
UpdateInfo UpdateService::CheckForUpdate() {
  UpdateInfo info;
  info.currentVersion = std::string(config::kAppVersion);
  std::string address = options_.manifestURL();
  if (address.empty()) {
    info.error = "Keine Update-Adresse hinterlegt.";
    return info;
  }
  auto parts = http::parseURL(address);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    info.error = "Update-Adresse ist ungültig.";
    return info;
  }
  http::Request req;
  req.url = update::ohneZwischenspeicher(
      address, std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count());
  req.timeout = kCheckTimeout;
  req.headers = {{"User-Agent", config::UserAgent()}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  req.maxBodyBytes = kManifestLimit;  // a longer body is cut there
  auto resp = options_.client->send(std::move(req));
  if (!resp) {
    log::info("[Update] Prüfung nicht möglich", {{"err", resp.error().message}});
    info.error = "Update-Server nicht erreichbar.";
    return info;
  }
  if (resp->status != 200) {
    info.error = fmt::format("Update-Server antwortete mit HTTP {}.", resp->status);
    return info;
  }
  auto manifest = update::leseManifest(resp->body);
  if (!manifest) {
    // A page instead of the version file usually means the address is not shared publicly. Looking
    // for "<html" in the first 200 bytes gives that case its own message instead of the parser's.
    if (lower(std::string_view(resp->body).substr(0, 200)).find("<html") != std::string::npos) {
      info.error = "Update-Adresse liefert eine Webseite statt der Versionsdatei — Freigabe prüfen.";
    } else {
      info.error = manifest.error().message;
    }
    return info;
  }
  {
    // Stored whether or not the version is newer: DownloadUpdate relies on this copy and makes no
    // version comparison of its own.
    std::lock_guard lock(mu_);
    manifest_ = *manifest;
  }
  info.latestVersion = manifest->version;
  info.releaseDate = manifest->releaseDate;
  if (!manifest->changelog.empty()) info.changelog = manifest->changelog;
  info.sizeBytes = manifest->sizeBytes;
  info.available = update::isNewer(manifest->version, info.currentVersion);
  log::info("[Update] Prüfung abgeschlossen",
            {{"aktuell", info.currentVersion}, {"angeboten", manifest->version}, {"neuer", info.available}});
  return info;
}

// Runs one download at a time. The manifest is copied under the lock, so a check that finishes
// meanwhile cannot change the address, hash or signature this download is held to.
Status UpdateService::DownloadUpdate() {
  UpdateManifest manifest;
  {
    std::lock_guard lock(mu_);
    if (downloading_) return fail("Es läuft bereits ein Download");
    if (!manifest_) return fail("Es liegt keine Versionsinformation vor — bitte erneut prüfen");
    manifest = *manifest_;
    downloading_ = true;
  }
  // Clears the flag on every return path. It is created only after this call has set the flag, so
  // a call refused above cannot release the running download, and after the lock's scope has
  // ended, because the destructor takes mu_ again.
  struct Done {
    UpdateService* s;
    ~Done() {
      std::lock_guard lock(s->mu_);
      s->downloading_ = false;
    }
  } done{this};

  // Set once the target file has been opened. If the download fails before that, it stays empty
  // and nothing is deleted.
  std::optional<std::filesystem::path> target;
  auto path = ladeDatei(manifest, target);
  if (!path) {
    if (target) {
      std::error_code ec;
      std::filesystem::remove(*target, ec);
    }
    log::error("[Update] Download fehlgeschlagen", {{"err", path.error().message}});
    return std::unexpected(path.error());
  }
  {
    // Published only after all checks have passed, and before the event, so a listener that asks
    // IsUpdateReady at once gets true.
    std::lock_guard lock(mu_);
    readyFile_ = *path;
  }
  emit("update:ready", manifest.version);
  log::info("[Update] bereit zur Installation", {{"datei", path->string()}, {"version", manifest.version}});
  return {};
}

namespace {

// 52428800 of 209715200 bytes gives 25. An unknown total (-1) or zero gives 0, and a body longer
// than announced stays at 100.
nlohmann::json fortschritt(std::int64_t loaded, std::int64_t total) {
  std::int64_t percent = 0;
  if (total > 0) percent = std::min<std::int64_t>(100, loaded * 100 / total);
  return {{"loaded", loaded}, {"total", total}, {"percent", percent}};
}

}  // namespace

// One GET: a page (text/html) is kept in memory up to 1 MiB, anything else streams into
// the target file through the digest. The sink reports its own failures in `failure`.
struct UpdateService::Target {
  UpdateService* service = nullptr;
  const UpdateManifest* manifest = nullptr;
  std::optional<std::filesystem::path>* path = nullptr;
  bool pageAllowed = true;

  bool isPage = false;
  std::string page;
  // The page reached its limit and the sink stopped the transfer itself. That is no failure: the
  // form is searched for in the part already kept.
  bool pageFull = false;
  bool streaming = false;  // the file is open and the body is flowing into it
  std::optional<Error> failure;

  int fd = -1;
  std::int64_t total = 0;
  // Used only for the progress percentage; -1 means unknown. The size limit is checked against the
  // bytes that really arrive.
  std::int64_t expected = -1;
  std::optional<update::BackgroundSha256> digest;  // runs while the body streams
  std::chrono::steady_clock::time_point lastEvent;

  ~Target() {
    if (fd >= 0) ::close(fd);
  }

  // The sink can only answer true or false, so the reason is kept here for ladeDatei to return.
  bool stop(Error e) {
    failure = std::move(e);
    return false;
  }

  Status open(const http::Response& head) {
    auto program = service->programPath();
    if (!program) return wrap("Eigener Programmpfad nicht ermittelbar", program.error());
    *path = program->parent_path() / kDownloadName;
    // O_TRUNC drops leftovers of an earlier download, and O_NOFOLLOW makes the open fail if the
    // name is a symbolic link. The execute bits are missing on purpose; the swap script sets them
    // later.
    fd = ::open((*path)->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      path->reset();  // nothing was created that is ours to remove
      return wrap("Zieldatei nicht schreibbar", Error(std::strerror(errno)));
    }
    // The manifest's size comes first and Content-Length is the fallback. The header must be a
    // whole, non-negative number, so "12a" leaves the size unknown.
    if (manifest->sizeBytes >= 1) {
      expected = manifest->sizeBytes;
    } else if (std::string len = head.header("Content-Length"); !len.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(len.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) expected = v;
    }
    digest.emplace();
    streaming = true;
    lastEvent = std::chrono::steady_clock::now();
    return {};
  }

  // Called for each piece of the body. The first call settles the route by status and content
  // type; later calls find isPage or streaming set and skip that part. Returning false ends the
  // transfer.
  bool block(const http::Response& head, std::string_view data) {
    if (!streaming && !isPage) {
      if (head.status != 200) return stop(Error(fmt::format("Download antwortete mit HTTP {}", head.status)));
      if (istHTML(head)) {
        if (!pageAllowed) return stop(Error(std::string(kPageAgainMessage)));
        isPage = true;
      } else if (auto s = open(head); !s) {
        return stop(s.error());
      }
    }
    if (isPage) {
      // Cannot underflow, because page never grows beyond the limit. A page of exactly 1 MiB still
      // counts as complete.
      size_t room = kPageLimit - page.size();
      page.append(data.substr(0, room));
      if (data.size() > room) {
        pageFull = true;
        return false;
      }
      return true;
    }
    // Counted before writing, so the piece that crosses the limit does not reach the disk.
    total += static_cast<std::int64_t>(data.size());
    if (total > service->options_.maxDownloadBytes) {
      return stop(Error("Download ist unerwartet groß — abgebrochen"));
    }
    // write may take only part of the data. The digest gets exactly the bytes that were written,
    // so hash and file cover the same content.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return stop(wrap("Schreiben fehlgeschlagen", Error(std::strerror(errno))).error());
      digest->feed(data.substr(0, static_cast<size_t>(n)));
      data.remove_prefix(static_cast<size_t>(n));
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastEvent > kProgressEvery) {
      service->emit("update:progress", fortschritt(total, expected));
      lastEvent = now;
    }
    return true;
  }
};

// Makes at most two requests: the manifest's address and, if that yields a confirmation page, the
// address built from its form. Afterwards the file is closed and checked. On failure the caller
// removes whatever targetPath names.
Result<std::filesystem::path> UpdateService::ladeDatei(const UpdateManifest& manifest,
                                                       std::optional<std::filesystem::path>& targetPath) {
  std::string address = manifest.downloadUrl;
  std::optional<Target> t;
  for (int round = 0; round < 2; ++round) {
    // A fresh Target for each round, so page text and flags of the first answer do not leak into
    // the second.
    t.emplace();
    t->service = this;
    t->manifest = &manifest;
    t->path = &targetPath;
    t->pageAllowed = round == 0;

    auto parts = http::parseURL(address);
    if (!parts) return wrap("Download-Adresse ist ungültig", parts.error());
    if (parts->scheme != "http" && parts->scheme != "https")
      return wrap("Download-Adresse ist ungültig", Error("nur http und https sind erlaubt"));
    http::Request req;
    req.url = address;
    req.headers = {{"User-Agent", config::UserAgent()}};
    req.maxBodyBytes = kPageLimit;  // what an error answer may keep
    Target* tp = &*t;
    req.onBody = [tp](const http::Response& head, std::string_view data) { return tp->block(head, data); };
    auto resp = options_.client->send(std::move(req));

    // Checked before the client's own result, since a stop by the sink has a more precise reason
    // than the broken transfer it causes.
    if (t->failure) return std::unexpected(*t->failure);
    if (!resp && !t->pageFull) {
      if (t->streaming) return wrap("Verbindung abgebrochen", resp.error());
      if (t->isPage) return wrap("Bestätigungsseite nicht lesbar", resp.error());
      return wrap("Download nicht möglich", resp.error());
    }
    if (resp && resp->status != 200) return failf("Download antwortete mit HTTP {}", resp->status);
    if (resp && !t->streaming && !t->isPage) {
      // 200 with an empty body: the sink never ran.
      if (istHTML(*resp)) {
        if (round == 1) return fail(std::string(kPageAgainMessage));
        t->isPage = true;
      } else if (auto s = t->open(*resp); !s) {
        return std::unexpected(s.error());
      }
    }
    // The loop is left only here or by a return, as a page in the second round is refused. The
    // code below can therefore count on an open file and a running digest.
    if (t->streaming) break;
    std::string follow = driveBestaetigungsURL(t->page);
    if (follow.empty()) return fail(std::string(kDriveMessage));
    address = follow;
  }

  // The descriptor is taken out of the Target first, so its destructor does not close it a second
  // time. close is checked because a delayed write error may show up only there.
  int fd = t->fd;
  t->fd = -1;
  if (::close(fd) != 0) return wrap("Datei ließ sich nicht abschließen", Error(std::strerror(errno)));
  // The signature is read from the finished file while the hash thread catches up; the
  // verdicts are then taken in their fixed order, hash first.
  auto klasse = signaturVon(*targetPath, manifest.signature);
  std::string digest = t->digest->finish();
  std::string want = lower(trimmed(manifest.sha256));
  if (!want.empty() && want != digest) {
    return fail("Prüfsumme stimmt nicht überein — Download verworfen");
  }
  if (auto s = pruefeSignatur(klasse); !s) return std::unexpected(s.error());
  // The throttled events may have stopped short of the end, and the size may have been unknown.
  // Passing the real total twice gives 100 percent for any non-empty file.
  emit("update:progress", fortschritt(t->total, t->total));
  return *targetPath;
}

// A missing key is returned as an error like a failed check, so pruefeSignatur turns both into a
// refusal.
Result<signature::Class> UpdateService::signaturVon(const std::filesystem::path& file, const std::string& sig) {
  auto key = signature::trustedPublicKey();
  if (!key) return std::unexpected(key.error());
  return signature::verifyFile(file, sig, *key);
}

Status UpdateService::pruefeSignatur(const Result<signature::Class>& cls) {
  if (!cls) return wrap("Signatur der heruntergeladenen Datei nicht prüfbar", cls.error());
  if (*cls == signature::Class::Modified)
    return fail("Die heruntergeladene Datei wurde nach dem Signieren verändert — Update abgebrochen");
  // This build is signed, so an unsigned file is always refused.
  if (*cls == signature::Class::Unsigned)
    return fail("Die heruntergeladene Datei ist nicht signiert, die laufende Fassung aber schon — Update abgebrochen");
  log::info("[Update] Signatur geprüft",
            {{"laufend", signature::label(signature::Class::Valid)}, {"neu", signature::label(*cls)}});
  return {};
}

// Tells only that a path was stored; ApplyUpdate checks that the file still exists.
bool UpdateService::IsUpdateReady() {
  std::lock_guard lock(mu_);
  return !readyFile_.empty();
}

// The order matters: the script must be written and running, with this process's id to wait for,
// before the program is told to end. If any step fails, the program keeps running.
Status UpdateService::ApplyUpdate() {
  std::filesystem::path ready;
  {
    std::lock_guard lock(mu_);
    ready = readyFile_;
  }
  if (ready.empty()) return fail("Es liegt keine heruntergeladene Fassung bereit");
  struct stat st {};
  if (::stat(ready.c_str(), &st) != 0) return fail("Die heruntergeladene Datei ist nicht mehr auffindbar");
  auto program = programPath();
  if (!program) return wrap("Eigener Programmpfad nicht ermittelbar", program.error());
  auto script = update::schreibeTauschSkript(program->parent_path());
  if (!script) return std::unexpected(script.error());
  auto started = update::starteTauschSkript(*script, *program, ready, ::getpid());
  if (!started) return std::unexpected(started.error());
  log::info("[Update] Austausch angestoßen, Anwendung wird beendet");
  // Copied so that the detached thread holds no reference to the service, which may be gone when
  // the 400 ms are over.
  auto quit = options_.quit;
  std::thread([quit] {
    std::this_thread::sleep_for(400ms);
    if (quit) quit();
    else std::_Exit(0);
  }).detach();
  return {};
}

}  // namespace quorvel
