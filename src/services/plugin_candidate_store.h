// The plug-ins' own small database of candidate places: osint_store.db in the data folder,
// apart from the catalogue (no encrypted values). Opened on first use, closed and deleted
// by Uninstall, made again by the next call. Reached only through the plug-in gateway.
//
// Concurrency: calls run on their callers' threads over one shared handle. Every call
// holds the read side of useMu_ while it uses the handle; Uninstall takes the write side,
// so it never closes the handle (nor deletes the file and its journal) under a running
// statement or an open import transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::db {
class Database;
}

namespace quorvel::services {

// One row of the candidates table, as the gateway's insert hands it over.
struct PluginCandidate {
  std::string id;
  std::string name;
  double latitude = 0;
  double longitude = 0;
  std::string tags;  // comma-joined "key:value" texts
  std::string source;
  int64_t score = 0;  // higher is better
  std::string lastSeen;
};

// Names longer than this are cut (at a character boundary) by the import.
inline constexpr std::size_t kCandidateNameMaxBytes = 50;
// An export is read whole into memory and imported in one transaction: beyond these it
// is refused before anything is written.
inline constexpr std::size_t kImportMaxFileBytes = 64u << 20;
inline constexpr std::size_t kImportMaxElements = 100000;

class PluginCandidateStore {
 public:
  // dataDir: where osint_store.db lives; empty means the data folder of the process.
  explicit PluginCandidateStore(std::filesystem::path dataDir = {});
  ~PluginCandidateStore();
  PluginCandidateStore(const PluginCandidateStore&) = delete;
  PluginCandidateStore& operator=(const PluginCandidateStore&) = delete;

  // Candidate maps, highest score first; query matches name, tags or source, category
  // the tags (SQLite LIKE; empty texts filter nothing).
  Result<nlohmann::json> List(const std::string& query, const std::string& category);
  Status Insert(const PluginCandidate& c);  // INSERT OR REPLACE, nothing validated
  Status Clear();
  // Closes the handle (after running calls ended) and deletes the file; a missing file
  // is no error.
  Status Uninstall();
  // Imports an Overpass Turbo JSON export in one transaction; the number of rows written.
  Result<int64_t> ImportFile(const std::filesystem::path& path);

  std::filesystem::path path() const;

  // Called for every row List reads, while its statement runs (tests hold a list open).
  std::function<void()> onListRow;

 private:
  Result<std::shared_ptr<db::Database>> open();

  std::filesystem::path dataDir_;
  std::shared_mutex useMu_;  // read side: a call using the handle; write side: Uninstall
  std::mutex openMu_;        // guards db_ and initialised_
  std::shared_ptr<db::Database> db_;
  bool initialised_ = false;
};

// The import's score of an element's tags object.
int importScore(const nlohmann::json& tags);

// s cut to at most maxBytes, never inside a UTF-8 sequence (invalid bytes count as one).
std::string cutUtf8(std::string_view s, std::size_t maxBytes);

}  // namespace quorvel::services
