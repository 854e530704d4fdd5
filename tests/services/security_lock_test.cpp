#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "db/spots_repo.h"
#include "logger/logger.h"
#include "services/recherche_service.h"
#include "services/security_service.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using quorvel::testing::readFile;
using quorvel::testing::TempDir;

constexpr char kLocked[] = "database is locked (no encryption key in memory)";

class LockTest : public quorvel::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (configDir.path()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    CatalogueTest::TearDown();
  }

  std::filesystem::path settingsFile() const { return dataDir() / "settings.json"; }

  // Spots with every field set, each with one source and two waypoints.
  void populate(int n) {
    auto tx = db::instance()->begin();
    for (int i = 0; i < n; ++i) {
      Spot s = quorvel::testing::sampleSpot("Spot " + std::to_string(i));
      s.RealName = "Zeche Nummer " + std::to_string(i);
      s.Latitude = 51.0 + i * 0.001;
      s.Longitude = 7.0 - i * 0.0001;
      s.SubStatus = "In Research";
      auto id = spots::CreateSpot(s);
      ASSERT_TRUE(id) << id.error().message;
      RechercheService r;
      ASSERT_TRUE(r.CreateSource(SpotSource{0, *id, "Book", "Chronik", "1950", "Schacht 2 stillgelegt",
                                            "https://example.org/" + std::to_string(i)}));
      ASSERT_TRUE(r.CreateWaypoint(SpotWaypoint{0, *id, "Parking", 51.1 + i * 1e-4, 7.2, "Parkplatz am Tor"}));
      ASSERT_TRUE(r.CreateWaypoint(SpotWaypoint{0, *id, "Entry Point", 51.2, 7.3 + i * 1e-4, ""}));
    }
    ASSERT_TRUE(tx->commit());
  }

  struct Snapshot {
    std::vector<nlohmann::json> spots, sources, waypoints;
  };

  // Everything the user sees, without updated_at (the conversion rewrites it).
  Snapshot snapshot() {
    Snapshot out;
    auto all = spots::GetAllSpots();
    EXPECT_TRUE(all) << all.error().message;
    if (!all) return out;
    RechercheService r;
    for (auto& s : *all) {
      nlohmann::json j = s;
      j.erase("updated_at");
      out.spots.push_back(j);
      auto sources = r.GetSourcesForSpot(s.ID);
      auto waypoints = r.GetWaypointsForSpot(s.ID);
      EXPECT_TRUE(sources && waypoints);
      if (!sources || !waypoints) continue;
      for (auto& src : *sources) out.sources.push_back(src);
      for (auto& wp : *waypoints) out.waypoints.push_back(wp);
    }
    return out;
  }

  int64_t count(const std::string& sql) { return (*db::instance()->queryRow(sql))->int64(0); }

  // Sensitive values of spots, sources and waypoints that are (or are not) encrypted;
  // NULL counts as plain.
  int64_t sensitiveValues(bool encrypted) {
    const std::pair<const char*, std::vector<const char*>> tables[] = {
        {"spots",
         {"real_name", "latitude", "longitude", "notes_markdown", "history_chronicle", "owner_info", "cadastral_id"}},
        {"spot_sources", {"source_title", "findings_summary", "url"}},
        {"spot_waypoints", {"latitude", "longitude", "description"}}};
    int64_t n = 0;
    for (const auto& [table, columns] : tables)
      for (const char* column : columns)
        n += count(fmt::format("SELECT COUNT(*) FROM {} WHERE IFNULL({}, '') {} '\\_ENC\\_:%' ESCAPE '\\'", table,
                               column, encrypted ? "LIKE" : "NOT LIKE"));
    return n;
  }

  // From now on the database file cannot grow and its free room is taken, so SQLite
  // answers "database or disk is full" as on a full disk. A new connection (restart) has
  // room again.
  void fillDisk() {
    auto& database = *db::instance();
    ASSERT_TRUE(database.exec("CREATE TABLE IF NOT EXISTS filler (x BLOB)"));
    const int64_t pages = count("PRAGMA page_count");
    ASSERT_TRUE(database.exec("PRAGMA max_page_count = " + std::to_string(pages)));
    ASSERT_EQ(count("PRAGMA max_page_count"), pages);
    for (int size : {4000, 1000, 200, 40, 8, 1})
      while (database.run("INSERT INTO filler VALUES (randomblob(?))", {size})) {
      }
  }

  // Simulates a restart: new connection, no key in memory, settings read again.
  std::unique_ptr<SecurityService> restart() {
    db::setInstance(nullptr);
    crypto::clearEncryptionKey();
    crypto::setEncryptionEnabled(false);
    auto r = db::InitDB();
    EXPECT_TRUE(r);
    return std::make_unique<SecurityService>(settingsFile());
  }

  TempDir configDir;
};

