/*
 * Lets plug-ins call a fixed set of application functions by name. RegisterSession ties a
 * plug-in's name, permissions and enabled flag to a random token; Request checks that token, finds
 * the method in the table, tests the write permission and passes the JSON parameters to the
 * handler. The handlers read their parameters and go on to the spot functions, the candidate store
 * or a guarded network request. sessionsMu_ covers the sessions and is free again before a handler
 * runs; dialogMu_ covers only the file dialog function.
 */
#include "services/plugin_gateway.h"

#include <chrono>
#include <cmath>

#include <openssl/rand.h>

#include "logger/logger.h"
#include "services/import/import_service.h"
#include "services/spot_service.h"

namespace quorvel::services {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kGetTimeout{8};
constexpr std::chrono::seconds kPostTimeout{30};

// One of the two names is enough, compared exactly; an empty list or any other text leaves the
// plug-in with the read methods.
bool grantsWrite(const std::vector<std::string>& permissions) {
  for (const auto& p : permissions) {
    if (p == "READ_WRITE" || p == "SYSTEM_ADMIN") return true;
  }
  return false;
}

// Parameters of another type than asked count as absent.
const json* param(const json& params, const char* key) {
  // Also covers a request whose params are null or an array. The returned pointer points into
  // params and is valid only as long as they are.
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// Empty text stands for absent, wrongly typed and truly empty alike, so callers treat all three
// the same.
std::string textParam(const json& params, const char* key) {
  const json* v = param(params, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double numberParam(const json& params, const char* key) {
  const json* v = param(params, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// A fractional number cut toward zero; nullopt when it lies beyond int64.
std::optional<int64_t> integral(double v) {
  double t = std::trunc(v);
  // Written as a negation so that NaN, which fails every comparison, is refused too. The bounds
  // lie just inside int64, whose limit is about 9.223e18, because casting a double beyond it is
  // undefined. 12.9 gives 12, -2.7 gives -2.
  if (!(t >= -9.2e18 && t <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Accepts ready-joined text as it is, or an array whose non-text entries are left out: ["a:1", 5,
// "b:2"] gives "a:1,b:2".
std::string joinTags(const json* tags) {
  if (!tags) return {};
  if (tags->is_string()) return tags->get<std::string>();
  if (!tags->is_array()) return {};
  std::string out;
  // Testing out.empty() instead would lose the comma after an empty first entry.
  bool first = true;
  for (const auto& t : *tags) {
    if (!t.is_string()) continue;
    if (!first) out += ',';
    out += t.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

}  // namespace

// Turns 16 random bytes into 32 lowercase hex digits, high half first: 0xaf becomes "af". A source
// passed in must report success as RAND_bytes does, with exactly 1.
Result<std::string> GenerateSecureToken(const std::function<int(unsigned char*, int)>& randomBytes) {
  unsigned char buf[16];
  int ok = randomBytes ? randomBytes(buf, sizeof buf) : RAND_bytes(buf, sizeof buf);
  if (ok != 1) return fail("secure random source failed: no session token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Fills in the spot functions that were not given, so handlers can call them untested. The file
// dialog gets no default; candidatesImport has to check for it.
PluginApiGateway::PluginApiGateway(PluginGatewayDeps deps) : deps_(std::move(deps)) {
  if (!deps_.createSpot) deps_.createSpot = [](const Spot& s) { return SpotService{}.CreateSpot(s); };
  if (!deps_.getSpot) deps_.getSpot = [](int64_t id) { return SpotService{}.GetSpotByID(id); };
  if (!deps_.listSpots) deps_.listSpots = [] { return SpotService{}.GetAllSpots(); };
  candidates_ = std::make_unique<PluginCandidateStore>(deps_.dataDir);
  http::ClientOptions o;
  o.useAppUserAgent = true;
  client_ = std::make_unique<http::Client>(std::move(o));
}

PluginApiGateway::~PluginApiGateway() = default;

Result<std::string> PluginApiGateway::RegisterSession(const std::string& name,
                                                      const std::vector<std::string>& permissions) {
  // Exclusive over both search and insert, so two registrations of one name cannot end up with two
  // sessions.
  std::unique_lock lock(sessionsMu_);
  for (auto& [token, s] : sessions_) {
    if (s.name == name) {
      // Registering again replaces the permissions but keeps the token and the enabled flag: a
      // plug-in that was switched off stays off.
      s.permissions = permissions;
      return token;
    }
  }
  auto token = GenerateSecureToken(deps_.randomBytes);
  // Without random bytes there is no session at all, rather than one with a guessable token.
  if (!token) {
    log::error("[APIGateway] no session token for plugin", {{"plugin", name}, {"err", token.error().message}});
    return std::unexpected(token.error());
  }
  sessions_.emplace(*token, PluginSession{name, *token, true, permissions});
  std::string perms;
  for (const auto& p : permissions) perms += (perms.empty() ? "" : ",") + p;
  log::info("[APIGateway] plugin registered", {{"plugin", name}, {"permissions", perms}});
  return *token;
}

Result<std::string> PluginApiGateway::TokenForPlugin(const std::string& name) const {
  std::shared_lock lock(sessionsMu_);
  for (const auto& [token, s] : sessions_) {
    if (s.name != name) continue;
    if (!s.enabled) return fail("plugin is disabled");
    return token;
  }
  // Dumping the name as JSON quotes and escapes it; the replace handler keeps dump from throwing
  // when the name is not valid UTF-8.
  return fail("no active session for plugin " + json(name).dump(-1, ' ', false, json::error_handler_t::replace));
}

// Hands back a copy, so the caller can use it after the lock is gone. Disabling the plug-in later
// stops its next request, not one already past this check.
Result<PluginSession> PluginApiGateway::VerifyToken(const std::string& token) const {
  std::shared_lock lock(sessionsMu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return fail("invalid session token");
  if (!it->second.enabled) return fail("plugin is disabled");
  return it->second;
}

// The token survives switching off, so switching on again makes the same token work. An unknown
// name changes nothing.
void PluginApiGateway::TogglePlugin(const std::string& name, bool enabled) {
  std::unique_lock lock(sessionsMu_);
  for (auto& [token, s] : sessions_) {
    if (s.name != name) continue;
    s.enabled = enabled;
    log::info("[APIGateway] plugin enabled status changed", {{"plugin", name}, {"enabled", enabled}});
    return;
  }
}

// Does not look at the enabled flag: a disabled plug-in still reports its own permissions, and
// only an unknown name gets the fallback.
std::vector<std::string> PluginApiGateway::GetPluginPermissions(const std::string& name) const {
  std::shared_lock lock(sessionsMu_);
  for (const auto& [token, s] : sessions_) {
    if (s.name == name) return s.permissions;
  }
  return {"READ_ONLY"};
}

// Takes the lock twice, once per call, so the answer holds only for the moment it was made.
bool PluginApiGateway::IsEnabledSession(const std::string& name) const {
  auto token = TokenForPlugin(name);
  return token && VerifyToken(*token).has_value();
}

void PluginApiGateway::setOpenFileDialog(std::function<Result<std::string>(const std::string&)> openFile) {
  std::lock_guard lock(dialogMu_);
  deps_.openFile = std::move(openFile);
}

// The bool marks methods that need write permission, and Request relies on it alone; a new handler
// needs an entry here with the right flag to be reachable. The table is built once, at the first
// call.
const std::vector<PluginApiGateway::Method>& PluginApiGateway::methods() {
  static const std::vector<Method> table = {
      {"spots.get", false, &PluginApiGateway::spotsGet},
      {"spots.list", false, &PluginApiGateway::spotsList},
      {"network.get", false, &PluginApiGateway::networkGet},
      {"network.post", false, &PluginApiGateway::networkPost},
      {"osint.db.list", false, &PluginApiGateway::candidatesList},
      {"spots.create", true, &PluginApiGateway::spotsCreate},
      {"osint.db.clear", true, &PluginApiGateway::candidatesClear},
      {"osint.db.insert", true, &PluginApiGateway::candidatesInsert},
      {"osint.db.uninstall", true, &PluginApiGateway::candidatesUninstall},
      {"osint.db.import_file", true, &PluginApiGateway::candidatesImport},
  };
  return table;
}

Result<json> PluginApiGateway::Request(const std::string& token, const std::string& method, const json& params) {
  bool canWrite = false;
  {
    auto session = VerifyToken(token);  // holds the lock only while checking
    if (!session) return wrap("unauthorized", session.error());
    canWrite = grantsWrite(session->permissions);
  }
  const Method* found = nullptr;
  for (const auto& m : methods()) {
    if (m.name == method) found = &m;
  }
  // Without write permission every name that is no read method is refused alike, so a
  // read-only plug-in cannot probe which write methods exist.
  if ((!found || found->write) && !canWrite) {
    return failf("unauthorized: write permission (READ_WRITE) required for method '{}'", method);
  }
  if (!found) return failf("unsupported API method: {}", method);
  return (this->*found->run)(params);
}

Result<json> PluginApiGateway::spotsGet(const json& params) {
  const json* id = param(params, "id");
  if (!id) return fail("missing parameter: id");
  if (!id->is_number()) return fail("invalid parameter type: id");
  // A fraction is dropped, so 7.9 asks for spot 7; a number beyond int64 cannot be an id and gets
  // the same answer as an unknown one.
  auto n = integral(id->get<double>());
  if (!n) return fail("spot not found");
  auto spot = deps_.getSpot(*n);
  if (!spot) return std::unexpected(spot.error());
  // Two levels: the Result above tells whether the lookup worked, the optional inside whether
  // there is such a spot.
  if (!*spot) return fail("spot not found");
  return json(**spot);
}

Result<json> PluginApiGateway::spotsList(const json&) {
  auto all = deps_.listSpots();
  if (!all) return std::unexpected(all.error());
  return json(*all);
}

Result<json> PluginApiGateway::networkGet(const json& params) { return fetch(params, false); }
Result<json> PluginApiGateway::networkPost(const json& params) { return fetch(params, true); }

Result<json> PluginApiGateway::candidatesList(const json& params) {
  return candidates_->List(textParam(params, "query"), textParam(params, "category"));
}

// Only the codename is required; coordinates that are missing or no numbers become 0.
Result<json> PluginApiGateway::spotsCreate(const json& params) {
  std::string codename = textParam(params, "codename");
  if (codename.empty()) return fail("missing required parameter: codename");
  // What the request does not carry gets what the spot editor starts a new spot with:
  // the table refuses empty enumerations. No hook fires for a plug-in's own spot.
  Spot s = importDefaults();
  s.Codename = std::move(codename);
  s.Latitude = numberParam(params, "latitude");
  s.Longitude = numberParam(params, "longitude");
  // Assigned only when not empty, so the default set above is not overwritten with an empty text.
  if (auto status = textParam(params, "status"); !status.empty()) s.Status = std::move(status);
  if (auto category = textParam(params, "category"); !category.empty()) s.Category = std::move(category);
  auto id = deps_.createSpot(s);
  if (!id) return std::unexpected(id.error());
  // The answer is built from the local spot, not read back, so the new id has to be put in by
  // hand.
  s.ID = *id;
  return json(s);
}

Result<json> PluginApiGateway::candidatesClear(const json&) {
  if (auto st = candidates_->Clear(); !st) return std::unexpected(st.error());
  return true;
}

// Absent fields are stored as empty text or 0, not as NULL, which List would refuse.
Result<json> PluginApiGateway::candidatesInsert(const json& params) {
  PluginCandidate c;
  c.id = textParam(params, "id");
  c.name = textParam(params, "name");
  c.source = textParam(params, "source");
  c.lastSeen = textParam(params, "lastSeen");
  c.latitude = numberParam(params, "latitude");
  c.longitude = numberParam(params, "longitude");
  // A fraction is cut, so 12.9 is stored as 12; a score beyond int64 becomes 0.
  c.score = integral(numberParam(params, "score")).value_or(0);
  c.tags = joinTags(param(params, "tags"));
  if (auto st = candidates_->Insert(c); !st) return std::unexpected(st.error());
  return true;
}

// Removes the data only; the plug-in's session stays valid.
Result<json> PluginApiGateway::candidatesUninstall(const json&) {
  if (auto st = candidates_->Uninstall(); !st) return std::unexpected(st.error());
  return true;
}

// Ignores the parameters: the path comes from the dialog, so a plug-in cannot name a file itself.
Result<json> PluginApiGateway::candidatesImport(const json&) {
  std::function<Result<std::string>(const std::string&)> openFile;
  {
    std::lock_guard lock(dialogMu_);
    // Copied under the lock and called after it, because a dialog may stay open for long and would
    // otherwise block setOpenFileDialog.
    openFile = deps_.openFile;
  }
  if (!openFile) return fail("application context is not ready");
  auto path = openFile("Overpass Turbo JSON-Export auswählen");
  if (!path) return std::unexpected(path.error());
  // An empty path means no file was chosen and counts as an import of zero rows, not as an error.
  if (path->empty()) return 0;
  auto n = candidates_->ImportFile(*path);
  if (!n) return std::unexpected(n.error());
  return *n;
}

// Shared by both network methods, which differ in time-out, body and headers. Only the response
// body goes back to the plug-in, as a JSON string and not parsed; status and headers are not
// passed on.
Result<json> PluginApiGateway::fetch(const json& params, bool post) {
  const json* url = param(params, "url");
  if (!url || !url->is_string()) return fail("missing parameter: url");
  http::Request req;
  req.url = url->get<std::string>();
  req.timeout = post ? kPostTimeout : kGetTimeout;
  req.maxBodyBytes = kPluginNetworkMaxBody;
  req.failOnOversize = true;
  if (post) {
    req.method = "POST";
    req.body = textParam(params, "body");
    req.headers.emplace_back("Accept", "application/json");
    // Without a contentType parameter no such header is added here.
    if (auto type = textParam(params, "contentType"); !type.empty()) req.headers.emplace_back("Content-Type", type);
  }
  // The guard checks every hop and pins each connection to the addresses it checked.
  auto resp = GuardedSend(*client_, std::move(req), deps_.guard);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

PluginApiGateway& pluginGateway() {
  // Built on the first call, which C++ makes safe across threads. It is given no dependencies, so
  // the constructor's defaults apply.
  static PluginApiGateway gateway;
  return gateway;
}

}  // namespace quorvel::services
