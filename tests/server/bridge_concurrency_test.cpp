// Many pages at once: 8 clients x 500 create+update calls through the real bridge and
// facade end with every row present, updated, and no error.
#include <set>
#include <thread>

#include "app/app.h"
#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "server_fixture.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// Threads post CreateSpot, take the integer id from the answer, and post the same object back as
// UpdateSpot with that id and a new status. They share the server and one atomic error counter.
// Once they are joined, the rows are read from the app directly and not over the bridge, so the
// check sees what was stored.
TEST(BridgeConcurrency, ParallelCreateAndUpdateLoseNothing) {
  struct Fx : UiServerFixture {
    void TestBody() override {}
  } fx;
  db::setDataDir(fx.dir.path());
  crypto::clearEncryptionKey();
  crypto::setEncryptionEnabled(false);
  ASSERT_TRUE(db::InitDB().has_value());
  app::App app(app::AppOptions{nullptr, nullptr, fx.dir.path() / "settings.json"});
  app::MethodTable table(app);
  fx.startServer(table);

  constexpr int kClients = 8, kPerClient = 500;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // c is copied because the loop changes it while the thread runs; the rest is captured by
    // reference and outlives the join.
    threads.emplace_back([&, c] {
      auto cl = fx.client();
      for (int i = 0; i < kPerClient; ++i) {
        json spot = {{"codename", "S-" + std::to_string(c) + "-" + std::to_string(i)},
                     {"category", "Industrial"}, {"status", "Unexplored"}, {"danger_level", "Low"},
                     {"accessibility", "Open"}, {"latitude", 51.0}, {"longitude", 7.0}};
        auto r = cl->Post("/bridge/call", json{{"method", "CreateSpot"}, {"args", {spot}}}.dump(), "application/json");
        if (!r || r->status != 200) {
          ++errors;
          continue;
        }
        auto body = json::parse(r->body);
        // On this non-const object a missing "result" is looked up as null, so an error answer is
        // counted here too.
        if (!body["result"].is_number_integer()) {
          ++errors;
          continue;
        }
        spot["id"] = body["result"];
        spot["status"] = "Visited";
        auto u = cl->Post("/bridge/call", json{{"method", "UpdateSpot"}, {"args", {spot}}}.dump(), "application/json");
        if (!u || u->status != 200 || json::parse(u->body).contains("error")) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, 0);

  auto all = app.GetAllSpots();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), size_t{kClients * kPerClient});
  // A row stored twice could hide a lost one in the row count; 4000 distinct names rule that out.
  std::set<std::string> names;
  for (const auto& s : *all) {
    names.insert(s.Codename);
    EXPECT_EQ(s.Status, "Visited") << s.Codename;
  }
  EXPECT_EQ(names.size(), size_t{kClients * kPerClient});
  fx.TearDown();
  db::setInstance(nullptr);
}

}  // namespace
}  // namespace quorvel::testing
