/*
 * Checks the media service against real files and a real database: attaching copies a file into
 * media/<spot id>/ under the data folder and adds a row, deleting removes the row first and then
 * the file. The fixture supplies one spot and a source file outside the data folder. Some tests
 * write rows directly through the repository, to get stored paths that attaching would not
 * produce. The last two delete a whole spot through SpotService, which has to clear its files
 * without reaching beyond media/.
 */
#include "services/media_service.h"

#include <regex>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/media_repo.h"
#include "db/spots_repo.h"
#include "services/spot_service.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class MediaServiceTest : public testing::CatalogueTest {
 protected:
  // The base runs first because the next step already writes a spot to the catalogue. If creating
  // it fails, the fatal assertion keeps the test body from running with spotId 0.
  void SetUp() override {
    CatalogueTest::SetUp();
    auto id = spots::CreateSpot(testing::sampleSpot("Alpha"));
    ASSERT_TRUE(id);
    spotId = *id;
    source = outside.path() / "Fotos" / "IMG_0042.jpg";
    writeFile(source, "jpeg bytes");
  }
  // Counts the whole table, not just the rows of spotId, so rows left under another spot show up
  // too.
  int64_t mediaRows() { return (*db::instance()->queryRow("SELECT COUNT(*) FROM media"))->int64(0); }

  MediaService svc;
  testing::TempDir outside;  // stands for the user's own folders
  int64_t spotId = 0;
  fs::path source;
};

// The stored path is relative to the data folder and uses forward slashes. The digits before the
// original name are nanoseconds since 1970, currently 19 of them, so a prefix in seconds or
// milliseconds would not match.
TEST_F(MediaServiceTest, CopiesUnderSpotFolderWithNanosecondName) {
  auto m = svc.AddMediaFromLocalPath(spotId, source.string(), "Image");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_GT(m->ID, 0);
  EXPECT_EQ(m->SpotID, spotId);
  EXPECT_EQ(m->MediaType, "Image");
  EXPECT_TRUE(std::regex_match(m->FilePath, std::regex("media/" + std::to_string(spotId) + "/[0-9]{18,}_IMG_0042\\.jpg")))
      << m->FilePath;
  EXPECT_EQ(readFile(dataDir() / m->FilePath), "jpeg bytes");
  // The source must still be there: attaching copies and never moves the user's file.
  EXPECT_EQ(readFile(source), "jpeg bytes");

  auto listed = svc.GetMediaForSpot(spotId);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].FilePath, m->FilePath);
}

// The same source is attached twice under the same original name, so the prefix alone has to keep
// the second copy from replacing the first.
TEST_F(MediaServiceTest, AttachingTwiceGivesTwoFilesAndTwoRows) {
  auto a = svc.AddMediaFromLocalPath(spotId, source.string(), "Image");
  auto b = svc.AddMediaFromLocalPath(spotId, source.string(), "Map");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->FilePath, b->FilePath);
  EXPECT_TRUE(fs::exists(dataDir() / a->FilePath));
  EXPECT_TRUE(fs::exists(dataDir() / b->FilePath));
  auto listed = *svc.GetMediaForSpot(spotId);
  ASSERT_EQ(listed.size(), 2u);
  // The list comes back in ascending ID order, that is, in the order of attaching.
  EXPECT_LT(listed[0].ID, listed[1].ID);
  // A spot without media gives an empty list, not an error.
  EXPECT_TRUE(svc.GetMediaForSpot(spotId + 1)->empty());
}

TEST_F(MediaServiceTest, FailedAttachLeavesNoCopy) {
  // No spot has this ID, so the foreign key refuses the row. By then the folder has been made,
  // which is why it exists afterwards but has to be empty.
  auto noSpot = svc.AddMediaFromLocalPath(4242, source.string(), "Image");
  ASSERT_FALSE(noSpot);
  EXPECT_EQ(noSpot.error().message, "failed to save media reference to database: failed to insert media: FOREIGN KEY constraint failed");
  ASSERT_TRUE(fs::is_directory(dataDir() / "media" / "4242"));  // the folder stays
  EXPECT_TRUE(fs::is_empty(dataDir() / "media" / "4242"));

  auto badType = svc.AddMediaFromLocalPath(spotId, source.string(), "Video");
  ASSERT_FALSE(badType);
  // rfind with position 0 tests for a prefix; what follows CHECK is SQLite's own wording and is
  // left open. "Video" is refused by the table's constraint, after the copying step.
  EXPECT_EQ(badType.error().message.rfind("failed to save media reference to database: failed to insert media: CHECK", 0), 0u)
      << badType.error().message;
  // is_empty throws when the folder does not exist, so this also relies on the failed attach
  // having created it.
  EXPECT_TRUE(fs::is_empty(dataDir() / "media" / std::to_string(spotId)));

  auto missing = svc.AddMediaFromLocalPath(spotId, (outside.path() / "none.jpg").string(), "Image");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "failed to open source file: open " + (outside.path() / "none.jpg").string() + ": No such file or directory");

  auto empty = svc.AddMediaFromLocalPath(spotId, "", "Image");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "source path is empty");
  // Covers all four failures above: none of them may leave a row.
  EXPECT_EQ(mediaRows(), 0);
}

