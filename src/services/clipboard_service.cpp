/*
 * Polls the clipboard on a thread of its own and emits text that passes a filter to the window
 * context. SetContext stores the context and may call Start; monitorLoop then calls tick at each
 * interval, and tick reads, trims, compares, filters and emits. The mutex is released before
 * joins, clipboard reads and emits. Stop only signals; the thread is joined by a later Start or by
 * the destructor.
 */
#include "services/clipboard_service.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace quorvel {
namespace {

// Entries must be lower case, because they are searched in text that is already lower-cased. A
// match is a plain substring, so "flur" also hits "Flurbereinigung".
constexpr std::array<std::string_view, 20> kKeywords = {
    "lost place", "lostplace", "urbex",     "verlassen",     "eigentümer", "flurstück", "ruine",
    "fabrik",     "bunker",    "geheim",    "koordinaten",   "einsturz",   "denkmalschutz",
    "abriss",     "historisch", "grundbuch", "eigentum",     "gemarkung",  "kataster",  "flur"};

// glibc's C.UTF-8 carries the Unicode case tables; made once, used with towlower_l so no
// global locale is touched.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    // Null when neither locale exists; toLowerUnicode then keeps letters outside ASCII unchanged.
    return l;
  }();
  return loc;
}


bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// White space at both ends, Unicode's (a copied web text often ends in a no-break space).
std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    size_t len = utf8::decode(s, begin, cp);
    if (len == 0 || !isUnicodeSpace(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;  // step back to the first byte of the last sequence
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    size_t len = utf8::decode(s, start, cp);
    // The sequence must end exactly at end, or a stray byte would be cut off with it. For "abc"
    // plus C2 A0, end is 5, start steps back from 4 to 3, the decoded length is 2, and end becomes
    // 3.
    if (len == 0 || start + len != end || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string ClipboardService::toLowerUnicode(std::string_view text) {
  locale_t loc = utf8Locale();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = utf8::decode(text, i, cp);
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    i += len;
    if (cp == 0x130) {  // İ: the one code point whose full lower case is two
      out += "i\xCC\x87";
      continue;
    }
    char32_t lowered = cp;
    if (cp < 0x80) {
      lowered = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    } else if (loc) {
      lowered = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    utf8::append(out, lowered);
  }
  return out;
}

bool ClipboardService::isUrbexRelevant(std::string_view text) {
  std::string lower = toLowerUnicode(text);
  if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos) return true;
  for (std::string_view kw : kKeywords) {
    if (lower.find(kw) != std::string::npos) return true;
  }
  return false;
}

ClipboardService::ClipboardService(std::function<bool()> enabled, std::shared_ptr<ClipboardReader> reader,
                                   std::chrono::milliseconds tick)
    : enabled_(std::move(enabled)), reader_(std::move(reader)), interval_(tick) {}

ClipboardService::~ClipboardService() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The handle is moved out so the join can happen without mu_; the loop needs that mutex to
    // wake and see stopped_, so joining under it would deadlock.
    t = std::move(thread_);
  }
  stopCv_.notify_all();
  if (t.joinable()) t.join();
}

void ClipboardService::SetContext(WindowContextPtr ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }
  if (enabled_ && enabled_()) Start();
}

void ClipboardService::Start() {
  std::thread earlier;  // a task that has seen the stop signal and is ending
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    earlier = std::move(thread_);
  }
  if (earlier.joinable()) earlier.join();
  std::lock_guard lock(mu_);
  thread_ = std::thread([this] { monitorLoop(); });
}

void ClipboardService::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stopped_ = true;
  }
  stopCv_.notify_all();
}

bool ClipboardService::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void ClipboardService::monitorLoop() {
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stopCv_.wait_until(lock, next, [this] { return stopped_; })) return;
    }
    // Counts from the planned time, not from now, so the duration of a tick does not shift the
    // rhythm. After a tick longer than the interval, the next wait returns at once until the
    // schedule has caught up.
    next += interval_;
    tick();
  }
}

void ClipboardService::tick() {
  if (!enabled_ || !enabled_()) return;
  if (!reader_) return;
  auto text = reader_->readText();
  if (!text || text->empty()) return;
  std::string trimmed = trimSpace(*text);
  if (trimmed == lastClipboard_) return;
  // Remembered before the filter and the context check, so a text is judged once per change: one
  // that was irrelevant, or arrived without a context, is not sent later while it stays on the
  // clipboard.
  lastClipboard_ = trimmed;
  if (!isUrbexRelevant(trimmed)) return;
  WindowContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->emit("clipboard:match", nlohmann::json(trimmed));
}

}  // namespace quorvel
