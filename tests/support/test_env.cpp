/*
 * Gives tests an isolated place to work: a unique folder, a catalogue initialised inside it,
 * captured log lines and small file helpers. The fixture points the database at a new folder
 * before opening it, and on the way out resets the key and instance before the folder is deleted.
 * Log capture hooks a callback into the logger for as long as the object lives.
 */
#include "support/test_env.h"

#include <fstream>
#include <random>
#include <sstream>

#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"

namespace quorvel::testing {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() / ("quorvel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // Returns true only when this call made the folder, so a name already taken leads to another
    // random one instead of a shared folder.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  // The callback holds a raw this, so the destructor has to unregister it before the members go.
  log::setCaptureForTesting([this](log::Level, std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::setCaptureForTesting(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& fragment) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

void CatalogueTest::SetUp() {
  dir_ = std::make_unique<TempDir>();
  // The folder and the key state must be set before InitDB, which opens the catalogue under them.
  db::setDataDir(dir_->path());
  crypto::clearEncryptionKey();
  crypto::setEncryptionEnabled(false);
  auto r = db::InitDB();
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

void CatalogueTest::TearDown() {
  crypto::clearEncryptionKey();
  crypto::setEncryptionEnabled(false);
  db::setInstance(nullptr);
  dir_.reset();
}

Spot sampleSpot(std::string codename) {
  Spot s;
  s.Codename = std::move(codename);
  s.RealName = "Zeche Nord";
  s.Latitude = 51.43;
  s.Longitude = 6.88;
  s.Category = "Industrial";
  s.Status = "Unexplored";
  s.DangerLevel = "Low";
  s.Accessibility = "Open";
  s.NotesMarkdown = "# Notes";
  s.HistoryChronicle = "1890 founded";
  s.OwnerInfo = "Stadt Essen";
  s.CadastralID = "05113-001-00042";
  return s;
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // Inserting an empty buffer sets only the stream's fail bit, so an empty file still yields an
  // empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvel::testing
