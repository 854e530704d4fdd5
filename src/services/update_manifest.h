// The version file of the update check: its two JSON forms and the pure rules that turn
// either into one offer (entry choice, size text, date, release notes, version order).
//
// Form 1 is a plain object (version, release_date, download_url, sha256, size_bytes,
// changelog, signature). Form 2 is a download directory's answer {"data": entry or
// [entries]} whose entries carry texts only (file_size "12.5 MB", changelog_markdown).
// Either may carry `signature`, the Base64 Ed25519 signature of the program file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quorvel::update {

struct UpdateManifest {
  std::string version;       // never blank
  std::string releaseDate;
  std::string downloadUrl;   // never blank
  std::string sha256;        // hex, may be empty (no comparison then)
  std::int64_t sizeBytes = 0;
  std::vector<std::string> changelog;
  std::string signature;     // Base64, may be empty (the download is refused then)
};

struct ApiDownload {
  std::string version, downloadUrl, fileUrl, securityHash, changelogMarkdown, releaseDate,
      fileSize, channel, platform, signature;
  bool isLatest = false;
  bool isInternal = false;
};

// The platform this build asks the version file for.
inline constexpr std::string_view kPlatform = "linux";

// Bytes of the version file → the offer, or the user's German message.
Result<UpdateManifest> leseManifest(std::string_view bytes);
// The `data` value of form 2 → the offer.
Result<UpdateManifest> ausAPI(const nlohmann::json& data);
// First qualifying entry marked latest, else the first qualifying one.
std::optional<ApiDownload> waehleEintrag(const std::vector<ApiDownload>& list);
// Release notes in Markdown → at most 15 bullet lines, else at most 10 paragraphs.
std::vector<std::string> changelogZeilen(std::string_view markdown);
// "12.5 MB", "1,5 GB", "2048" → bytes; anything unreadable, negative or unknown → 0.
std::int64_t groesseInBytes(std::string_view text);
// "2025-03-14T09:30:00Z" → "2025-03-14"; other shapes stay as they are (trimmed).
std::string kuerzeDatum(std::string_view text);
// "v1.4" → {1, 4, 0}; none when one of the first three parts is no whole number.
std::optional<std::array<std::int64_t, 3>> zerlege(std::string_view version);
// Whether offered is newer than running; never for a running "dev" or unreadable versions.
bool isNewer(std::string_view offered, std::string_view running);
// Appends "_=<unix seconds>" so no cache between here and the server answers for it.
std::string ohneZwischenspeicher(std::string_view address, std::int64_t unixSeconds);

}  // namespace quorvel::update
