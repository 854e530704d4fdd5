/*
 * Sends HTTP requests with libcurl, following redirects in its own loop so that each hop can be
 * checked, pinned to given addresses and stripped of credentials. A hop takes a transfer handle
 * from an idle pool, or a private one when its addresses are restricted, and drives it until it
 * ends or a cancel wakes it. The curl callbacks run inside that loop and report back through a
 * state struct on the sender's stack. One deadline spans all the hops. The pool and the cancel
 * token have a mutex each, since other threads may use them during a transfer.
 */
#include "platform/core/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/config.h"

namespace quorvel::http {
namespace {

// curl's global setup must happen once, before other curl use. Both the client constructor and
// parseURL come through here, because parseURL can be called with no client in existence.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts to unsigned char matter: tolower on a negative char is undefined behaviour.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appending to a non-empty list returns the same head, so the old pointer must be released before
// reset, which would otherwise free the list just stored. On a null result curl leaves the old
// list intact and it stays owned here. curl copies the text, so line may be a temporary.
void slistAppend(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    (void)list.release();
    list.reset(next);
  }
}

// State one hop's callbacks share with the transfer loop.
struct HopState {
  // The pointers are borrowed from send's locals and its request, so they hold only while that hop
  // runs.
  Response* response = nullptr;
  // Zero means no limit.
  std::size_t maxBody = 0;
  bool limitHit = false;
  const CancelToken* cancel = nullptr;
  // Points at the request's function, which may itself be empty; the callbacks therefore test both
  // the pointer and the function. The same goes for sink.
  const std::function<bool(std::string_view)>* accept = nullptr;
  bool refused = false;
  CURL* easy = nullptr;
  const std::function<bool(const Response&, std::string_view)>* sink = nullptr;
  bool sinkStopped = false;
};

// Returning anything other than len makes curl end the transfer with a write error; the flags set
// here tell send which of the two reasons applied.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t len = size * count;
  if (st->sink && *st->sink) {
    long status = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
    // Only a 2xx body goes to the sink. Redirect and error bodies are collected in the response
    // instead, so the caller can still read an error text.
    if (status >= 200 && status < 300) {
      // The sink sees the response before send has completed it: status and headers are there, but
      // url is not set yet.
      st->response->status = static_cast<int>(status);
      if ((*st->sink)(*st->response, std::string_view(data, len))) return len;
      st->sinkStopped = true;
      return 0;
    }
  }
  std::string& body = st->response->body;
  // With a limit of 10, 8 bytes stored and 5 arriving, the first 2 are kept and the limit counts
  // as hit. A body of exactly 10 bytes does not trip it.
  if (st->maxBody != 0 && body.size() + len > st->maxBody) {
    body.append(data, st->maxBody - body.size());
    st->limitHit = true;
    return 0;  // ends the transfer; the caller decides whether that is an error
  }
  body.append(data, len);
  return len;
}

// Called once per header line. "Content-Type: text/html" is stored as that name and value, with
// the line ending and outer blanks removed. Each path returns len, as any other count would abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    st->response->headers.clear();  // a new response begins (after 1xx or a proxy's answer)
    return len;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto colon = line.find(':');
  // Skips the blank line that closes the headers, and lines with no name.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st->response->headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// A non-zero return makes curl abort, which covers a cancel that arrives while curl_multi_perform
// is busy rather than waiting.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<HopState*>(user);
  return (st->cancel && st->cancel->cancelled()) ? 1 : 0;
}

