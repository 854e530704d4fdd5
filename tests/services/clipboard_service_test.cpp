/*
 * Tests how clipboard text is judged and reported. A fake clipboard feeds the service, which
 * compares the trimmed text with the last one seen, checks it for relevant words and emits a
 * "clipboard:match" event that a recorder collects. Most tests call tick() by hand to control each
 * step; the last one lets the monitor thread run with a short interval.
 */
#include "services/clipboard_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/local_http_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The lock lets a test change the text while a monitor thread reads it. Failing reads are counted
// too.
class FakeClipboard : public ClipboardReader {
 public:
  Result<std::string> readText() override {
    std::lock_guard lock(mu);
    ++reads;
    if (failing) return fail("clipboard busy");
    return text;
  }
  void set(std::string t) {
    std::lock_guard lock(mu);
    text = std::move(t);
  }
  std::mutex mu;
  std::string text;
  bool failing = false;
  int reads = 0;
};

TEST(ClipboardRelevanceTest, Table) {
  struct Case {
    const char* text;
    bool relevant;
  } cases[] = {
      {"Das Grundbuch nennt einen anderen Eigentümer", true},
      {"HTTPS://Example.COM/ruin", true},
      {"siehe http://x", true},
      {"FLURSTÜCK 123", true},                 // needs Unicode lower-casing of Ü
      {"EIGENTÜMER unbekannt", true},
      {"Flurbereinigung", true},               // "flur" inside a longer word
      {"LOST PLACE am Rhein", true},
      {"DENKMALSCHUTZ", true},
      {"Einkaufsliste: Milch, Brot", false},
      {"ftp://server/file", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipboardService::isUrbexRelevant(c.text), c.relevant) << c.text;

  // Lower-casing works letter by letter: a sigma at the end of a word becomes σ and not ς, and İ
  // becomes two code points, i and a combining dot.
  EXPECT_EQ(ClipboardService::toLowerUnicode("ÄÖÜ ÉÀ ΣΑΣ ДОМ İ"), "äöü éà σασ дом i\xCC\x87");
  // The literals are split because a hex escape takes in each hex digit that follows, and B is
  // one.
  EXPECT_EQ(ClipboardService::toLowerUnicode("A\xFF" "B"), "a\xFF" "b");  // invalid byte kept
}

class ClipboardTickTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  std::shared_ptr<testing::EventRecorder> events = std::make_shared<testing::EventRecorder>();
  std::atomic<bool> enabled{true};
  // Declared last because its arguments use enabled and clip. The interval of one hour keeps a
  // timer from getting in between ticks made by hand.
  ClipboardService svc{[this] { return enabled.load(); }, clip, 1h};

  void SetUp() override {
    enabled = false;  // SetContext would start the monitor; ticks are driven by hand here
    svc.SetContext(events);
    enabled = true;
  }
  std::vector<nlohmann::json> matches() const { return events->payloads("clipboard:match"); }
};

TEST_F(ClipboardTickTest, RelevantTextIsSentOnceTrimmedAndUnchangedTextSendsNothing) {
  clip->set("  \n Im Grundbuch steht ein anderer Name.\r\n ");
  svc.tick();
  svc.tick();
  clip->set("\tIm Grundbuch steht ein anderer Name.   ");  // other white space: unchanged
  svc.tick();
  clip->set("Im Grundbuch steht ein anderer Name.\u00A0");  // a copied no-break space too
  svc.tick();
  ASSERT_EQ(matches().size(), 1u);
  EXPECT_EQ(matches()[0], "Im Grundbuch steht ein anderer Name.");

  // Irrelevant text sends nothing but still replaces the last text seen. That is why the earlier
  // sentence counts as new when it comes back.
  clip->set("Einkaufsliste");
  svc.tick();
  svc.tick();
  EXPECT_EQ(matches().size(), 1u);

  clip->set("Im Grundbuch steht ein anderer Name.");  // changed back: tested again
  svc.tick();
  EXPECT_EQ(matches().size(), 2u);
}

TEST_F(ClipboardTickTest, SettingOffSendsNothingAndOnResumesWithTheNewText) {
  enabled = false;
  clip->set("https://example.com/ruine");
  svc.tick();
  EXPECT_EQ(clip->reads, 0) << "off: the clipboard is not even read";
  EXPECT_TRUE(matches().empty());
  enabled = true;
  svc.tick();
  ASSERT_EQ(matches().size(), 1u);
  EXPECT_EQ(matches()[0], "https://example.com/ruine");
}

TEST_F(ClipboardTickTest, EmptyOrUnreadableClipboardChangesNothing) {
  clip->set("Bunker im Wald");
  svc.tick();
  clip->set("");  // an image or files: no text
  svc.tick();
  // A failed read, like an empty clipboard, must not clear the remembered text; otherwise the same
  // bunker text would be sent a second time.
  clip->failing = true;
  svc.tick();
  clip->failing = false;
  clip->set("Bunker im Wald");
  svc.tick();
  EXPECT_EQ(matches().size(), 1u) << "the last text seen is still the bunker";
}

TEST(ClipboardMonitorTest, SetContextStartsTheMonitorOnlyWhenEnabled) {
  auto clip = std::make_shared<FakeClipboard>();
  clip->set("Koordinaten: 51.4, 6.9");
  auto events = std::make_shared<testing::EventRecorder>();

  ClipboardService off([] { return false; }, clip, 10ms);
  off.SetContext(events);
  EXPECT_FALSE(off.running());

  ClipboardService on([] { return true; }, clip, 10ms);
  on.SetContext(events);
  EXPECT_TRUE(on.running());
  auto match = events->waitFor("clipboard:match", 2s);
  ASSERT_TRUE(match);
  EXPECT_EQ(*match, "Koordinaten: 51.4, 6.9");

  // After Stop the signal stays fired: a new Start ends at once and reports nothing.
  on.Stop();
  EXPECT_FALSE(on.running());
  events->clear();
  clip->set("Verlassene Fabrik");
  on.Start();
  // Ten intervals of 10 ms, enough time for a monitor that was really running to report the new
  // text.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events->count("clipboard:match"), 0u);
}

}  // namespace
}  // namespace quorvel
