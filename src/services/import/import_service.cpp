/*
 * Turns the places of a file into spots in two independent steps. The preview pairs each candidate
 * with the closest stored spot; the import builds records from the chosen candidates and hands
 * them to the spots repository in a single call. Both steps read the file again through
 * import::readFile and know an entry only by its position in that list, so file and
 * routesAndTracks have to be the same for both. The JSON functions at the end write the preview
 * and read the choices.
 */
#include "services/import/import_service.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/spots_repo.h"

namespace quorvel {
namespace {

// Metres per degree of latitude on the sphere haversineKm uses (radius 6371 km).
constexpr double kMetresPerDegree = 6371000.0 * 3.14159265358979323846 / 180.0;

// Nearest-spot lookup: the catalogue sorted by latitude, so each candidate looks only at
// the band of latitudes that can lie within the radius.
class NearestIndex {
 public:
  // Takes its own copy of the spots and sorts it; the binary search in nearest depends on that
  // order.
  explicit NearestIndex(std::vector<Spot> spots) : spots_(std::move(spots)) {
    std::sort(spots_.begin(), spots_.end(), [](const Spot& a, const Spot& b) { return a.Latitude < b.Latitude; });
  }
  std::optional<ImportDuplicate> nearest(double lat, double lon, double radiusM) const {
    // The radius in degrees of latitude: 50 m are about 0.00045. A spot outside the band is too
    // far away by latitude alone. Longitude is not narrowed the same way, because its degrees get
    // shorter towards the poles.
    const double band = radiusM / kMetresPerDegree;
    auto it = std::lower_bound(spots_.begin(), spots_.end(), lat - band,
                               [](const Spot& s, double v) { return s.Latitude < v; });
    std::optional<ImportDuplicate> best;
    for (; it != spots_.end() && it->Latitude <= lat + band; ++it) {
      double d = spots::haversineKm(lat, lon, it->Latitude, it->Longitude) * 1000.0;
      // The band says nothing about the east-west distance, so the real distance decides. A spot
      // exactly at the radius counts, and between equal distances the first in latitude order
      // stays.
      if (d <= radiusM && (!best || d < best->distanceM)) best = ImportDuplicate{it->ID, it->Codename, d};
    }
    return best;
  }