// Gives an empty text for families other than IPv4 and IPv6, which onOpenSocket treats as a
// refusal.
std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Every connection of a guarded hop passes here, whatever curl resolved or was told.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* st = static_cast<HopState*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && st->accept && *st->accept) {
    std::string ip = sockaddrText(&addr->addr);
    if (ip.empty() || !(*st->accept)(ip)) {
      // The flag lets send report the refusal instead of curl's general connection error. Since
      // send tests it before the result, one refused address fails the hop even if another one
      // connected.
      st->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// Expects an IPv6 address without brackets, the form parseURL returns: "::1" matches, "[::1]" does
// not.
bool isIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Scheme and port are part of the key, so http and https on one host differ, as do two ports. A
// URL that does not parse gives an empty key.
std::string hostKeyOf(const std::string& url) {
  auto parts = parseURL(url);
  if (!parts) return {};
  return parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- CancelToken ----

void CancelToken::cancel() {
  // The flag is set before the lock is taken. A subscriber that got the lock first is in the list
  // and is woken; one that comes later sees the flag. Neither can miss the cancel.
  flag_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  for (auto& [id, wake] : wakers_) wake();
}

// Returns 0 when the token is already cancelled, and wake is then neither stored nor called; send
// takes 0 as a cancel.
std::size_t CancelToken::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (flag_.load(std::memory_order_acquire)) return 0;
  std::size_t id = nextId_++;
  wakers_.emplace_back(id, std::move(wake));
  return id;
}

// Wakers run under the same lock, so once this returns no other thread is still inside the removed
// one and what it captured may be destroyed.
void CancelToken::unsubscribe(std::size_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

// ---- URL helpers ----

Result<UrlParts> parseURL(std::string_view url) {
  globalInit();
  CURLU* h = curl_url();
  if (!h) return fail("out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(h, &curl_url_cleanup);
  std::string text(url);
  // The flag admits schemes curl cannot transfer, so that send can reject them by name instead of
  // with a general parse error.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return fail("missing host");
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));

  UrlParts out;
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* v = nullptr;
    // A missing part is reported by curl as an error and becomes an empty text here. Otherwise
    // curl allocates the string, which must be given back with curl_free.
    if (curl_url_get(h, which, &v, flags) != CURLUE_OK || !v) return {};
    std::string s(v);
    curl_free(v);
    return s;
  };
  out.scheme = lower(part(CURLUPART_SCHEME, 0));
  out.host = lower(part(CURLUPART_HOST, 0));
  // curl returns an IPv6 host as "[::1]"; it is kept as "::1", the form inet_pton takes.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // The flag fills in the scheme's default when the URL names no port, so https gives 443. A
  // scheme without a known default leaves the port 0.
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::atoi(port.c_str());
  out.pathAndQuery = part(CURLUPART_PATH, 0);
  std::string query = part(CURLUPART_QUERY, 0);
  if (!query.empty()) out.pathAndQuery += "?" + query;
  return out;
}

// Works byte by byte with a space as plus, as in form data: "a b&c" becomes "a+b%26c". A UTF-8
// character becomes one escape per byte, and three output characters per input byte is the most
// that can be needed.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns the first match, ignoring case. An empty result means either no such header or one with
// an empty value.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// ---- Client ----

// A transfer handle driven through its own multi handle, so a cancel can wake the wait at
// once; the multi keeps the one connection for reuse.
struct Client::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string hostKey;
  Clock::time_point idleSince{};

  Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    // The easy handle must already be detached from the multi; send removes it on its way out of
    // each transfer.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  bool ok() const { return easy && multi; }
};

Client::Client(ClientOptions options) : options_(std::move(options)) { globalInit(); }

// Defined here because destroying the pool needs the full Handle type, which only this source file
// has.
Client::~Client() = default;

// Handles past their idle time still count until the next acquire or release sweeps them out.
std::size_t Client::idleHandles() const {
  std::lock_guard lock(poolMu_);
  return idle_.size();
}

std::unique_ptr<Client::Handle> Client::acquire(const std::string& hostKey) {
  std::vector<std::unique_ptr<Handle>> expired;  // closed outside the lock
  std::unique_ptr<Handle> out;
  {
    std::lock_guard lock(poolMu_);
    takeExpired(expired);
    // Newest handle of the same host first: its connection is the likeliest to be alive.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->hostKey == hostKey) {
        out = std::move(*it);
        // A reverse iterator's base() lies one past its element, so the step forward is needed to
        // erase the handle just taken.
        idle_.erase(std::next(it).base());
        break;
      }
    }
    // With no match, the front handle, idle the longest, is taken over for the new host. Its multi
    // keeps at most one connection, so the old host's gives way to the new one.
    if (!out && !idle_.empty()) {
      out = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  if (!out) out = std::make_unique<Handle>();
  return out;
}

