/*
 * Turns a stored tour into GPX or KML text and puts it on disk. Both public exports run through
 * exportTo, which checks the target, loads the tour, has buildGPX or buildKML produce the whole
 * document in memory, and only then hands the bytes to writeFileReplacing. The builders fetch each
 * spot's waypoints from the database while they run, decrypting them on the way. Because writing
 * comes last, a failed load or build leaves the target untouched.
 */
#include "services/export_service.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/tours_repo.h"
#include "util/json_bounded.h"
#include "util/numfmt.h"
#include "util/xml_writer.h"

namespace quorvel {
namespace {

constexpr std::string_view kGPXNamespace = "http://www.topografix.com/GPX/1/1";
constexpr std::string_view kKMLNamespace = "http://www.opengis.net/kml/2.2";

// getWaypointsForSpot reads these columns by position, 0 to 5, so a change of their order must be
// made there too.
constexpr std::string_view kSelectWaypoints =
    "SELECT id, spot_id, wp_type, latitude, longitude, description FROM spot_waypoints WHERE spot_id = ?";

// The export never fails over one spot's waypoints: that spot simply has none in the file.
std::vector<SpotWaypoint> waypointsOrNone(ExportService& svc, int64_t spotId) {
  auto wps = svc.getWaypointsForSpot(spotId);
  return wps ? std::move(*wps) : std::vector<SpotWaypoint>{};
}

// Unicode white space as trimmed before the JSON check.
size_t spaceLenAt(std::string_view s, size_t i) {
  // Gives the byte length of the white space starting at i, or 0 if there is none; i must be
  // inside s. The em space E2 80 83 is in no list entry but passes the range test below, since 83
  // is not above 8A, and gives 3.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto rest = s.substr(i);
  for (std::string_view sp : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                              "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (rest.starts_with(sp)) return sp.size();
  // U+2000 .. U+200A
  if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceLenAt(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: step back over whole characters.
  for (;;) {
    bool trimmed = false;
    // A length counts only if the white space found there fills the rest of the text exactly. For
    // "a" plus C2 A0, length 1 finds nothing at A0, length 2 finds the two-byte space and removes
    // it, and the outer loop tries again.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      size_t at = s.size() - len;
      if (spaceLenAt(s, at) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

std::string errnoText(int err) { return std::strerror(err); }

// Writes the bytes to a temporary file beside the target and renames it into place, so a
// failed export leaves any existing file as it was.
Status writeFileReplacing(const std::string& path, const std::string& bytes) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  // A bare file name has no parent; "tour.gpx" thus gets a temporary name such as
  // "./.tour.gpx.tmp-XXXXXX". Staying in the target's folder matters, because rename cannot move a
  // file between file systems.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failf("open {}: {}", path, errnoText(errno));

  auto abandon = [&](std::string what) -> Status {
    // Taken first, since close and unlink may overwrite errno and the message would name the wrong
    // cause.
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return failf("{} {}: {}", what, path, errnoText(e));
  };
  // mkostemp creates the file readable by its owner alone; without this the finished export would
  // keep that mode after the rename.
  if (::fchmod(fd, 0644) != 0) return abandon("chmod");
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    // write may accept fewer bytes than asked, so the loop goes on from the new offset until all
    // are out.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(fd) != 0) return abandon("sync");
  int rc = ::close(fd);
  // Cleared before rc is tested, so abandon does not close the descriptor a second time; its
  // number may already belong to another thread's file.
  fd = -1;
  if (rc != 0) return abandon("close");
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return abandon("rename");
  // Make the rename itself durable; a failure here no longer endangers either file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Folders of the data folder whose whole content belongs to the program.
constexpr std::string_view kOwnFolders[] = {"backups", "media", "tiles", "uploads", "plugins", "webview_cache"};

// Judges a bare name, case-sensitively. "database.db-wal" leaves the rest "-wal" and counts as
// own; "database.db.bak" leaves ".bak" and does not.
bool isOwnFileName(std::string_view name) {
  for (std::string_view db : {"database.db", "osint_store.db"}) {
    if (!name.starts_with(db)) continue;
    std::string_view rest = name.substr(db.size());
    if (rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal") return true;
  }
  for (std::string_view json : {"settings.json", "plugins_config.json"}) {
    if (name == json) return true;
    // A damaged file kept aside may hold the lock's salt; atomic writes use hidden temporaries.
    if (name.starts_with(fmt::format("{}.damaged-", json)) || name.starts_with(fmt::format(".{}.tmp", json)))
      return true;
  }
  return false;
}

// Absolute, with "..", "." and every symbolic link of the existing part resolved.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(p, ec);
  if (!ec) return out;
  // Fallback when the file system cannot be asked: the path is made absolute and ".." is folded as
  // text, with links left unresolved.
  return std::filesystem::absolute(p, ec).lexically_normal();
}

Result<Tour> loadTour(int64_t tourId, std::string_view format) {
  // Two levels to tell apart: a failed read is wrapped with the format's name, while a successful
  // read without a tour becomes "not found".
  auto tour = tours::GetTourByID(tourId);
  if (!tour) return wrap(fmt::format("failed to fetch tour for {} export", format), tour.error());
  if (!*tour) return failf("tour with ID {} not found", tourId);
  return std::move(**tour);
}

Status exportTo(ExportService& svc, const std::filesystem::path& dataDir, int64_t tourId, const std::string& path,
                std::string_view format, Result<std::string> (ExportService::*build)(const Tour&)) {
  // A mistaken pick in the save dialog must not destroy the catalogue or the settings.
  if (ExportService::isOwnDataFile(path, dataDir)) return fail(std::string(kOwnDataRefused));
  auto tour = loadTour(tourId, format);
  if (!tour) return std::unexpected(tour.error());
  // The two formats differ only in this member function and in the label used for the messages.
  auto bytes = (svc.*build)(*tour);
  if (!bytes) return wrap(fmt::format("failed to marshal {} XML", format), bytes.error());
  auto written = writeFileReplacing(path, *bytes);
  if (!written) return wrap(fmt::format("failed to write {} file", format), written.error());
  return {};
}

}  // namespace

bool ExportService::isOwnDataFile(const std::filesystem::path& target, const std::filesystem::path& dataDir) {
  if (target.empty()) return false;
  std::filesystem::path full = resolved(target);
  // A symbolic link as the target is judged by where it points, also when that file does
  // not exist yet (the resolution above stops at such a link).
  std::error_code ec;
  // A relative link is taken from the folder the link lies in. The limit of 40 ends the walk on
  // links that point at each other.
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(full, ec)); ++hops) {
    auto link = std::filesystem::read_symlink(full, ec);
    if (ec) break;
    full = resolved(link.is_absolute() ? link : full.parent_path() / link);
  }
  // With /d as data folder, /d/media/a.gpx becomes "media/a.gpx" and is refused by its first part,
  // while /x/a.gpx becomes "../x/a.gpx" and is allowed.
  const std::filesystem::path rel = full.lexically_relative(resolved(dataDir));
  if (rel.empty() || *rel.begin() == "..") return false;
  auto first = rel.begin();
  const std::string head = first->string();
  // File names count only directly in the data folder: "settings.json" is own, "sub/settings.json"
  // is not.
  if (std::next(first) == rel.end() && isOwnFileName(head)) return true;
  for (std::string_view folder : kOwnFolders)
    if (head == folder) return true;
  return false;
}

Result<std::vector<SpotWaypoint>> ExportService::getWaypointsForSpot(int64_t spotId) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto rows = (*database)->query(kSelectWaypoints, {spotId});
  if (!rows) return std::unexpected(rows.error());
  // One snapshot serves all rows, so the whole list is decrypted with the same state.
  auto state = crypto::snapshot();
  std::vector<SpotWaypoint> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // A null type fails the whole read, dropping rows already gathered; in an export that spot
    // then appears without waypoints.
    if (row.isNull(2))
      return fail("sql: Scan error on column index 2, name \"wp_type\": converting NULL to string is unsupported");
    SpotWaypoint w;
    w.ID = row.int64(0);
    w.SpotID = row.int64(1);
    w.WPType = row.takeText(2);
    w.Latitude = crypto::decryptCoordinateRawWith(row.value(3), *state).value_or(0.0);
    w.Longitude = crypto::decryptCoordinateRawWith(row.value(4), *state).value_or(0.0);
    w.Description = crypto::decryptNullStringWith(row.value(5), *state).value_or(std::string());
    out.push_back(std::move(w));
  }
  return out;
}

std::string ExportService::tourDescriptionText(std::string_view description) {
  // Trimmed only for the JSON test, as a no-break space before the brace would make the parser
  // reject the text. The fallbacks return the description with its white space intact.
  std::string_view trimmed = trimSpace(description);
  if (!trimmed.starts_with('{')) return std::string(description);
  auto parsed = jsonutil::parseBounded(trimmed);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string(description);
  auto it = parsed.find("general_description");
  // A missing or null field gives empty text, so the raw JSON does not show up in the export. A
  // field of another type, such as a number, returns the whole original text instead.
  if (it == parsed.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::string(description);
  return it->get<std::string>();
}

Result<std::string> ExportService::buildGPX(const Tour& tour) {
  xml::Document doc;
  xml::Element gpx = doc.root("gpx");
  gpx.attr("version", "1.1").attr("creator", "Quorvel").attr("xmlns", kGPXNamespace);

  // GPX 1.1 wants every wpt before the first rte, so the spots are walked twice: here for the
  // points, below for the route.
  for (const Spot& spot : tour.Spots) {
    xml::Element wpt = gpx.child("wpt");
    wpt.attr("lat", numfmt::shortest(spot.Latitude)).attr("lon", numfmt::shortest(spot.Longitude));
    wpt.textChild("name", spot.Codename);
    wpt.textChild("desc",
                  fmt::format("Kategorie: {} | Status: {} | Gefahr: {}", spot.Category, spot.Status, spot.DangerLevel));

    for (const SpotWaypoint& wp : waypointsOrNone(*this, spot.ID)) {
      xml::Element w = gpx.child("wpt");
      w.attr("lat", numfmt::shortest(wp.Latitude)).attr("lon", numfmt::shortest(wp.Longitude));
      // wpt elements cannot be nested, so the spot's codename in front is what ties the waypoint
      // to its spot: codename "A1" and type "Tor" give "A1 - Tor".
      w.textChild("name", fmt::format("{} - {}", spot.Codename, wp.WPType));
      if (!wp.Description.empty()) w.textChild("desc", wp.Description);
    }
  }

  // A tour without spots gets no rte. A single spot still gets one, unlike the KML line, which
  // needs two.
  if (!tour.Spots.empty()) {
    xml::Element rte = gpx.child("rte");
    rte.textChild("name", tour.Title);
    for (const Spot& spot : tour.Spots) {
      xml::Element pt = rte.child("rtept");
      pt.attr("lat", numfmt::shortest(spot.Latitude)).attr("lon", numfmt::shortest(spot.Longitude));
      pt.textChild("name", spot.Codename);
    }
  }
  return doc.serialize();
}

Result<std::string> ExportService::buildKML(const Tour& tour) {
  // KML puts longitude first, the reverse of the usual order: lon 13.4 and lat 52.5 give 13.4,
  // then 52.5, then the height 0. Swapped arguments would compile and move every point.
  auto kmlCoordinates = [](double lon, double lat) {
    return fmt::format("{},{},0", numfmt::fixed6(lon), numfmt::fixed6(lat));
  };

  xml::Document doc;
  xml::Element kml = doc.root("kml");
  kml.attr("xmlns", kKMLNamespace);
  xml::Element document = kml.child("Document");
  document.textChild("name", tour.Title);
  document.textChild("description", tourDescriptionText(tour.Description));

  for (const Spot& spot : tour.Spots) {
    xml::Element folder = document.child("Folder");
    folder.textChild("name", spot.Codename);

    xml::Element object = folder.child("Folder");
    object.textChild("name", "Objekt");
    xml::Element mark = object.child("Placemark");
    mark.textChild("name", spot.Codename);
    // CDATA lets the tags stand as they are, so a viewer receives HTML and not escaped text.
    mark.child("description")
        .cdata(fmt::format("<h3>{}</h3><p>Kategorie: {}<br/>Status: {}<br/>Gefahr: {}</p>", spot.RealName,
                           spot.Category, spot.Status, spot.DangerLevel));
    mark.child("Point").textChild("coordinates", kmlCoordinates(spot.Longitude, spot.Latitude));

    // Created before the waypoints are known, so a spot without waypoints still has this folder,
    // empty.
    xml::Element access = folder.child("Folder");
    access.textChild("name", "Zugangsdaten");
    for (const SpotWaypoint& wp : waypointsOrNone(*this, spot.ID)) {
      xml::Element pm = access.child("Placemark");
      pm.textChild("name", wp.WPType);
      pm.child("description").cdata("<p>" + wp.Description + "</p>");
      pm.child("Point").textChild("coordinates", kmlCoordinates(wp.Longitude, wp.Latitude));
    }
  }

  // A LineString needs at least two points, so shorter tours have no route.
  if (tour.Spots.size() >= 2) {
    std::string coords;
    // Only an estimate to spare reallocations; longer text still fits.
    coords.reserve(tour.Spots.size() * 40 + 16);
    // White space separates the coordinate triples, so a triple itself must contain none.
    for (const Spot& spot : tour.Spots) coords.append("\n          ").append(kmlCoordinates(spot.Longitude, spot.Latitude));
    coords.append("\n        ");

    xml::Element route = document.child("Placemark");
    route.textChild("name", "Route: " + tour.Title);
    xml::Element line = route.child("LineString");
    line.textChild("extrude", "1");
    line.textChild("tessellate", "1");
    line.textChild("coordinates", coords);
  }
  return doc.serialize();
}

Status ExportService::ExportTourToGPX(int64_t tourId, const std::string& path) {
  // The data folder serves only the refusal check here; the tour itself comes from the database
  // layer.
  return exportTo(*this, dataDir_.empty() ? db::dataDir() : dataDir_, tourId, path, "GPX", &ExportService::buildGPX);
}

Status ExportService::ExportTourToKML(int64_t tourId, const std::string& path) {
  return exportTo(*this, dataDir_.empty() ? db::dataDir() : dataDir_, tourId, path, "KML", &ExportService::buildKML);
}

}  // namespace quorvel
