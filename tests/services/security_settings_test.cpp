/*
 * Runs SecurityService against a real settings file in a temporary directory and checks both what
 * it reports and the exact bytes it leaves on disk. A test usually writes a JSON text, builds a
 * service that loads it in the constructor, then reads the file back after a setter to see what
 * was saved. Building a second service on the same path stands in for a restart. The file is the
 * only thing two services share, apart from the process-wide encryption switch in crypto.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "services/security_service.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using quorvel::testing::LogCapture;
using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;

class SettingsTest : public ::testing::Test {
 protected:
  // The fixture does not create the data folder. A test that builds the service first relies on
  // the constructor to make it.
  std::filesystem::path file() const { return dir.path() / "data" / "settings.json"; }
  // Sorted because directory_iterator gives no fixed order. The iterator throws if the data folder
  // does not exist yet.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir.path() / "data")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
};

TEST_F(SettingsTest, FirstStartWritesDefaultsInFixedForm) {
  SecurityService s(file());
  // Compares the whole text, so key order, the two-space indent and the missing final newline are
  // all part of the format. Zero coordinates must appear as 0, not as the 0.0 that nlohmann prints
  // for a double.
  EXPECT_EQ(readFile(file()),
            "{\n"
            "  \"is_lock_enabled\": false,\n"
            "  \"password_hash_dpapi\": \"\",\n"
            "  \"salt\": \"\",\n"
            "  \"window_size\": \"default\",\n"
            "  \"clipboard_monitor_enabled\": false,\n"
            "  \"home_label\": \"\",\n"
            "  \"home_lat\": 0,\n"
            "  \"home_lon\": 0\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(s.IsAppLocked());
  EXPECT_EQ(s.GetWindowSize(), "default");
}

TEST_F(SettingsTest, MissingKeysTakeZeroValuesAndLockStartsLocked) {
  writeFile(file(), R"({"is_lock_enabled": true, "unknown": [1, 2]})");
  // Switched on beforehand so that the false expected below can only come from the service.
  crypto::setEncryptionEnabled(true);
  SecurityService s(file());
  EXPECT_TRUE(s.IsAppLocked());
  EXPECT_TRUE(s.IsLockEnabled());
  EXPECT_FALSE(crypto::encryptionEnabled());
  auto st = s.settingsForTesting();
  EXPECT_EQ(st.Salt, "");
  EXPECT_EQ(st.PasswordHashDPAPI, "");
  EXPECT_EQ(st.WindowSize, "default");
  // The empty sealed hash unseals to an empty text, which matches no password.
  auto r = s.UnlockApp("anything");
  // Two results are nested here: r tells whether the check could run at all, *r whether the
  // password matched.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_TRUE(s.IsAppLocked());
}

TEST_F(SettingsTest, WindowSizeValues) {
  writeFile(file(), R"({"window_size": ""})");
  // This temporary service has loaded the file and is gone before the next write replaces it. An
  // empty size becomes the default, while an unknown one such as "huge" is passed through.
  EXPECT_EQ(SecurityService(file()).GetWindowSize(), "default");
  writeFile(file(), R"({"window_size": "huge"})");
  SecurityService s(file());
  EXPECT_EQ(s.GetWindowSize(), "huge");
  s.SetWindowSize("large");
  EXPECT_EQ(nlohmann::json::parse(readFile(file()))["window_size"], "large");
}

TEST_F(SettingsTest, DamagedFileIsKeptAsideBeforeAnyWrite) {
  const std::string garbage = R"({"is_lock_enabled": true, "salt": "00ff", "password_hash_dpapi": "AAA)";
  writeFile(file(), garbage);
  LogCapture logs;
  SecurityService s(file());
  EXPECT_TRUE(logs.contains("settings file is damaged, using defaults"));
  EXPECT_FALSE(s.IsAppLocked());
  EXPECT_EQ(readFile(file()), garbage);  // untouched until the next change

  s.SetClipboardMonitorEnabled(true);
  auto names = entries();
  // Stops here on a wrong count, since names[1] is read next. "settings.json" is a prefix of the
  // damaged copy's name and so sorts first.
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[1].starts_with("settings.json.damaged-")) << names[1];
  EXPECT_EQ(readFile(dir.path() / "data" / names[1]), garbage);
  EXPECT_EQ(nlohmann::json::parse(readFile(file()))["clipboard_monitor_enabled"], true);

  // A wrong type is as damaged as broken syntax.
  writeFile(file(), R"({"home_lat": "north"})");
  SecurityService typed(file());
  EXPECT_FALSE(typed.GetHomeLocation().IsSet);
}

TEST_F(SettingsTest, WritesAreAtomicAndLeaveNoTemporaryFiles) {
  SecurityService s(file());
  for (int i = 0; i < 20; ++i) s.SetHomeLocation("Essen", 51.45, 7.01 + i);
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json"}));
  auto j = nlohmann::json::parse(readFile(file()));
  // Exact comparison of doubles works only if the file holds enough digits to read back the same
  // value.
  EXPECT_EQ(j["home_lon"].get<double>(), 7.01 + 19);
  std::string text = readFile(file());
  EXPECT_NE(text.find("\"home_lat\": 51.45,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(SettingsTest, HomeLocation) {
  SecurityService s(file());
  s.SetHomeLocation("Essen", 51.45, 7.01);
  auto h = s.GetHomeLocation();
  EXPECT_EQ(h.Label, "Essen");
  EXPECT_TRUE(h.IsSet);
  // Both coordinates at zero mean "not set", even with a label. One non-zero coordinate is enough
  // to count as set, as 0 and 5 show below.
  s.SetHomeLocation("Essen", 0, 0);
  EXPECT_FALSE(s.GetHomeLocation().IsSet);
  s.SetHomeLocation("", 0, 5);
  EXPECT_TRUE(s.GetHomeLocation().IsSet);
  // Goes through the type's JSON conversion. Keys come out alphabetically because nlohmann::json
  // keeps objects in a sorted map.
  nlohmann::json j = s.GetHomeLocation();
  EXPECT_EQ(j.dump(), R"({"is_set":true,"label":"","lat":0.0,"lon":5.0})");

  // The values survive a restart.
  SecurityService again(file());
  EXPECT_EQ(again.GetHomeLocation().Lon, 5);
}

}  // namespace
}  // namespace quorvel