// The caller must hold poolMu_. Handles are moved out rather than destroyed, because closing a
// connection can take time.
void Client::takeExpired(std::vector<std::unique_ptr<Handle>>& out) {
  auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - (*it)->idleSince > options_.idleTimeout) {
      out.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

void Client::release(std::unique_ptr<Handle> handle, bool reusable) {
  if (!reusable || !handle || !handle->ok()) return;
  std::vector<std::unique_ptr<Handle>> expired;  // declared before the lock: closed after it
  std::lock_guard lock(poolMu_);
  takeExpired(expired);
  std::size_t sameHost = std::count_if(idle_.begin(), idle_.end(),
                                       [&](const auto& h) { return h->hostKey == handle->hostKey; });
  // A handle that is not kept closes when the parameter dies, after the lock is gone. With a limit
  // of 2 per host, a third handle for that host is dropped even if the pool has room.
  if (idle_.size() >= options_.maxIdle || sameHost >= options_.maxIdlePerHost) return;
  handle->idleSince = Clock::now();
  idle_.push_back(std::move(handle));
}

Result<Response> Client::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return send(std::move(r));
}

// Runs one hop per turn of the loop: check, connect, transfer, then return the response or go
// round again with the redirect's URL. An HTTP error status is still a successful result; failures
// are those of transport, limits, checks and cancels.
Result<Response> Client::send(Request req) {
  // One deadline for the whole exchange, redirects included.
  std::optional<Clock::time_point> deadline = req.deadline;
  auto start = Clock::now();
  auto tighten = [&](std::chrono::milliseconds limit) {
    // Zero or less means no limit. Otherwise the earliest time wins: 30 s from the options and 10
    // s from the request end the exchange 10 s after the start.
    if (limit.count() <= 0) return;
    auto at = start + limit;
    if (!deadline || at < *deadline) deadline = at;
  };
  tighten(options_.timeout);
  tighten(req.timeout);

  std::string userAgent = options_.useAppUserAgent ? config::UserAgent() : options_.userAgent;
  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string body = req.body;
  Headers headers = req.headers;
  std::string firstHost = hostKeyOf(url);

  for (int hop = 0;; ++hop) {
    if (req.cancel && req.cancel->cancelled()) return fail(std::string(kCancelledMessage));

    HopPlan plan;
    if (req.beforeHop) {
      // Runs for each hop with that hop's URL, so a redirect target is checked like the first
      // address. Its time counts against the deadline, which is read afterwards.
      auto checked = req.beforeHop(url);
      if (!checked) return std::unexpected(checked.error());
      plan = std::move(*checked);
    }
    auto parts = parseURL(url);
    if (!parts) return wrap("invalid URL", parts.error());
    if (parts->scheme != "http" && parts->scheme != "https") {
      return failf("unsupported protocol scheme \"{}\"", parts->scheme);
    }
    std::string hostKey = parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);

    long remainingMs = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The remainder is cut to whole milliseconds, so less than 1 ms counts as expired. It must
      // not go on as 0, which curl takes as no timeout.
      if (left.count() <= 0) return fail("timeout: the request's time limit was exceeded");
      remainingMs = static_cast<long>(left.count());
    }

    // Pinned hops get a handle of their own and no reuse, so no connection or cached name
    // from another request can stand in for the checked addresses.
    bool pinned = !plan.addresses.empty() || static_cast<bool>(req.acceptAddress);
    std::unique_ptr<Handle> handle = pinned ? std::make_unique<Handle>() : acquire(hostKey);
    if (!handle->ok()) return fail("failed to create HTTP request");
    handle->hostKey = hostKey;
    CURL* e = handle->easy;
    // Drops the previous request's options, whose pointers led to that hop's locals, while
    // connections kept by the multi survive.
    curl_easy_reset(e);

    Response resp;
    HopState st;
    st.response = &resp;
    st.maxBody = req.maxBodyBytes;
    st.cancel = req.cancel.get();
    st.accept = &req.acceptAddress;
    st.easy = e;
    st.sink = &req.onBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Stops curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the loop below, so the address checks and the removal of
    // credentials apply to each one.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
    if (req.onBody) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &st);
    // Without this curl never calls onProgress.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                                                  options_.idleTimeout)
                                                                  .count())));
    if (remainingMs > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remainingMs);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, remainingMs);
    }

    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // curl does not copy this data, so body must stay unchanged until the transfer is over; it
        // is cleared only in the redirect step.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
    }

    Slist headerList;
    bool hasAgent = false;
    for (const auto& [name, value] : headers) {
      if (iequals(name, "User-Agent")) hasAgent = true;
      // curl takes "Name:" as an order to remove the header; the semicolon form is how it sends
      // one with an empty value.
      slistAppend(headerList, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!hasAgent && !userAgent.empty()) slistAppend(headerList, "User-Agent: " + userAgent);
    // Removes the Expect header curl may add to larger uploads, so the body goes out without
    // waiting for a 100 answer.
    slistAppend(headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());

    Slist resolveList;
    if (pinned) {
      // A proxy would make its own connection by name; guarded hops go direct.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      if (req.acceptAddress) {
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &st);
      }
      if (!plan.addresses.empty() && !isIpLiteral(parts->host)) {
        std::string entry = parts->host + ":" + std::to_string(parts->port) + ":";
        for (size_t i = 0; i < plan.addresses.size(); ++i) {
          const std::string& a = plan.addresses[i];
          if (i) entry += ",";
          entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        slistAppend(resolveList, entry);
        curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList.get());
      }
    }

    // Drive the transfer; a cancel wakes the poll at once.
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    CURLM* m = handle->multi;
    curl_multi_add_handle(m, e);
    std::size_t sub = 0;
    if (req.cancel) {
      // curl_multi_wakeup may be called from another thread while this one polls. The lambda holds
      // the bare pointer, so it must be unsubscribed before the handle goes away.
      sub = req.cancel->subscribe([m] { curl_multi_wakeup(m); });
      if (sub == 0) cancelled = true;
    }
    bool multiFailed = false;
    while (!cancelled) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multiFailed = true;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (req.cancel && req.cancel->cancelled()) {
        cancelled = true;
        break;
      }
      // Returns early on network activity or a wakeup; one second is only the longest wait before
      // the checks above run again.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    if (!cancelled && !multiFailed) {
      int queued = 0;
      // The transfer's result exists only as this message, and removing the easy handle discards
      // its messages, so it is read first.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
    }
    if (sub != 0) req.cancel->unsubscribe(sub);
    curl_multi_remove_handle(m, e);

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    std::string location;
    // curl resolves a relative Location against the current URL. The text belongs to the easy
    // handle and is copied before the handle returns to the pool.
    if (char* loc = nullptr; curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) location = loc;

    // A cancel that comes after the transfer has succeeded does not discard the response; if that
    // was a redirect, the check at the top of the loop stops the next hop.
    if (cancelled || result == CURLE_ABORTED_BY_CALLBACK ||
        (req.cancel && req.cancel->cancelled() && result != CURLE_OK)) {
      if (!pinned) release(std::move(handle), true);
      return fail(std::string(kCancelledMessage));
    }
    if (st.refused) return fail(req.refusedAddressMessage);
    if (multiFailed) return fail(errbuf);
    if (st.sinkStopped) return fail(std::string(kBodyStoppedMessage));
    // A write error caused by the size limit is not a failure yet: the shortened response goes on
    // to the checks below.
    bool limitEnded = result == CURLE_WRITE_ERROR && st.limitHit;
    if (result != CURLE_OK && !limitEnded) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      if (!pinned) release(std::move(handle), true);
      if (result == CURLE_OPERATION_TIMEDOUT) return fail("timeout: " + detail);
      return fail(detail);
    }
    if (!pinned) release(std::move(handle), true);

    resp.status = static_cast<int>(status);
    resp.url = url;
    if (options_.followRedirects && isRedirect(resp.status) && !location.empty()) {
      // With a limit of 5, the fifth redirect is followed and the sixth fails.
      if (hop + 1 > options_.maxRedirects) {
        return failf("stopped after {} redirects", options_.maxRedirects);
      }
      // A 303 turns any method but HEAD into GET, and 301 or 302 do so for POST; the body is
      // dropped with it. 307 and 308 repeat the method and body.
      if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
      // Credentials stay with the host they were meant for.
      if (hostKeyOf(location) != firstHost) {
        std::erase_if(headers, [](const auto& h) {
          return iequals(h.first, "Authorization") || iequals(h.first, "Cookie");
        });
      }
      url = location;
      continue;
    }
    // Tested after the redirect step, so an oversized body on a redirect that is followed does not
    // fail the request.
    if (st.limitHit) {
      if (req.failOnOversize) {
        return failf("response body exceeds the limit of {} bytes", req.maxBodyBytes);
      }
      resp.truncated = true;
    }
    return resp;
  }
}

std::shared_ptr<Client> makeServiceClient(std::chrono::milliseconds timeout) {
  ClientOptions o;
  o.timeout = timeout;
  o.useAppUserAgent = true;
  return std::make_shared<Client>(std::move(o));
}

}  // namespace quorvel::http