 private:
  std::vector<Spot> spots_;
};

// The notes of an imported spot: the file's own text, then where it came from and what
// else the file said, so nothing the user had is lost.
std::string notesFor(const import::Candidate& c) {
  // The source line is written even if the file gave no text, so the result is never empty. Text
  // "Turm" with the tag sym=Flag gives "Turm", an empty line, the source line and "sym: Flag".
  std::string notes = c.notes;
  if (!notes.empty()) notes += "\n\n";
  notes += fmt::format("Importiert aus „{}“", c.sourceFile);
  for (const auto& [k, v] : c.tags) notes += fmt::format("\n{}: {}", k, v);
  return notes;
}

}  // namespace

Spot importDefaults() {
  Spot s;
  s.Category = "Industrial";
  s.Status = "Unexplored";
  s.DangerLevel = "Low";
  s.Accessibility = "Unknown";
  s.SubStatus = std::string(enums::kDefaultSubStatus);
  return s;
}

Result<ImportPreview> ImportService::PreviewImport(const std::string& path, bool routesAndTracks) const {
  auto found = import::readFile(path, {.routesAndTracks = routesAndTracks});
  if (!found) return std::unexpected(found.error());
  auto existing = spots::GetAllSpots();
  if (!existing) return wrap("Vorschau nicht möglich: Orte können nicht gelesen werden", existing.error());
  NearestIndex index(std::move(*existing));

  ImportPreview p;
  p.fileName = std::filesystem::path(path).filename().string();
  p.items.reserve(found->size());
  for (size_t i = 0; i < found->size(); ++i) {
    auto& c = (*found)[i];
    // c is moved into the item, so the lookup below reads item.candidate. found keeps its length,
    // which keeps i and the loop bound right.
    ImportPreviewItem item{i, std::move(c), std::nullopt};
    item.duplicate = index.nearest(item.candidate.lat, item.candidate.lon, kDuplicateRadiusM);
    // Counts candidates that have a stored spot nearby, not the spots themselves. Candidates are
    // not compared with each other.
    if (item.duplicate) ++p.duplicates;
    p.items.push_back(std::move(item));
  }
  return p;
}

Result<std::vector<Spot>> ImportService::ImportSpots(const std::string& path, const ImportChoices& choices) const {
  const Spot defaults = importDefaults();
  // An empty choice means the default. Both values are checked before the file is opened, so a
  // wrong one fails early.
  if (!choices.category.empty() && !enums::oneOf(choices.category, enums::kCategory))
    return failf("Import nicht möglich: unbekannte Kategorie „{}“", choices.category);
  if (!choices.status.empty() && !enums::oneOf(choices.status, enums::kStatus))
    return failf("Import nicht möglich: unbekannter Status „{}“", choices.status);

  auto found = import::readFile(path, {.routesAndTracks = choices.routesAndTracks});
  if (!found) return std::unexpected(found.error());
  std::vector<bool> taken(found->size(), false);
  // The whole selection is checked before a spot is built, so the second loop can index found
  // directly. With three entries 0, 1 and 2 pass once each; -1, 3 or a second 2 fails. The test
  // for negative values comes first because the cast would make them huge.
  for (int64_t i : choices.indices) {
    if (i < 0 || static_cast<size_t>(i) >= found->size() || taken[static_cast<size_t>(i)])
      return failf("Import nicht möglich: die Auswahl passt nicht zur Datei (Eintrag {}). Bitte die Vorschau neu laden.",
                   i);
    taken[static_cast<size_t>(i)] = true;
  }

  std::vector<Spot> made;
  made.reserve(choices.indices.size());
  for (int64_t i : choices.indices) {
    const auto& c = (*found)[static_cast<size_t>(i)];
    Spot& s = made.emplace_back(defaults);
    // The number is the entry's place in the file, not in the selection: the unnamed entry with
    // index 4 of tour.gpx becomes "tour.gpx 5".
    s.Codename = c.name.empty() ? fmt::format("{} {}", c.sourceFile, i + 1) : c.name;
    s.Latitude = c.lat;
    s.Longitude = c.lon;
    if (!choices.category.empty()) s.Category = choices.category;
    if (!choices.status.empty()) s.Status = choices.status;
    s.NotesMarkdown = notesFor(c);
  }
  // Starts one past the last index, meaning no particular spot. Only if CreateSpots sets a smaller
  // value can the message name the spot.
  size_t failedAt = made.size();
  auto ids = spots::CreateSpots(made, &failedAt);
  if (!ids) {
    if (failedAt < made.size())
      return wrap(fmt::format("Import abgebrochen bei „{}“, nichts wurde importiert", made[failedAt].Codename),
                  ids.error());
    return wrap("Import abgebrochen, nichts wurde importiert", ids.error());
  }
  // IDs are assigned by position, which relies on getting one per spot in the order of made.
  for (size_t k = 0; k < made.size(); ++k) made[k].ID = (*ids)[k];
  return made;
}

void to_json(nlohmann::json& j, const ImportPreview& p) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : p.items) {
    const auto& c = it.candidate;
    // Tags become a list of key and value objects rather than one object, so repeated keys and
    // their order survive.
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& [k, v] : c.tags) tags.push_back({{"key", k}, {"value", v}});
    // Stays null without a duplicate, so the key is present in every item.
    nlohmann::json dup = nullptr;
    if (it.duplicate)
      dup = {{"id", it.duplicate->id}, {"codename", it.duplicate->codename}, {"distance_m", it.duplicate->distanceM}};
    items.push_back({{"index", it.index},
                     {"name", c.name},
                     {"latitude", c.lat},
                     {"longitude", c.lon},
                     {"notes", c.notes},
                     {"source_file", c.sourceFile},
                     {"tags", std::move(tags)},
                     {"duplicate", std::move(dup)}});
  }
  j = {{"file_name", p.fileName}, {"items", std::move(items)}, {"duplicates", p.duplicates}};
}

void from_json(const nlohmann::json& j, ImportChoices& c) {
  // Resets first, so a missing or null key leaves the default and not a value from an earlier use
  // of c. A value of the wrong type makes get_to throw.
  c = ImportChoices{};
  if (auto it = j.find("indices"); it != j.end() && !it->is_null()) it->get_to(c.indices);
  if (auto it = j.find("category"); it != j.end() && !it->is_null()) it->get_to(c.category);
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) it->get_to(c.status);
  if (auto it = j.find("routes_and_tracks"); it != j.end() && !it->is_null()) it->get_to(c.routesAndTracks);
}

}  // namespace quorvel
