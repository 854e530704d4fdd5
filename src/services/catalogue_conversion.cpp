#include "services/catalogue_conversion.h"

#include <map>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spots_repo.h"
#include "services/recherche_service.h"

namespace quorvel::conversion {
namespace {

// The columns the stores encrypt, per table.
constexpr std::string_view kSpotColumns[] = {"real_name",         "latitude",   "longitude",   "notes_markdown",
                                             "history_chronicle", "owner_info", "cadastral_id"};
constexpr std::string_view kSourceColumns[] = {"source_title", "findings_summary", "url"};
constexpr std::string_view kWaypointColumns[] = {"latitude", "longitude", "description"};

// SQL: the row holds a value not in the target form. The prefix is looked for in the text
// form, so a REAL coordinate reads as plain; NULL counts as plain, which the stores
// rewrite as an encrypted empty text.
template <size_t N>
std::string notInForm(const std::string_view (&columns)[N], Target target) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += " OR ";
    out += fmt::format("substr(CAST({} AS TEXT), 1, {}) {} '{}'", c, crypto::kEncPrefix.size(),
                       target == Target::Encrypted ? "IS NOT" : "=", crypto::kEncPrefix);
  }
  return out;
}

struct Work {
  std::unordered_set<int64_t> spots;
  // Per owning spot, the research rows to rewrite.
  std::map<int64_t, std::unordered_set<int64_t>> sources, waypoints;
  bool empty() const { return spots.empty() && sources.empty() && waypoints.empty(); }
};

// The spots' own values are looked at unless `withSpots` is false.
Result<Work> findWork(db::Database& database, Target target, bool withSpots = true) {
  Work work;
  if (withSpots) {
    auto spotRows = database.query("SELECT id FROM spots WHERE " + notInForm(kSpotColumns, target));
    if (!spotRows) return wrap("failed to find spots to convert", spotRows.error());
    for (const auto& row : *spotRows) work.spots.insert(row.int64(0));
  }
  // The stores read research rows by their spot's id; a row without one is never shown.
  const auto research = [&](std::string_view table, std::string condition,
                            std::map<int64_t, std::unordered_set<int64_t>>& into) -> Status {
    auto rows =
        database.query(fmt::format("SELECT id, spot_id FROM {} WHERE spot_id IS NOT NULL AND ({})", table, condition));
    if (!rows) return wrap(fmt::format("failed to find {} to convert", table), rows.error());
    for (const auto& row : *rows) into[row.int64(1)].insert(row.int64(0));
    return {};
  };
  if (auto r = research("spot_sources", notInForm(kSourceColumns, target), work.sources); !r)
    return std::unexpected(r.error());
  if (auto r = research("spot_waypoints", notInForm(kWaypointColumns, target), work.waypoints); !r)
    return std::unexpected(r.error());
  return work;
}

Status rewriteResearch(const Work& work, Outcome& outcome) {
  RechercheService research;
  for (const auto& [spotId, ids] : work.sources) {
    auto sources = research.GetSourcesForSpot(spotId);
    if (!sources) return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      if (!ids.contains(s.ID)) continue;
      if (auto r = research.UpdateSource(s); !r) return r;
      ++outcome.records;
    }
  }
  for (const auto& [spotId, ids] : work.waypoints) {
    auto waypoints = research.GetWaypointsForSpot(spotId);
    if (!waypoints) return std::unexpected(waypoints.error());
    for (const auto& w : *waypoints) {
      if (!ids.contains(w.ID)) continue;
      if (auto r = research.UpdateWaypoint(w); !r) return r;
      ++outcome.records;
    }
  }
  return {};
}

Result<bool> anyWork(Target target, bool withSpots) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto work = findWork(**database, target, withSpots);
  if (!work) return std::unexpected(work.error());
  return !work->empty();
}

}  // namespace

Result<bool> needed(Target target) { return anyWork(target, true); }

Result<bool> researchNeeded(Target target) { return anyWork(target, false); }

std::optional<std::string> sealedSample() {
  auto* database = db::instance();
  if (!database) return std::nullopt;
  // Every spot's name is sealed under the lock, an empty one too: the first spot serves.
  constexpr std::string_view kName[] = {"real_name"};
  auto row = database->queryRow("SELECT real_name FROM spots WHERE " + notInForm(kName, Target::Plain) + " LIMIT 1");
  if (!row || !*row) return std::nullopt;
  return (*row)->text(0);
}

Result<Outcome> convert(Target target, const Messages& messages, const std::function<Status()>& beforeCommit) {
  auto database = db::require();
  if (!database) return wrap(messages.fetch, database.error());
  auto tx = (*database)->begin();
  if (!tx) return wrap("failed to begin transaction", tx.error());

  auto work = findWork(**database, target);
  if (!work) return std::unexpected(work.error());
  Outcome outcome;
  // One keyed cipher context for the whole catalogue instead of one per field.
  crypto::CipherBatch batch(*crypto::snapshot());
  if (!work->spots.empty()) {
    auto all = spots::GetAllSpots();
    if (!all) return wrap(messages.fetch, all.error());
    for (const Spot& s : *all) {
      if (!work->spots.contains(s.ID)) continue;
      if (auto r = spots::UpdateSpot(s); !r)
        return wrap(fmt::format(fmt::runtime(messages.spot), s.Codename), r.error());
      ++outcome.spots;
    }
  }
  if (auto r = rewriteResearch(*work, outcome); !r) return std::unexpected(r.error());

  if (beforeCommit) {
    if (auto r = beforeCommit(); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return wrap("failed to commit the converted catalogue", r.error());
  return outcome;
}

}  // namespace quorvel::conversion
