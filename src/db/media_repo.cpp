/*
 * Inserts, lists and deletes media rows; each call first fetches the process-wide database and
 * passes that error on unchanged when there is none. A failure of the statement itself comes back
 * wrapped with the name of the operation. No transaction is opened here, so a caller that needs
 * several calls to succeed together has to hold one.
 */
#include "db/media_repo.h"

#include "db/database.h"

namespace quorvel::media {

Result<int64_t> AddMedia(const Media& m) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto res = (*db)->run("INSERT INTO media (spot_id, file_path, media_type) VALUES (?, ?, ?)",
                        {m.SpotID, m.FilePath, m.MediaType});
  if (!res) return wrap("failed to insert media", res.error());
  return res->lastInsertId;
}

Result<std::vector<Media>> GetMediaForSpot(int64_t spotId) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->query("SELECT id, spot_id, file_path, media_type FROM media WHERE spot_id = ? ORDER BY id ASC",
                           {spotId});
  if (!rows) return wrap("failed to query media", rows.error());
  std::vector<Media> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Checked before takeText, which would turn NULL into an empty string. One such row fails the
    // whole list, even after good rows.
    static constexpr std::pair<size_t, std::string_view> kRequired[] = {{2, "file_path"}, {3, "media_type"}};
    for (const auto& [index, name] : kRequired) {
      if (row.isNull(index))
        return wrap("failed to scan media row",
                    Error(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to string is "
                                      "unsupported",
                                      index, name)));
    }
    Media& m = out.emplace_back();
    m.ID = row.int64(0);
    m.SpotID = row.int64(1);
    m.FilePath = row.takeText(2);
    m.MediaType = row.takeText(3);
  }
  return out;
}

Status DeleteMedia(int64_t id) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  // An id without a row also counts as success, since the number of changed rows is not looked at.
  if (auto r = (*db)->run("DELETE FROM media WHERE id = ?", {id}); !r) return wrap("failed to delete media", r.error());
  return {};
}

}  // namespace quorvel::media
