/*
 * Checks how Spot and Tour records turn into JSON and back, and how the Timestamp inside them is
 * parsed and printed. The conversions run implicitly through nlohmann's assignment and get<T>().
 * Timestamps enter through parseStoreText and leave through rfc3339 or sqlText, so most
 * expectations compare the stored text with the printed text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/records.h"

namespace quorvel {
namespace {

TEST(RecordsTest, SpotJsonHasExactlyTheKeys) {
  Spot s;
  s.ID = 7;
  s.Codename = "Alte Zeche";
  s.Latitude = 51.43;
  s.CreatedAt = *timestamp::parseStoreText("2026-03-15T09:30:12.120Z");
  nlohmann::json j = s;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // The whole list is compared, so a key that is added, renamed or dropped fails here, even when
  // its field still has its default value.
  EXPECT_EQ(keys, (std::vector<std::string>{"accessibility", "cadastral_id", "category", "codename", "created_at",
                                            "danger_level", "history_chronicle", "id", "latitude", "longitude",
                                            "notes_markdown", "owner_info", "real_name", "status", "sub_status",
                                            "updated_at"}));
  // Trailing zeros of the fraction are dropped, so .120 prints as .12. A timestamp that was never
  // set still gets its key, printed as the first day of year 1.
  EXPECT_EQ(j["created_at"], "2026-03-15T09:30:12.12Z");
  EXPECT_EQ(j["updated_at"], "0001-01-01T00:00:00Z");

  Spot back = j.get<Spot>();
  EXPECT_EQ(back.Codename, "Alte Zeche");
  EXPECT_EQ(back.CreatedAt, s.CreatedAt);
  EXPECT_TRUE(back.UpdatedAt.isZero());
}

TEST(RecordsTest, TourSpotsOmittedWhenEmpty) {
  Tour t;
  t.Title = "Ruhr";
  nlohmann::json j = t;
  EXPECT_FALSE(j.contains("spots"));
  t.Spots.push_back(Spot{});
  j = t;
  ASSERT_TRUE(j.contains("spots"));
  EXPECT_EQ(j["spots"].size(), 1u);
}

TEST(RecordsTest, DecodingTakesMissingKeysAsZeroAndRefusesWrongTypes) {
  auto s = nlohmann::json::parse(R"({"codename": "x"})").get<Spot>();
  EXPECT_EQ(s.Codename, "x");
  EXPECT_EQ(s.ID, 0);
  EXPECT_THROW(nlohmann::json::parse(R"({"latitude": "north"})").get<Spot>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"({"created_at": "yesterday"})").get<Spot>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"([1])").get<SearchFilters>(), nlohmann::json::exception);
}

TEST(TimestampTest, PrintsUpToNineFractionDigitsAndTheOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-03-15T09:30:12Z", "2026-03-15T09:30:12Z"},
      {"2026-03-15T09:30:12.000000001Z", "2026-03-15T09:30:12.000000001Z"},
      {"2026-03-15T09:30:12.100Z", "2026-03-15T09:30:12.1Z"},
      {"2026-03-15T23:30:00-02:00", "2026-03-15T23:30:00-02:00"},
      {"1999-12-31T23:59:59.120450+05:30", "1999-12-31T23:59:59.12045+05:30"},
      {"2026-03-15T09:30:12.987654321Z", "2026-03-15T09:30:12.987654321Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
  };
  for (auto c : cases) {
    auto t = timestamp::parseStoreText(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->rfc3339(), c.out);
  }
  // sqlText keeps the wall clock time and drops the offset: 23:30 at -02:00 stays 23:30 and is not
  // moved to 01:30 UTC of the next day.
  auto t = timestamp::parseStoreText("2026-03-15T23:30:00-02:00");
  EXPECT_EQ(t->sqlText(), "2026-03-15 23:30:00");
  EXPECT_TRUE(Timestamp{}.isZero());
  // Refused are a blank instead of T, a time without seconds, 29 February outside a leap year and
  // month 13.
  for (auto bad : {"15.03.2026", "2026-03-15 09:30:12Z", "2026-03-15T09:30", "2023-02-29", "2026-13-01", "x"})
    EXPECT_FALSE(timestamp::parseStoreText(bad)) << bad;
}

}  // namespace
}  // namespace quorvel
