/*
 * Checks the settings read from environment variables, the reversible encoding of stored addresses
 * and the test for whether a path lies inside a folder. The settings functions look at the
 * environment on each call, so a test sets a variable through EnvGuard and sees the effect on the
 * next call. The environment belongs to the whole process, so each guard has to end before the
 * next case relies on the variable being unset.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/obfuscate.h"
#include "config/pathsafe.h"

namespace quorvel::config {
namespace {

// Holds one variable for a scope. The destructor leaves it unset, whatever it held before.
struct EnvGuard {
  std::string name;
  explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // Null removes the variable while "" sets it to an empty value; the tables need both, as the
    // two are different states for getenv.
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() { ::unsetenv(name.c_str()); }
};

TEST(ConfigTest, SyncPortAcceptsOnlyValidPorts) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 9876}, {"", 9876},   {"65535", 65535}, {"1", 1},       {"0", 9876},
               {"65536", 9876}, {"-1", 9876}, {"abc", 9876},    {"80x", 9876},  {" 80", 9876}};
  for (const auto& c : cases) {
    EnvGuard g("QUORVEL_SYNC_PORT", c.value);
    EXPECT_EQ(SyncPort(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(ConfigTest, EmptyValuesCountAsUnsetAndChangesApplyAtOnce) {
  struct Case {
    const char* variable;
    const char* value;
    // The reader as a function pointer lets one table cover several settings.
    std::string (*read)();
    const char* want;
  } cases[] = {
      {"QUORVEL_TILE_BASE_URL", "", TileBaseURL, "https://basemaps.cartocdn.com/rastertiles/voyager"},
      {"QUORVEL_TILE_BASE_URL", "http://127.0.0.1:1/t", TileBaseURL, "http://127.0.0.1:1/t"},
      {"QUORVEL_USER_AGENT", "", UserAgent, "Quorvel/1.3.2 (+https://quorvel.app)"},
      {"QUORVEL_USER_AGENT", "probe/1", UserAgent, "probe/1"},
      {"QUORVEL_UPDATE_URL", "", UpdateManifestURL, "https://quorvel.app/updates/version.json"},
      {"QUORVEL_UPDATE_URL", "http://127.0.0.1:9/v.json", UpdateManifestURL, "http://127.0.0.1:9/v.json"},
      {"QUORVEL_NRW_WMS_BASE", "", NrwWmsBase, "https://www.wms.nrw.de"},
      {"QUORVEL_NOMINATIM_URL", "http://127.0.0.1:2/search", NominatimURL, "http://127.0.0.1:2/search"},
  };
  for (const auto& c : cases) {
    EnvGuard g(c.variable, c.value);
    EXPECT_EQ(c.read(), c.want) << c.variable << "=" << c.value;
  }
  {
    EnvGuard g("QUORVEL_OVERPASS_URLS", "http://a/x, http://b/y,,");
    // Split at commas, with the blank after the comma trimmed and the empty entries of the
    // trailing ",," dropped.
    EXPECT_EQ(OverpassURLs(), (std::vector<std::string>{"http://a/x", "http://b/y"}));
  }
  // The guard ended with its block, so this reads the built-in list.
  EXPECT_EQ(OverpassURLs().size(), 4u);
}

TEST(ConfigTest, XdgBaseFolders) {
  EnvGuard home("HOME", "/home/anna");
  {
    EnvGuard unset("XDG_DATA_HOME", "");
    // An empty variable counts as unset, so the path is built from HOME and the given subfolder.
    EXPECT_EQ(xdgBase("XDG_DATA_HOME", ".local/share"), "/home/anna/.local/share");
  }
  EnvGuard set("XDG_DATA_HOME", "/srv/data");
  // A set value is taken as it stands, without the subfolder.
  EXPECT_EQ(xdgBase("XDG_DATA_HOME", ".local/share"), "/srv/data");
}

TEST(ConfigTest, DeobfuscateInvertsObfuscateAndRejectsBadInput) {
  EXPECT_EQ(deobfuscate(obfuscate("https://example.org/v.json")), "https://example.org/v.json");
  // Input that cannot be decoded gives an empty string, not an error, so callers cannot tell it
  // from an empty value.
  EXPECT_EQ(deobfuscate(""), "");
  EXPECT_EQ(deobfuscate("   \t"), "");
  EXPECT_EQ(deobfuscate("not base64!"), "");
  EXPECT_EQ(deobfuscate("abc"), "");  // missing padding
  // The stored default is never kept in the clear.
  EXPECT_EQ(obfuscate("https://quorvel.app/updates/version.json").find("quorvel"), std::string::npos);
}

// The comparison goes by whole path components after resolving "..": media-other shares the text
// prefix but is a sibling, /data/media/12/../../secret becomes /data/secret, and ..foo is an
// ordinary name.
TEST(PathSafeTest, IsPathInside) {
  struct Case {
    const char* base;
    const char* target;
    bool want;
  } cases[] = {
      {"/data/media", "/data/media", true},
      {"/data/media", "/data/media/12/a.jpg", true},
      {"/data/media/", "/data/media/12", true},
      {"/data/media", "/data/media-other/a.jpg", false},
      {"/data/media", "/data/other/a.jpg", false},
      {"/data/media", "/data/media/../media/a.jpg", true},
      {"/data/media", "/data/media/12/../../secret", false},
      {"/data/media", "/data", false},
      {"/data/media", "/data/media/..foo", true},
      {"/data/media", "/data/Media/a.jpg", false},  // file names are case-sensitive here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPathInside(c.base, c.target), c.want) << c.base << " vs " << c.target;
  }
  // Relative paths are made absolute against the working directory first.
  EXPECT_TRUE(IsPathInside("media", "media/1/x"));
  EXPECT_FALSE(IsPathInside("media", "media/../x"));
}

}  // namespace
}  // namespace quorvel::config