// Deletion takes both the ID and the stored path: the ID picks the row, the path picks the file.
TEST_F(MediaServiceTest, DeleteRemovesRowAndFile) {
  auto m = svc.AddMediaFromLocalPath(spotId, source.string(), "Image");
  ASSERT_TRUE(m);
  ASSERT_TRUE(svc.DeleteMedia(m->ID, m->FilePath));
  EXPECT_FALSE(fs::exists(dataDir() / m->FilePath));
  EXPECT_EQ(mediaRows(), 0);

  // Already gone: still success; an empty path only removes the row.
  auto again = svc.AddMediaFromLocalPath(spotId, source.string(), "Image");
  ASSERT_TRUE(again);
  // The file is removed behind the service's back, so deletion meets a row whose file is missing.
  fs::remove(dataDir() / again->FilePath);
  EXPECT_TRUE(svc.DeleteMedia(again->ID, again->FilePath));
  auto third = svc.AddMediaFromLocalPath(spotId, source.string(), "Image");
  ASSERT_TRUE(third);
  EXPECT_TRUE(svc.DeleteMedia(third->ID, ""));
  EXPECT_TRUE(fs::exists(dataDir() / third->FilePath));
  EXPECT_EQ(mediaRows(), 0);
}

// Each path names keep.txt in the data folder, but by a different route: two climb out of media/,
// one leaves the data folder and comes back by its name, one is absolute. For example,
// media/12/../../keep.txt reduces to keep.txt. A check for a leading "media/" would let the first
// two through.
TEST_F(MediaServiceTest, PathsLeadingOutOfMediaAreRefused) {
  writeFile(dataDir() / "keep.txt", "keep");
  const std::string cases[] = {
      "media/../keep.txt",
      "media/12/../../keep.txt",
      "../" + dataDir().filename().string() + "/keep.txt",
      (dataDir() / "keep.txt").string(),  // absolute: joined under the data folder, not media
  };
  for (const auto& stored : cases) {
    // The row is written through the repository because attaching builds its own paths and could
    // not store one like these.
    auto m = media::AddMedia(Media{0, spotId, stored, "Image"});
    ASSERT_TRUE(m);
    auto r = svc.DeleteMedia(*m, stored);
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error().message, "invalid media path: path traversal detected") << stored;
    EXPECT_EQ(readFile(dataDir() / "keep.txt"), "keep") << stored;
  }
  // The row is deleted before the path is checked, and a refused path does not bring it back.
  EXPECT_EQ(mediaRows(), 0);  // the rows are gone all the same
}

// As text both paths stay inside media/, so the decision depends on resolving links. A link among
// the parent folders is followed and leads to refusal, while a link as the last part is removed
// itself.
TEST_F(MediaServiceTest, SymbolicLinksCannotLeadDeletionOutside) {
  // A spot folder that is a link to a folder elsewhere.
  writeFile(outside.path() / "victim" / "photo.jpg", "precious");
  fs::create_directories(dataDir() / "media");
  fs::create_directory_symlink(outside.path() / "victim", dataDir() / "media" / "77");
  auto m = media::AddMedia(Media{0, spotId, "media/77/photo.jpg", "Image"});
  ASSERT_TRUE(m);
  auto r = svc.DeleteMedia(*m, "media/77/photo.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid media path: path traversal detected");
  EXPECT_EQ(readFile(outside.path() / "victim" / "photo.jpg"), "precious");

  // A file that is a link: the link goes, its target stays.
  fs::create_directories(dataDir() / "media" / "5");
  fs::create_symlink(outside.path() / "victim" / "photo.jpg", dataDir() / "media" / "5" / "link.jpg");
  auto l = media::AddMedia(Media{0, spotId, "media/5/link.jpg", "Image"});
  ASSERT_TRUE(l);
  ASSERT_TRUE(svc.DeleteMedia(*l, "media/5/link.jpg"));
  // is_symlink looks at the entry itself and does not follow it to the target.
  EXPECT_FALSE(fs::is_symlink(dataDir() / "media" / "5" / "link.jpg"));
  EXPECT_EQ(readFile(outside.path() / "victim" / "photo.jpg"), "precious");
}

