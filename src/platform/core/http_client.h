// The one outbound HTTP layer of the backend, over libcurl. Nothing outside
// http_client.cpp sees a curl type.
//
// A client carries fixed settings (overall time-out, user agent, idle-connection limits);
// each request may add its own deadline, headers, body limit, cancel token and a check that
// runs before every hop (the first request and each redirect). Redirects are followed here,
// not inside curl, so each hop can be refused or pinned to addresses that were checked.
//
// Connection reuse: the client keeps a small pool of transfer handles, each with at most one
// live connection. A handle goes back to the pool after its request unless the pool already
// holds maxIdle handles, or maxIdlePerHost for that host; handles idle longer than
// idleTimeout are closed. So idle connections obey the same three limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quorvel::http {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Shared between a request and whoever may abort it. cancel() wakes requests that are
// waiting on the network at once; they end with kCancelledMessage.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }

  // Registers a wake-up that cancel() calls (under the token's lock, so after unsubscribe
  // returns it is never called again). Returns an id for unsubscribe, or 0 when the token is
  // already cancelled (then nothing was added).
  std::size_t subscribe(std::function<void()> wake);
  void unsubscribe(std::size_t id);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::size_t nextId_ = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> wakers_;
};

inline constexpr std::string_view kCancelledMessage = "request cancelled";
inline constexpr std::string_view kBodyStoppedMessage = "body stopped by the receiver";

// The parts of an absolute http(s) URL. host is without brackets for IPv6 literals;
// port is the explicit one or the scheme's default.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case for names; IPv6 literal without brackets
  int port = 0;
  std::string pathAndQuery;
};

// Parses any absolute URL (not only http). Fails on text that is not a URL.
Result<UrlParts> parseURL(std::string_view url);

// Escapes text as one query component: unreserved bytes stay, space becomes "+", all
// else %XX (upper-case hex).
std::string queryEscape(std::string_view text);

// How a hop's connection is made. Empty addresses: resolve normally.
struct HopPlan {
  // IP addresses (text) the connection to this hop's host must use; no name resolution
  // happens for the hop when set, and no pooled connection is reused.
  std::vector<std::string> addresses;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; "User-Agent" here overrides the client's
  std::string body;

  // This request's own limit for the whole exchange (redirects included); the shorter of
  // it, the client's time-out and the deadline applies. Zero: none of its own.
  std::chrono::milliseconds timeout{0};
  std::optional<Clock::time_point> deadline;

  // Body bytes kept; zero means no limit. Beyond it the rest is dropped and the response
  // marked truncated, or the request fails when failOnOversize is set.
  std::size_t maxBodyBytes = 0;
  bool failOnOversize = false;

  std::shared_ptr<CancelToken> cancel;

  // Streams the body of a 2xx answer here instead of into Response::body (other answers
  // are kept as usual). head holds the status and headers. Returning false ends the
  // transfer; send() then fails with kBodyStoppedMessage. Blocks are up to 256 KiB.
  std::function<bool(const Response& head, std::string_view block)> onBody;

  // Runs before every hop with its absolute URL; an error refuses the hop (nothing is sent)
  // and becomes the request's error unchanged.
  std::function<Result<HopPlan>(const std::string& url)> beforeHop;
  // Asked for every address a connection is about to be opened to; false refuses it.
  std::function<bool(std::string_view ip)> acceptAddress;
  // Message of the error when acceptAddress refused every address of a hop.
  std::string refusedAddressMessage = "connection to address refused";
};

struct Response {
  int status = 0;
  Headers headers;  // of the final hop, names as sent
  std::string body;
  bool truncated = false;
  std::string url;  // final URL after redirects

  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};  // overall per request, connect to last body byte
  std::string userAgent;                 // sent on every request that sets none itself
  bool useAppUserAgent = false;          // instead: config::UserAgent(), read per request
  std::size_t maxIdle = 32;
  std::size_t maxIdlePerHost = 16;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  bool followRedirects = true;
  int maxRedirects = 10;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. Any status is a Response; transport failures,
  // time-outs, cancellation, refused hops and oversize bodies (when asked) are errors.
  Result<Response> send(Request request);
  Result<Response> get(std::string url);

  const ClientOptions& options() const { return options_; }
  std::size_t idleHandles() const;  // for tests and statistics

  struct Handle;  // one pooled transfer handle (internal)

 private:
  std::unique_ptr<Handle> acquire(const std::string& hostKey);
  void release(std::unique_ptr<Handle> handle, bool reusable);
  // Moves handles idle beyond idleTimeout out of the pool (poolMu_ held).
  void takeExpired(std::vector<std::unique_ptr<Handle>>& out);

  ClientOptions options_;
  mutable std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by poolMu_, oldest first
};

// A client with the application's user agent and the given overall time-out: what every
// service of the backend uses.
std::shared_ptr<Client> makeServiceClient(std::chrono::milliseconds timeout);

}  // namespace quorvel::http