TEST_F(LockTest, FullCycleEncryptsEverySensitiveValueAndBack) {
  populate(5);
  Snapshot before = snapshot();
  auto sec = std::make_unique<SecurityService>(settingsFile());
  ASSERT_TRUE(sec->EnableLock("geheim"));
  EXPECT_FALSE(sec->IsAppLocked());
  EXPECT_TRUE(sec->IsLockEnabled());

  auto settings = nlohmann::json::parse(readFile(settingsFile()));
  EXPECT_EQ(settings["is_lock_enabled"], true);
  EXPECT_EQ(settings["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(settings["salt"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(settings["password_hash_dpapi"].get<std::string>().empty());

  for (auto col : {"real_name", "latitude", "longitude", "notes_markdown", "history_chronicle", "owner_info",
                   "cadastral_id"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM spots WHERE ") + col + " NOT LIKE '\\_ENC\\_:%' ESCAPE '\\'"),
              0)
        << col;
  for (auto col : {"codename", "category", "status", "danger_level", "accessibility", "sub_status"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM spots WHERE ") + col + " LIKE '\\_ENC\\_:%' ESCAPE '\\'"), 0)
        << col;
  for (auto col : {"source_title", "findings_summary", "url"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM spot_sources WHERE ") + col + " NOT LIKE '_ENC_:%'"), 0) << col;
  EXPECT_EQ(count("SELECT COUNT(*) FROM spot_sources WHERE source_date LIKE '_ENC_:%'"), 0);
  for (auto col : {"latitude", "longitude", "description"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM spot_waypoints WHERE ") + col + " NOT LIKE '_ENC_:%'"), 0)
        << col;
  EXPECT_EQ(snapshot().spots, before.spots);

  sec = restart();
  EXPECT_TRUE(sec->IsAppLocked());
  auto locked = spots::GetAllSpots();
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message.find(kLocked), std::string::npos) << locked.error().message;

  for (auto wrong : {"Geheim", "geheim ", "", "geheim\n"}) {
    auto r = sec->UnlockApp(wrong);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r) << wrong;
  }
  EXPECT_TRUE(sec->IsAppLocked());
  auto disableLocked = sec->DisableLock("geheim");
  ASSERT_FALSE(disableLocked);
  EXPECT_NE(disableLocked.error().message.find(kLocked), std::string::npos);

  auto ok = sec->UnlockApp("geheim");
  ASSERT_TRUE(ok && *ok);
  EXPECT_FALSE(sec->IsAppLocked());
  Snapshot unlocked = snapshot();
  EXPECT_EQ(unlocked.spots, before.spots);
  EXPECT_EQ(unlocked.sources, before.sources);
  EXPECT_EQ(unlocked.waypoints, before.waypoints);

  auto wrongDisable = sec->DisableLock("falsch");
  ASSERT_FALSE(wrongDisable);
  EXPECT_EQ(wrongDisable.error().message, "ungueltiges passwort");

  ASSERT_TRUE(sec->DisableLock("geheim"));
  EXPECT_FALSE(sec->IsLockEnabled());
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots WHERE real_name LIKE '_ENC_:%' OR latitude LIKE '_ENC_:%' OR "
                  "cadastral_id LIKE '_ENC_:%' OR notes_markdown LIKE '_ENC_:%'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spot_sources WHERE source_title LIKE '_ENC_:%' OR url LIKE '_ENC_:%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spot_waypoints WHERE latitude LIKE '_ENC_:%' OR description LIKE '_ENC_:%'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots WHERE typeof(latitude) <> 'real'"), 0);
  settings = nlohmann::json::parse(readFile(settingsFile()));
  EXPECT_EQ(settings["salt"], "");
  EXPECT_EQ(settings["password_hash_dpapi"], "");
  EXPECT_EQ(settings["is_lock_enabled"], false);

  sec = restart();
  EXPECT_FALSE(sec->IsAppLocked());
  Snapshot after = snapshot();
  EXPECT_EQ(after.spots, before.spots);
  EXPECT_EQ(after.sources, before.sources);
  EXPECT_EQ(after.waypoints, before.waypoints);
}

TEST_F(LockTest, StateMessages) {
  SecurityService sec(settingsFile());
  auto open = sec.UnlockApp("x");
  ASSERT_TRUE(open && *open);
  EXPECT_EQ(sec.DisableLock("x").error().message, "lock is already disabled");
  ASSERT_TRUE(sec.EnableLock("x"));  // empty catalogue
  EXPECT_FALSE(sec.IsAppLocked());
  EXPECT_EQ(sec.EnableLock("x").error().message, "lock is already enabled");
}

// The unlock takes a key that opens one of the catalogue's sealed values for the password;
// where there is none, or it does not open, the stored verifier decides.
TEST_F(LockTest, UnlockWithAndWithoutASealedValueToTryTheKeyOn) {
  auto sec = std::make_unique<SecurityService>(settingsFile());
  ASSERT_TRUE(sec->EnableLock("geheim"));  // nothing sealed yet
  sec = restart();
  auto wrong = sec->UnlockApp("Geheim");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  auto right = sec->UnlockApp("geheim");
  ASSERT_TRUE(right && *right);
  populate(3);
  Snapshot before = snapshot();
  auto ids = *db::instance()->query("SELECT id FROM spots ORDER BY id");
  ASSERT_EQ(ids.size(), 3u);
  const auto seal = [&](int64_t id, std::string_view key) {
    auto sealed = crypto::EncryptAESGCM("Fremd", key);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db::instance()->run("UPDATE spots SET real_name = ? WHERE id = ?",
                                    {std::string(crypto::kEncPrefix) + *sealed, id}));
  };

  // The first spot's name sealed under a key no password here gives: the right password
  // still opens everything else, wrong ones stay out.
  seal(ids[0].int64(0), std::string(32, 'k'));
  sec = restart();
  for (auto pw : {"Geheim", "anders", ""}) {
    auto r = sec->UnlockApp(pw);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << pw;
  }
  EXPECT_TRUE(sec->IsAppLocked());
  right = sec->UnlockApp("geheim");
  ASSERT_TRUE(right && *right);
  for (size_t i = 1; i < 3; ++i) {
    auto spot = spots::GetSpotByID(ids[i].int64(0));
    ASSERT_TRUE(spot && *spot) << (spot ? "missing" : spot.error().message);
    EXPECT_EQ(nlohmann::json(**spot)["real_name"], before.spots[i]["real_name"]);
  }

  // Someone who can write the file plants a value under their own password's key: that
  // key opens their value and nothing of the user's.
  seal(ids[0].int64(0), SecurityService::deriveKey("anders", sec->settingsForTesting().Salt));
  sec = restart();
  right = sec->UnlockApp("anders");
  ASSERT_TRUE(right && *right);
  for (size_t i = 1; i < 3; ++i) EXPECT_FALSE(spots::GetSpotByID(ids[i].int64(0))) << i;
  sec = restart();
  right = sec->UnlockApp("geheim");
  ASSERT_TRUE(right && *right);
  for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(spots::GetSpotByID(ids[i].int64(0))) << i;
}

TEST_F(LockTest, SettingsThatCannotBeSavedLeaveTheCatalogueUntouched) {
  populate(2);
  auto folder = dataDir() / "conf";
  SecurityService sec(folder / "settings.json");
  std::filesystem::remove_all(folder);
  quorvel::testing::writeFile(folder, "not a folder");

  auto r = sec.EnableLock("geheim");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to save settings: ")) << r.error().message;
  EXPECT_FALSE(sec.IsLockEnabled());
  EXPECT_FALSE(sec.IsAppLocked());
  EXPECT_TRUE(crypto::snapshot()->key.empty());
  EXPECT_FALSE(crypto::encryptionEnabled());
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots WHERE real_name LIKE '_ENC_:%' OR latitude LIKE '_ENC_:%'"), 0);
  EXPECT_TRUE(spots::GetAllSpots());
}

// Nothing could be converted: the lock stays off, on disk and in memory, and the file of
// settings is left as it was.
TEST_F(LockTest, FullDiskDuringEnableLeavesTheLockOffAndTheCatalogueAsItWas) {
  populate(200);
  Snapshot before = snapshot();
  const int64_t plain = sensitiveValues(false);
  auto sec = std::make_unique<SecurityService>(settingsFile());
  const std::string settingsBefore = readFile(settingsFile());

  fillDisk();
  auto r = sec->EnableLock("geheim");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to encrypt spot '")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("database or disk is full")) << r.error().message;
  EXPECT_FALSE(sec->IsLockEnabled());
  EXPECT_FALSE(sec->IsAppLocked());
  EXPECT_TRUE(crypto::snapshot()->key.empty());
  EXPECT_FALSE(crypto::encryptionEnabled());
  EXPECT_EQ(readFile(settingsFile()), settingsBefore);
  EXPECT_EQ(sensitiveValues(true), 0);
  EXPECT_EQ(sensitiveValues(false), plain);
  Snapshot after = snapshot();
  EXPECT_EQ(after.spots, before.spots);
  EXPECT_EQ(after.sources, before.sources);
  EXPECT_EQ(after.waypoints, before.waypoints);

  // No password is asked after a restart, and with room again the lock can be enabled.
  sec = restart();
  EXPECT_FALSE(sec->IsLockEnabled());
  EXPECT_FALSE(sec->IsAppLocked());
  ASSERT_TRUE(sec->EnableLock("geheim"));
  EXPECT_EQ(sensitiveValues(false), 0);
}

// A disable that fails half-way never leaves the lock off over encrypted values, nor on
// over plain ones.
TEST_F(LockTest, FailedDisableKeepsTheLockOnAndEveryValueEncrypted) {
  populate(200);
  Snapshot before = snapshot();
  const auto folder = dataDir() / "conf";
  SecurityService sec(folder / "settings.json");
  ASSERT_TRUE(sec.EnableLock("geheim"));
  const std::string settingsOn = readFile(folder / "settings.json");
  const auto expectLockOnAndIntact = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(sec.IsLockEnabled());
    EXPECT_FALSE(crypto::snapshot()->key.empty());
    EXPECT_TRUE(crypto::encryptionEnabled());
    EXPECT_EQ(sensitiveValues(false), 0);
    Snapshot after = snapshot();
    EXPECT_EQ(after.spots, before.spots);
    EXPECT_EQ(after.sources, before.sources);
    EXPECT_EQ(after.waypoints, before.waypoints);
  };

  // The disk fills while the values are turned back to plain.
  fillDisk();
  auto r = sec.DisableLock("geheim");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with("database or disk is full")) << r.error().message;
  EXPECT_EQ(readFile(folder / "settings.json"), settingsOn);
  expectLockOnAndIntact("full disk");
  ASSERT_TRUE(db::instance()->exec("PRAGMA max_page_count = 1073741823"));

  // The values are plain but the settings cannot be saved: the values are sealed again.
  std::filesystem::remove_all(folder);
  quorvel::testing::writeFile(folder, "not a folder");
  r = sec.DisableLock("geheim");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to save settings: ")) << r.error().message;
  expectLockOnAndIntact("settings not saved");
}

// The lock on over plain values (a crash between saving the settings and the commit, a
// write racing the switch): every successful unlock encrypts what is left, and one that
// meets a full disk still opens the catalogue.
TEST_F(LockTest, UnlockFinishesAConversionThatWasCutShort) {
  populate(200);
  Snapshot before = snapshot();
  {
    SecurityService sec(settingsFile());
    ASSERT_TRUE(sec.EnableLock("geheim"));
  }
  crypto::setEncryptionEnabled(false);
  auto all = spots::GetAllSpots();
  ASSERT_TRUE(all);
  RechercheService research;
  for (size_t i = 0; i < all->size(); i += 2) {
    const Spot& s = (*all)[i];
    ASSERT_TRUE(spots::UpdateSpot(s));
    auto sources = research.GetSourcesForSpot(s.ID);
    ASSERT_TRUE(sources);
    for (const auto& src : *sources) ASSERT_TRUE(research.UpdateSource(src));
    auto waypoints = research.GetWaypointsForSpot(s.ID);
    ASSERT_TRUE(waypoints);
    if (i % 4 == 0) {
      for (const auto& wp : *waypoints) ASSERT_TRUE(research.UpdateWaypoint(wp));
    }
  }
  // Rows half converted, a plain REAL coordinate among encrypted fields.
  ASSERT_TRUE(db::instance()->run("UPDATE spots SET notes_markdown = '# Notes' WHERE codename = 'Spot 1'"));
  ASSERT_TRUE(db::instance()->run(
      "UPDATE spot_waypoints SET latitude = 51.2 WHERE wp_type = 'Entry Point' AND spot_id = "
      "(SELECT id FROM spots WHERE codename = 'Spot 3')"));
  const int64_t plain = sensitiveValues(false);
  ASSERT_GT(plain, 1000);

  auto sec = restart();
  ASSERT_TRUE(sec->IsAppLocked());
  fillDisk();
  {
    quorvel::testing::LogCapture logs;
    auto ok = sec->UnlockApp("geheim");
    ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().message);
    EXPECT_TRUE(logs.contains("plain values could not be encrypted")) << ::testing::PrintToString(logs.lines());
  }
  EXPECT_FALSE(sec->IsAppLocked());
  EXPECT_EQ(sensitiveValues(false), plain);
  EXPECT_EQ(snapshot().spots, before.spots);

  sec = restart();
  auto ok = sec->UnlockApp("geheim");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(sensitiveValues(false), 0);
  Snapshot after = snapshot();
  EXPECT_EQ(after.spots, before.spots);
  EXPECT_EQ(after.sources, before.sources);
  EXPECT_EQ(after.waypoints, before.waypoints);

  // Sealed for real: without the key nothing reads.
  sec = restart();
  EXPECT_FALSE(spots::GetAllSpots());
}

// However little an interrupted conversion left plain, one value of one spot or of one
// research row alone, the unlock finds it and seals it, and the list shows it.
TEST_F(LockTest, UnlockSealsASinglePlainValueLeftAnywhere) {
  populate(3);
  {
    SecurityService sec(settingsFile());
    ASSERT_TRUE(sec.EnableLock("geheim"));
  }
  const char* leftPlain[] = {
      "UPDATE spots SET owner_info = 'Stadt Essen' WHERE codename = 'Spot 1'",
      "UPDATE spots SET latitude = 51.5 WHERE codename = 'Spot 2'",
      "UPDATE spot_sources SET url = 'https://example.org/alt' WHERE id = (SELECT MIN(id) FROM spot_sources)",
      "UPDATE spot_waypoints SET description = 'Tor' WHERE id = (SELECT MAX(id) FROM spot_waypoints)",
  };
  for (const char* sql : leftPlain) {
    SCOPED_TRACE(sql);
    auto sec = restart();
    ASSERT_TRUE(db::instance()->run(sql));
    ASSERT_EQ(sensitiveValues(false), 1);
    auto ok = sec->UnlockApp("geheim");
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(sensitiveValues(false), 0);
    auto all = spots::GetAllSpots();
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), 3u);
  }
  auto all = spots::GetAllSpots();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[1].OwnerInfo, "Stadt Essen");
  EXPECT_EQ((*all)[2].Latitude, 51.5);
}

