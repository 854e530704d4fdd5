// Bringing places from a file into the catalogue in two steps: a preview that lists what
// the file holds with the nearest existing spot within 50 m (a likely duplicate), and an
// import of the chosen entries in one transaction, all or nothing. Stateless: the file is
// read afresh for each step, so the import never trusts positions the page sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/records.h"
#include "services/import/import_reader.h"
#include "util/error.h"

namespace quorvel {

// A candidate within this distance of an existing spot is marked as a possible duplicate.
inline constexpr double kDuplicateRadiusM = 50;

struct ImportDuplicate {
  int64_t id = 0;
  std::string codename;
  double distanceM = 0;  // metres, great circle
};

struct ImportPreviewItem {
  size_t index = 0;  // position in the file's list; what ImportChoices.indices name
  import::Candidate candidate;
  std::optional<ImportDuplicate> duplicate;  // the nearest spot within kDuplicateRadiusM
};

struct ImportPreview {
  std::string fileName;
  std::vector<ImportPreviewItem> items;
  size_t duplicates = 0;
};

struct ImportChoices {
  std::vector<int64_t> indices;  // entries of the preview to create, each at most once
  std::string category;          // one of enums::kCategory; empty: the editor's default
  std::string status;            // one of enums::kStatus; empty: the editor's default
  bool routesAndTracks = false;  // as for the preview, so the indices mean the same
};

// What a new spot gets for what a file does not carry: the editor's defaults.
Spot importDefaults();

class ImportService {
 public:
  Result<ImportPreview> PreviewImport(const std::string& path, bool routesAndTracks = false) const;
  // The created spots with their IDs, in the order of choices.indices.
  Result<std::vector<Spot>> ImportSpots(const std::string& path, const ImportChoices& choices) const;
};

void to_json(nlohmann::json& j, const ImportPreview& p);
void from_json(const nlohmann::json& j, ImportChoices& c);

}  // namespace quorvel