TEST_F(MediaServiceTest, UndeletableFileIsReported) {
  auto m = svc.AddMediaFromLocalPath(spotId, source.string(), "Image");
  ASSERT_TRUE(m);
  // A non-empty folder under the stored name cannot be removed.
  const fs::path dir = dataDir() / "media" / "9" / "full";
  // Writing the inner file also creates the folder above it. The filesystem remove call takes
  // files and empty folders, so this one makes it fail.
  writeFile(dir / "inner.txt", "x");
  // The ID belongs to the attached photo but the path does not. The row goes by its ID, then the
  // removal of the given path fails, so the error has to say that the reference is already gone.
  auto r = svc.DeleteMedia(m->ID, "media/9/full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("media reference deleted but file could not be removed: ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(mediaRows(), 0);
}

// Sets up what may lie in or around a spot's folder: its own two copies, a file of its own in
// Beta's folder, a file without a row in a subfolder, and Beta's own copy, which must survive.
TEST_F(MediaServiceTest, DeletingSpotRemovesItsFilesAndFolderOnly) {
  auto a = svc.AddMediaFromLocalPath(spotId, source.string(), "Image");
  auto b = svc.AddMediaFromLocalPath(spotId, source.string(), "Map");
  ASSERT_TRUE(a && b);
  // A row of this spot that points into another spot's folder: that file goes too.
  auto otherId = spots::CreateSpot(testing::sampleSpot("Beta"));
  ASSERT_TRUE(otherId);
  auto kept = svc.AddMediaFromLocalPath(*otherId, source.string(), "Image");
  ASSERT_TRUE(kept);
  writeFile(dataDir() / "media" / std::to_string(*otherId) / "stray.jpg", "stray");
  ASSERT_TRUE(media::AddMedia(Media{0, spotId, "media/" + std::to_string(*otherId) + "/stray.jpg", "Image"}));
  // No row leads to this file, so it can go only if the folder is removed with all its contents.
  writeFile(dataDir() / "media" / std::to_string(spotId) / "sub" / "left.txt", "x");  // not in the table

  ASSERT_TRUE(SpotService{}.DeleteSpot(spotId));
  EXPECT_FALSE(fs::exists(dataDir() / "media" / std::to_string(spotId)));
  EXPECT_FALSE(fs::exists(dataDir() / "media" / std::to_string(*otherId) / "stray.jpg"));
  EXPECT_EQ(readFile(dataDir() / kept->FilePath), "jpeg bytes");
  // Alpha had three rows, the two copies and the stray one; the row that remains is Beta's.
  EXPECT_EQ(mediaRows(), 1);
  EXPECT_EQ(readFile(source), "jpeg bytes");

  // A spot without any media deletes cleanly; an unknown spot still reports the store's error.
  auto bare = spots::CreateSpot(testing::sampleSpot("Gamma"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(SpotService{}.DeleteSpot(*bare));
  auto none = SpotService{}.DeleteSpot(9999);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no spot found with ID 9999 to delete");
}

// Two ways out of media/ are tried at once, a linked folder and a climbing path. Unlike
// DeleteMedia, deleting the spot still reports success and leaves the outside files alone.
TEST_F(MediaServiceTest, DeletingSpotNeverFollowsLinksOutOfMedia) {
  writeFile(outside.path() / "victim" / "photo.jpg", "precious");
  writeFile(outside.path() / "elsewhere.jpg", "precious too");
  fs::create_directories(dataDir() / "media");
  // The spot's folder is a link to a folder elsewhere, and a row points outside media/.
  fs::create_directory_symlink(outside.path() / "victim", dataDir() / "media" / std::to_string(spotId));
  ASSERT_TRUE(media::AddMedia(Media{0, spotId, "media/" + std::to_string(spotId) + "/photo.jpg", "Image"}));
  // From the data folder this climbs one level and enters the outside folder by name, so it
  // reaches the real file when both folders share a parent.
  ASSERT_TRUE(media::AddMedia(Media{0, spotId, "../" + outside.path().filename().string() + "/elsewhere.jpg", "Image"}));

  ASSERT_TRUE(SpotService{}.DeleteSpot(spotId));
  // symlink_status examines the link itself. A plain exists would follow it, and would report a
  // link whose target had vanished as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dataDir() / "media" / std::to_string(spotId))));  // the link went
  EXPECT_EQ(readFile(outside.path() / "victim" / "photo.jpg"), "precious");
  EXPECT_EQ(readFile(outside.path() / "elsewhere.jpg"), "precious too");
  EXPECT_EQ(mediaRows(), 0);
}

}  // namespace
}  // namespace quorvel
