/*
 * Pins how the update manifest is read, from the small text helpers up to leseManifest. The
 * helpers turn sizes, dates, Markdown and version strings into plain values, and waehleEintrag
 * picks one entry from a list of downloads. leseManifest accepts a flat object, or entries under
 * "data" whose values come out trimmed and converted in the same way as the helpers do it. Tables
 * of input and expected result drive most tests, and the input is printed when a row fails.
 */
#include "services/update_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::update {
namespace {

// Units count in steps of 1024 and the decimal mark may be a comma or a point: "1,5 GB" is 1.5 *
// 1024 * 1024 * 1024 = 1610612736. Zero is the answer for whatever cannot be read, such as a
// missing blank before the unit, an unknown unit, a negative number or a value too large for 64
// bits.
TEST(UpdateManifestTest, GroesseInBytes) {
  struct Case {
    const char* text;
    std::int64_t bytes;
  };
  for (auto [text, bytes] : std::initializer_list<Case>{
           {"1,5 GB", 1610612736}, {"12.5 MB", 13107200}, {"2048", 2048}, {"12MB", 0}, {"-3 MB", 0},
           {"5 TB", 0}, {"", 0}, {"   ", 0}, {"3 kib", 3072}, {"7 B", 7}, {"0.5", 0}, {"-3", 0},
           {"nan MB", 0}, {"inf GB", 0}, {"1e300 GB", 0}, {"  2 MiB  ", 2097152}}) {
    EXPECT_EQ(groesseInBytes(text), bytes) << text;
  }
}

// Only text that starts with a full year-month-day date is cut to ten characters. Other notations
// come back as they were, so an unusual date is still shown rather than lost.
TEST(UpdateManifestTest, KuerzeDatum) {
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"2025-03-14T09:30:00Z", "2025-03-14"}, {"2025-03-14 10:00", "2025-03-14"},
           {" 2025-03-14 ", "2025-03-14"}, {"14.03.2025", "14.03.2025"}, {"2025-3-14", "2025-3-14"},
           {"", ""}}) {
    EXPECT_EQ(kuerzeDatum(in), out) << in;
  }
}

TEST(UpdateManifestTest, ChangelogZeilen) {
  std::string sixteen;
  for (int i = 1; i <= 16; ++i) sixteen += "- Punkt " + std::to_string(i) + "\n";
  struct Case {
    std::string markdown;
    std::vector<std::string> lines;
  };
  // Bullets win: once a list exists, the loose text around it is dropped. Without bullets, lines
  // are joined into a paragraph until a blank line or a line ending in a sentence mark closes it,
  // so "Absatz eins!" stands alone while "Erste Zeile" runs on into the next line. Headings and
  // bold marks vanish.
  std::vector<Case> cases = {
      {"# 1.4.0\nErste Zeile\nzweite Zeile.\n\n- Eins\n* Zwei\n\u2022 Drei\n", {"Eins", "Zwei", "Drei"}},
      {"# 1.4.0\nErste Zeile\nzweite Zeile.\n", {"Erste Zeile zweite Zeile."}},
      {"\u2022 **Neu:** Export", {"Neu: Export"}},
      {"Absatz eins!\nAbsatz **zwei**\n\nDrei", {"Absatz eins!", "Absatz zwei", "Drei"}},
      {"-  \n- **\n-kein Punkt", {"-", "-kein Punkt"}},  // "-" alone is no bullet once trimmed
      {"  \n\t", {}},
      {"## nur Kopf", {}},
      {"Zeile\r\nnoch eine?\r\nrest", {"Zeile noch eine?", "rest"}},
  };
  for (const auto& c : cases) EXPECT_EQ(changelogZeilen(c.markdown), c.lines) << c.markdown;
  // Sixteen bullets go in and the first fifteen come out, so the surplus is cut at the end.
  auto many = changelogZeilen(sixteen);
  ASSERT_EQ(many.size(), 15u);
  EXPECT_EQ(many.back(), "Punkt 15");
  // Each line ends in a full stop and is thus a paragraph of its own: twelve go in, ten come out.
  std::string paras;
  for (int i = 1; i <= 12; ++i) paras += "Absatz " + std::to_string(i) + ".\n";
  EXPECT_EQ(changelogZeilen(paras).size(), 10u);
}

