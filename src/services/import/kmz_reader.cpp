// KMZ: a zip archive holding doc.kml, or else its first .kml entry, read as KML.
// Archives are hostile: the entry count and the unpacked size are capped (the declared
// size is not trusted, reading stops at the cap), and an archive naming any path with
// ".." or a leading "/" is refused as a whole. Nothing is written to disk.
#include <memory>

#include <zip.h>

#include <fmt/format.h>

#include "services/import/import_reader.h"
#include "services/import/kml_reader.h"

namespace quorvel::import {
namespace {

// The limit is inclusive: exactly 10000 entries pass, one more refuses the archive before any name
// is read.
constexpr zip_int64_t kMaxEntries = 10000;

// zip_discard closes the archive without writing anything back and also releases the source the
// archive took over.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Compares whole segments between slashes of either kind, so "a/../b.kml" is refused while
// "a..b.kml" passes. An empty name is refused as well.
bool unsafeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    // When no separator is left, end equals the size, so start moves one past it and the loop
    // ends.
    start = end + 1;
  }
  return false;
}

bool endsWithKml(std::string_view name) {
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".kml";
}

class KmzReader final : public Reader {
 public:
  std::string_view kind() const override { return "KMZ"; }
  std::vector<std::string_view> extensions() const override { return {"kmz"}; }

  Result<std::vector<Candidate>> read(std::string& bytes, const ReadOptions&) const override {
    if (bytes.size() < 4 || bytes.compare(0, 4, "PK\x03\x04") != 0) return fail("keine KMZ-Datei (kein ZIP-Archiv)");
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves the buffer owned by bytes, so bytes must stay alive and unchanged until the
    // archive is closed.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
      zip_error_fini(&err);
      return fail("ZIP-Archiv kann nicht geöffnet werden");
    }
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!zip) {
      // Only a successful open takes over the source, so it is freed by hand here. The error text
      // is copied before zip_error_fini releases it.
      zip_source_free(src);
      std::string why = zip_error_strerror(&err);
      zip_error_fini(&err);
      return failf("beschädigtes ZIP-Archiv ({})", why);
    }
    zip_error_fini(&err);

    zip_int64_t n = zip_get_num_entries(zip.get(), 0);
    if (n < 0 || n > kMaxEntries) return failf("das Archiv enthält mehr als {} Einträge", kMaxEntries);
    zip_int64_t chosen = -1;
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* raw = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      // A null name becomes "", which unsafeName refuses, so one unreadable name rejects the
      // archive.
      std::string_view name = raw ? raw : "";
      if (unsafeName(name)) return failf("das Archiv enthält den unzulässigen Pfad „{}“", name.substr(0, 200));
      // An exact "doc.kml" replaces an earlier pick; otherwise the first .kml entry stays. With
      // "a.kml", "b.kml", "doc.kml" chosen goes 0, 0, 2. The loop does not stop at a match because
      // every name has to pass unsafeName.
      if (name == "doc.kml") chosen = i;
      else if (chosen < 0 && endsWithKml(name)) chosen = i;
    }
    if (chosen < 0) return fail("das Archiv enthält keine KML-Datei");

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(chosen), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > kMaxFileBytes)
      return failf("die KML-Datei im Archiv ist entpackt größer als {} MiB", kMaxFileBytes >> 20);
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(chosen), 0));
    if (!file) return failf("die KML-Datei im Archiv kann nicht entpackt werden ({})", zip_strerror(zip.get()));

    std::string kml;
    // A declared size above the cap has already returned, so this reservation is bounded by
    // kMaxFileBytes.
    if ((st.valid & ZIP_STAT_SIZE)) kml.reserve(static_cast<size_t>(st.size));
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t got = zip_fread(file.get(), buf, sizeof buf);
      if (got < 0) return failf("die KML-Datei im Archiv ist beschädigt ({})", zip_file_strerror(file.get()));
      if (got == 0) break;
      // Checked before appending, so kml never grows past the cap even if the declared size was
      // missing or too small.
      if (kml.size() + static_cast<size_t>(got) > kMaxFileBytes)
        return failf("die KML-Datei im Archiv ist entpackt größer als {} MiB", kMaxFileBytes >> 20);
      kml.append(buf, static_cast<size_t>(got));
    }
    // Order matters: the entry closes before its archive, and the archive before bytes is emptied,
    // because it reads from that buffer.
    file.reset();
    zip.reset();
    // The packed bytes are no longer needed; free them before the KML is parsed.
    std::string().swap(bytes);
    return readKml(kml);
  }
};

}  // namespace

const Reader& kmzReader() {
  static const KmzReader reader;
  return reader;
}

}  // namespace quorvel::import
