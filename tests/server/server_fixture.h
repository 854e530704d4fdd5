// A UI server on 127.0.0.1 with a known token, a fresh data folder and small page files,
// plus a client that speaks to it with the right Host header. Fake upstream servers are
// cpp-httplib servers on their own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/method_table.h"
#include "server/browser_shell.h"
#include "server/event_hub.h"
#include "server/ui_server.h"
#include "support/test_env.h"

namespace quorvel::testing {

inline const std::string kToken(64, 'a');

inline const server::PageFile kPage[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>Quorvel</title>"},
    {"/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
};

// Answers every call with its method name; counts calls.
struct EchoDispatcher : app::Dispatcher {
  std::atomic<int> calls{0};
  app::CallOutcome dispatch(std::string_view method, const nlohmann::json& args) override {
    ++calls;
    if (method == "Nope") return {404, {{"error", "unknown method: Nope"}}};
    return {200, {{"result", {{"method", method}, {"args", args}}}}};
  }
};

// A local HTTP server for fakes; handlers are set before start().
class FakeUpstream {
 public:
  httplib::Server svr;
  int port = 0;
  std::thread thread;
  std::atomic<int> hits{0};

  void start() {
    // One request per connection, so stop() never waits for a pooled idle connection.
    svr.set_keep_alive_max_count(1);
    svr.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  ~FakeUpstream() {
    svr.stop();
    if (thread.joinable()) thread.join();
  }
};

class UiServerFixture : public ::testing::Test {
 public:
  // Starts the server; call from SetUp of the test or the test itself.
  void startServer(app::Dispatcher& d, server::UiServerOptions opt = {}) {
    opt.dataDir = dir.path();
    opt.token = kToken;
    opt.page = kPage;
    ui = std::make_unique<server::UiServer>(d, hub, &dialogs, opt);
    auto st = ui->start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }
  void TearDown() override {
    if (ui) ui->stop();
  }

  std::unique_ptr<httplib::Client> client(bool withToken = true) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", ui->port());
    c->set_read_timeout(20, 0);
    httplib::Headers h;
    if (withToken) h.emplace("X-Quorvel-Token", kToken);
    c->set_default_headers(h);
    return c;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(ui->port()); }

  TempDir dir;
  server::EventHub hub;
  server::BrowserShell dialogs{hub, std::chrono::seconds(5)};
  std::unique_ptr<server::UiServer> ui;
};

}  // namespace quorvel::testing