TEST(UpdateManifestTest, ZerlegeUndIsNewer) {
  using V = std::array<std::int64_t, 3>;
  // Missing parts count as 0 and a leading lower-case "v" is skipped. Whatever follows the third
  // part is ignored, even if it is no number, as in "1.2.3.beta".
  EXPECT_EQ(zerlege("v1.10.0"), (V{1, 10, 0}));
  EXPECT_EQ(zerlege(" v 2 "), (V{2, 0, 0}));
  EXPECT_EQ(zerlege("1.2.3.beta"), (V{1, 2, 3}));
  EXPECT_EQ(zerlege("1. 4 .2"), (V{1, 4, 2}));
  // One bad part among the first three refuses the whole version: a suffix, a sign, an empty part
  // or a number beyond 64 bits.
  for (const char* bad : {"", "v", "V1.2", "1.4.0-beta", "1.-2", "1..2", "1.2.", "x", "99999999999999999999"}) {
    EXPECT_FALSE(zerlege(bad)) << bad;
  }
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // Parts are compared as numbers: 10 beats 9 in "v1.10.0" against "1.9.9", where a text
  // comparison would say the opposite. If either side cannot be read the answer is false, so a
  // "dev" build is offered nothing.
  for (auto [o, r, n] : std::initializer_list<Case>{{"v1.10.0", "1.9.9", true},
                                                     {"1.3.2", "1.3.2", false},
                                                     {"1.4", "1.3.9", true},
                                                     {"1.4.0-beta", "1.3.0", false},
                                                     {"9.9.9", "dev", false},
                                                     {"9.9.9", "", false},
                                                     {"1.3.1", "1.3.2", false},
                                                     {"2", "1.99.99", true},
                                                     {"1.3.3", "garbage", false}}) {
    EXPECT_EQ(isNewer(o, r), n) << o << " vs " << r;
  }
}

// Sets just the fields that the choice is tested on; the rest keep their defaults.
ApiDownload entry(std::string version, std::string platform, std::string channel, bool latest,
                  bool internal = false) {
  ApiDownload d;
  d.version = std::move(version);
  d.platform = std::move(platform);
  d.channel = std::move(channel);
  d.isLatest = latest;
  d.isInternal = internal;
  return d;
}

