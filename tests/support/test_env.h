// Shared test helpers: a fresh temporary folder per test, a catalogue opened in it, and
// log capture.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "models/records.h"

namespace quorvel::testing {

// A fresh folder under the system's temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test gets a new data folder with an initialised catalogue and no key in memory.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& dataDir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

// A spot with every field set and valid enumerations, at (51.43, 6.88).
Spot sampleSpot(std::string codename);

// Writes a file with the given bytes (parents created).
void writeFile(const std::filesystem::path& p, const std::string& bytes);
std::string readFile(const std::filesystem::path& p);

}  // namespace quorvel::testing