TEST_F(LockTest, SettingsOfAnotherUserCannotBeUnsealed) {
  populate(1);
  {
    SecurityService sec(settingsFile());
    ASSERT_TRUE(sec.EnableLock("geheim"));
  }
  TempDir otherUser;
  ::setenv("XDG_CONFIG_HOME", otherUser.path().c_str(), 1);
  auto sec = restart();
  auto r = sec->UnlockApp("geheim");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to decrypt password hash with DPAPI: CryptUnprotectData failed: "))
      << r.error().message;
  EXPECT_TRUE(sec->IsAppLocked());

  // The same user with a damaged key file is refused the same way.
  ::setenv("XDG_CONFIG_HOME", configDir.path().c_str(), 1);
  quorvel::testing::writeFile(configDir.path() / "quorvel" / "user.key", "short");
  r = sec->UnlockApp("geheim");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to decrypt password hash with DPAPI: "));
}

TEST_F(LockTest, UserKeyIsPrivate) {
  SecurityService sec(settingsFile());
  ASSERT_TRUE(sec.EnableLock("geheim"));
  struct stat st {};
  ASSERT_EQ(::stat((configDir.path() / "quorvel" / "user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((configDir.path() / "quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs EnableLock("geheim") on the catalogue in `dir` in a child process. With killAfterMs
// >= 0 the child is killed with SIGKILL that long after it started converting; otherwise
// the call waits and returns how long the conversion took.
double convertInChild(const std::filesystem::path& dir, double killAfterMs) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    log::setCaptureForTesting([](log::Level, std::string_view) {});
    db::setDataDir(dir);
    if (!db::InitDB()) _exit(2);
    SecurityService sec(dir / "settings.json");
    char go = 'g';
    if (write(fds[1], &go, 1) != 1) _exit(4);
    _exit(sec.EnableLock("geheim") ? 0 : 3);
  }
  close(fds[1]);
  char go = 0;
  bool started = read(fds[0], &go, 1) == 1;
  close(fds[0]);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (killAfterMs >= 0 && elapsed() >= killAfterMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(200);
  }
  if (!started) return -1;
  if (killAfterMs < 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return -1;
  return elapsed();
}

// A conversion killed at any moment leaves a catalogue that the password opens whole and
// whose values are in the form the lock says: the conversion is one transaction, the
// settings are saved just before its commit, and an unlock encrypts what a kill between
// the two left plain.
TEST_F(LockTest, ConversionKilledAtARandomMomentLosesNothing) {
  populate(2000);
  Snapshot before = snapshot();
  ASSERT_EQ(before.spots.size(), 2000u);

  // A first, undisturbed conversion of a copy measures how long one takes; the second is
  // killed at a random moment inside that span.
  db::setInstance(nullptr);
  TempDir copy;
  std::filesystem::copy_file(dataDir() / "database.db", copy.path() / "database.db");
  double fullMs = convertInChild(copy.path(), -1);
  ASSERT_GT(fullMs, 0);

  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> moment(0, fullMs);
  double killAt = moment(rng);
  SCOPED_TRACE(fmt::format("seed {}, full conversion {:.0f} ms, killed after {:.0f} ms", seed, fullMs, killAt));
  convertInChild(dataDir(), killAt);

  auto sec = restart();
  if (sec->IsLockEnabled()) {
    auto ok = sec->UnlockApp("geheim");
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_TRUE(*ok);
  }
  Snapshot after = snapshot();
  EXPECT_EQ(after.spots, before.spots);
  EXPECT_EQ(after.sources, before.sources);
  EXPECT_EQ(after.waypoints, before.waypoints);
  EXPECT_EQ(sensitiveValues(!sec->IsLockEnabled()), 0) << "lock enabled: " << sec->IsLockEnabled();
}

}  // namespace
}  // namespace quorvel