TEST(UpdateManifestTest, WaehleEintrag) {
  struct Case {
    std::vector<ApiDownload> list;
    std::optional<std::string> chosen;
  };
  // An empty platform or channel fits, and case does not matter. Among fitting entries the one
  // marked latest wins, otherwise the first. The mark does not rescue an entry for another
  // platform, a beta or an internal one, so the fifth case yields nothing although all three
  // entries carry it.
  std::vector<Case> cases = {
      {{entry("1", "", "", false), entry("2", "linux", "stable", true)}, "2"},
      {{entry("1", "", "", false), entry("2", "linux", "stable", false)}, "1"},
      {{entry("1", "Linux", "", false)}, "1"},
      {{entry("1", "", "STABLE", false)}, "1"},
      {{entry("1", "windows", "", true), entry("2", "", "beta", true), entry("3", "", "", true, true)},
       std::nullopt},
      {{entry("1", "windows", "", true), entry("2", "", "", false)}, "2"},
      {{}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = waehleEintrag(cases[i].list);
    EXPECT_EQ(got ? std::optional(got->version) : std::nullopt, cases[i].chosen) << "case " << i;
  }
}

TEST(UpdateManifestTest, LeseManifestBothFormsAndBadInput) {
  // The flat form: unknown keys are ignored, and the date keeps its time and the changelog its
  // asterisks.
  auto f1 = leseManifest(R"({"version":"1.4.0","release_date":"2025-03-14T09:00:00Z","download_url":"http://x/q",
    "sha256":"AB","size_bytes":12,"changelog":["a **b**"],"signature":"c2ln","extra":1})");
  ASSERT_TRUE(f1) << f1.error().message;
  EXPECT_EQ(f1->releaseDate, "2025-03-14T09:00:00Z") << "form 1 is taken unchanged";
  EXPECT_EQ(f1->changelog, std::vector<std::string>{"a **b**"});
  EXPECT_EQ(f1->sizeBytes, 12);
  EXPECT_EQ(f1->signature, "c2ln");

  // The list form: "1 KB" becomes 1024, the date loses its time, the Markdown becomes a list, and
  // "file_url" serves as the download address.
  auto f2 = leseManifest(R"({"data":[{"version":" 1.5.0 ","file_url":"http://x/f","security_hash":" AA ",
    "file_size":"1 KB","release_date":"2025-04-01 12:00","changelog_markdown":"- eins","platform":"linux",
    "signature":"c2ln"}]})");
  ASSERT_TRUE(f2) << f2.error().message;
  EXPECT_EQ(f2->version, "1.5.0");
  EXPECT_EQ(f2->downloadUrl, "http://x/f");
  EXPECT_EQ(f2->sha256, "AA");
  EXPECT_EQ(f2->sizeBytes, 1024);
  EXPECT_EQ(f2->releaseDate, "2025-04-01");
  EXPECT_EQ(f2->changelog, std::vector<std::string>{"eins"});
  // "data" may also hold one object instead of a list; hash, size and signature may be absent.
  auto single = leseManifest(R"({"data":{"version":"1.5.0","download_url":"http://x/d"}})");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->downloadUrl, "http://x/d");

  struct Case {
    const char* body;
    const char* messageStart;
  };
  // Types are strict and differ by form: the flat "size_bytes" must be a number, the "file_size"
  // under "data" a string. A blank version or address counts as missing, which gives the
  // "unvollständig" message. Just the start is compared, since a detail can follow the colon.
  for (auto [body, start] : std::initializer_list<Case>{
           {"<html><body>Login</body></html>", "Versionsdatei ist fehlerhaft: "},
           {R"({"version":"1.4.0","download_url":"http://x)", "Versionsdatei ist fehlerhaft: "},
           {R"(["1.4.0"])", "Versionsdatei ist fehlerhaft: "},
           {R"({"version":1.4,"download_url":"http://x"})", "Versionsdatei ist fehlerhaft: "},
           {R"({"version":"1.4","download_url":"http://x","size_bytes":"12"})", "Versionsdatei ist fehlerhaft: "},
           {R"({"version":" ","download_url":"http://x"})", "Versionsdatei ist unvollständig"},
           {R"({"version":"1.4"})", "Versionsdatei ist unvollständig"},
           {R"({"data":[{"version":"1","download_url":"u","file_size":12}]})", "Versionsdatei ist fehlerhaft: "},
           {R"({"data":[{"version":"1","download_url":"u","platform":"windows"}]})",
            "Keine passende Fassung für Linux gefunden"},
           {R"({"data":[{"version":"1","download_url":" "}]})", "Versionsdatei ist unvollständig"},
           {R"({"data":"text"})", "Versionsdatei ist fehlerhaft: "}}) {
    auto r = leseManifest(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message.starts_with(start)) << body << " → " << r.error().message;
  }
}

TEST(UpdateManifestTest, OhneZwischenspeicher) {
  // The parameter is joined with "?" or, if the address already has a query, with "&".
  EXPECT_EQ(ohneZwischenspeicher("http://h/v.json", 1700000000), "http://h/v.json?_=1700000000");
  EXPECT_EQ(ohneZwischenspeicher("http://h/v.json?a=1", 42), "http://h/v.json?a=1&_=42");
}

}  // namespace
}  // namespace quorvel::update
