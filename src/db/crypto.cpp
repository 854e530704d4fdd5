/*
 * Seals and opens single catalogue values with AES-GCM. Calls without a state argument take one
 * snapshot and pass it to their With counterpart, which lets the prefix of the text decide whether
 * there is anything to decrypt. Coordinates travel as decimal text and come back through
 * parseFloat. A CipherBatch registers itself in a thread-local pointer, which keyedContext
 * consults to reuse a keyed context instead of building one per value.
 */
#include "db/crypto.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/base64.h"
#include "util/numfmt.h"

namespace quorvel::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Starts with an empty key and the switch off. The pointer is never null, so the result of
// snapshot() can be dereferenced without a check.
std::atomic<std::shared_ptr<const KeyState>> gState{std::make_shared<const KeyState>()};

// Fetched once: looking the algorithm up per call costs more than the encryption itself.
// This caches the algorithm, not a key schedule.
const EVP_CIPHER* cipherFor(size_t keyLen) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // The length is in bytes. Any other length gives null, which the callers report as an invalid
  // key size.
  switch (keyLen) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Copies the current state, changes the copy and swaps it in. If another thread swapped first,
// current is reloaded and change runs again on a new copy, so neither update is lost. change can
// therefore run more than once and must not use up what it captured.
void replace(const std::function<void(KeyState&)>& change) {
  auto current = gState.load();
  for (;;) {
    auto next = std::make_shared<KeyState>(*current);
    change(*next);
    std::shared_ptr<const KeyState> desired = std::move(next);
    if (gState.compare_exchange_weak(current, desired)) return;
  }
}

}  // namespace

// Keeps its own copy of the key, both to tell whether a value belongs to this batch and to outlive
// the state it came from. The destructor wipes that copy before the string releases its memory.
struct CipherBatch::Context {
  std::string key;
  Ctx dec;  // decrypts, keyed with `key` once it exists
  Ctx enc;  // encrypts, likewise
  ~Context() { OPENSSL_cleanse(key.data(), key.size()); }
};

namespace {
// The innermost batch alive on this thread, or null outside of one. Being per thread, it lets
// contexts be reused without a lock.
thread_local CipherBatch::Context* tlsBatch = nullptr;

using InitFn = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, const unsigned char*, const unsigned char*,
                       const OSSL_PARAM*);

// A context for one value under `key` with the nonce set. Inside a batch for that key it
// is the batch's context, keyed once and then given only the nonce; else a fresh one,
// which the batch keeps after a success. A failed value leaves no half-used context behind.
struct Keyed {
  EVP_CIPHER_CTX* ctx = nullptr;
  Ctx own;
  Ctx* slot = nullptr;
  void keep() {
    // own is empty when the context came from the slot, so only a newly built one moves in.
    if (slot && own) *slot = std::move(own);
  }
  void fail() {
    // Emptying the slot makes the next value in the batch build and key a new context.
    if (slot) slot->reset();
  }
};

Keyed keyedContext(Ctx CipherBatch::Context::*which, InitFn init, const EVP_CIPHER* cipher, std::string_view key,
                   const unsigned char* nonce) {
  Keyed k;
  // A value under a different key than the batch's gets no slot, so its context is built for it
  // alone and freed with k.
  if (tlsBatch && tlsBatch->key == key) k.slot = &(tlsBatch->*which);
  if (k.slot && *k.slot) {
    // Null for cipher and key keeps those of the first init and replaces only the nonce. On
    // failure ctx stays null, and the caller answers that with fail(), which also clears the slot.
    if (init(k.slot->get(), nullptr, nullptr, nonce, nullptr) == 1) k.ctx = k.slot->get();
    return k;
  }
  k.own.reset(EVP_CIPHER_CTX_new());
  if (k.own && init(k.own.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()), nonce, nullptr) == 1)
    k.ctx = k.own.get();
  return k;
}
}  // namespace

CipherBatch::CipherBatch(const KeyState& keys) : context_(std::make_unique<Context>()), outer_(tlsBatch) {
  context_->key = keys.key;
  tlsBatch = context_.get();
}

// The pointer goes back to the outer batch before context_ is destroyed, so it never names a dead
// context. This needs batches to end on the thread that made them and in reverse order of their
// creation.
CipherBatch::~CipherBatch() { tlsBatch = outer_; }

std::shared_ptr<const KeyState> snapshot() { return gState.load(); }

void setEncryptionKey(std::string key) {
  // The key is copied, not moved, because replace may run this again after a lost swap.
  replace([&](KeyState& s) { s.key = key; });
}
void clearEncryptionKey() {
  replace([](KeyState& s) {
    OPENSSL_cleanse(s.key.data(), s.key.size());
    s.key.clear();
  });
}
void setEncryptionEnabled(bool on) {
  replace([&](KeyState& s) { s.enabled = on; });
}
bool encryptionEnabled() { return snapshot()->enabled; }

Result<std::string> EncryptAESGCM(std::string_view plaintext, std::string_view key) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (!cipher) return failf("crypto/aes: invalid key size {}", key.size());
  // GCM ciphertext is as long as its plaintext, so the size is known beforehand: 5 bytes of text
  // take 12 + 5 + 16 = 33 bytes, or 44 characters in Base64.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // The nonce goes straight to the front of the output. It must be new for each value, as GCM
  // loses its protection when a nonce repeats under one key, and a batch keeps the key.
  if (RAND_bytes(bytes, kNonceSize) != 1) return fail("failed to read random nonce");
  Keyed k = keyedContext(&CipherBatch::Context::enc, EVP_EncryptInit_ex2, cipher, key, bytes);
  int len = 0;
  // The tag can be read only after the final step has completed it. It lands directly behind the
  // ciphertext, where DecryptAESGCM looks for it.
  if (!k.ctx ||
      EVP_EncryptUpdate(k.ctx, bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(k.ctx, bytes + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(k.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + plaintext.size()) != 1) {
    k.fail();
    return fail("cipher: encryption failed");
  }
  k.keep();
  return base64::encode(out);
}

Result<std::string> DecryptAESGCM(std::string_view base64Text, std::string_view key) {
  auto data = base64::decode(base64Text);
  if (!data) return std::unexpected(data.error());
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (!cipher) return failf("crypto/aes: invalid key size {}", key.size());
  if (data->size() < kNonceSize) return fail("ciphertext too short");
  // Without this test the subtraction for ctLen would wrap around. Exactly 28 bytes pass and mean
  // an empty plaintext.
  if (data->size() < kNonceSize + kTagSize) return fail("cipher: message authentication failed");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  const size_t ctLen = data->size() - kNonceSize - kTagSize;
  std::string plain(ctLen, '\0');
  Keyed k = keyedContext(&CipherBatch::Context::dec, EVP_DecryptInit_ex2, cipher, key, bytes);
  int len = 0;
  // The update step writes plaintext before anything is verified; only the final step compares the
  // tag, which must be set by then. So plain is returned only after that succeeds, and a wrong key
  // and altered data give the same error.
  if (!k.ctx ||
      EVP_DecryptUpdate(k.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                        static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(k.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(bytes + kNonceSize + ctLen)) != 1 ||
      EVP_DecryptFinal_ex(k.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    k.fail();
    return fail("cipher: message authentication failed");
  }
  k.keep();
  return plain;
}

Result<std::string> encryptValueWith(std::string_view text, const KeyState& state) {
  // Sealed text passes through as it is, so converting a row twice does not wrap it in a second
  // layer.
  if (!state.writesEncrypt() || isSealed(text)) return std::string(text);
  auto sealed = EncryptAESGCM(text, state.key);
  if (!sealed) return std::unexpected(sealed.error());
  std::string out;
  out.reserve(kEncPrefix.size() + sealed->size());
  out.append(kEncPrefix).append(*sealed);
  return out;
}

Result<std::string> decryptValueWith(std::string_view text, const KeyState& state) {
  // Plain text returns before the key is looked at, so it stays readable while locked. The enabled
  // switch is not consulted: sealed values still open after writes stop encrypting, as long as the
  // key is present.
  if (!isSealed(text)) return std::string(text);
  if (state.key.empty()) return fail("database is locked (no encryption key in memory)");
  auto plain = DecryptAESGCM(text.substr(kEncPrefix.size()), state.key);
  if (!plain) return wrap("decryption failed", plain.error());
  return plain;
}

Result<std::string> EncryptValue(std::string_view text) { return encryptValueWith(text, *snapshot()); }
Result<std::string> DecryptValue(std::string_view text) { return decryptValueWith(text, *snapshot()); }

Result<std::string> EncryptCoordinate(double x) { return EncryptValue(numfmt::shortest(x)); }

Result<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // from_chars refuses a leading plus sign, so the sign is taken off here and applied at the end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars would accept a minus sign left after the first one, so "+-5" has to be refused
  // here.
  bool signAgain = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (s.empty() || signAgain || res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) {
    return failf("strconv.ParseFloat: parsing \"{}\": invalid syntax", text);
  }
  // from_chars reports too large and too small alike, and strtod tells them apart. "1e999" becomes
  // infinite and is an error; "1e-999" leaves v at 0 and that is the result.
  if (res.ec == std::errc::result_out_of_range && std::isinf(std::strtod(std::string(s).c_str(), nullptr))) {
    return failf("strconv.ParseFloat: parsing \"{}\": value out of range", text);
  }
  return negative ? -v : v;
}

Result<double> DecryptCoordinate(std::string_view text) {
  auto plain = DecryptValue(text);
  if (!plain) return std::unexpected(plain.error());
  auto v = parseFloat(*plain);
  if (!v) return wrap("failed to parse decrypted coordinate", v.error());
  return v;
}

namespace {
// parseMsg heads the error for plain text only, so the message tells a bad string from bad bytes;
// text that was sealed has its own fixed heading.
Result<double> decryptCoordinateTextWith(std::string_view text, const KeyState& state, std::string_view parseMsg) {
  if (isSealed(text)) {
    auto plain = decryptValueWith(text, state);
    if (!plain) return std::unexpected(plain.error());
    auto v = parseFloat(*plain);
    if (!v) return wrap("failed to parse decrypted coordinate", v.error());
    return v;
  }
  auto v = parseFloat(text);
  if (!v) return wrap(parseMsg, v.error());
  return v;
}
}  // namespace

Result<double> decryptCoordinateRawWith(const db::Value& value, const KeyState& state) {
  // NULL reads as zero, so the caller cannot tell it from a stored 0.
  if (std::holds_alternative<std::monostate>(value)) return 0.0;
  if (auto* d = std::get_if<double>(&value)) return *d;
  // A REAL column never yields an integer; one that somehow does is still a number.
  if (auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&value))
    return decryptCoordinateTextWith(*s, state, "failed to parse coordinate string");
  const auto& b = std::get<db::Blob>(value);
  return decryptCoordinateTextWith(b.bytes, state, "failed to parse coordinate bytes");
}

Result<double> DecryptCoordinateRaw(const db::Value& value) { return decryptCoordinateRawWith(value, *snapshot()); }

Result<std::string> DecryptNullString(std::string_view text, bool valid) {
  if (!valid) return std::string();
  return DecryptValue(text);
}

Result<std::string> decryptNullStringWith(const db::Value& value, const KeyState& state) {
  if (std::holds_alternative<std::monostate>(value)) return std::string();
  if (auto* s = std::get_if<std::string>(&value)) return decryptValueWith(*s, state);
  if (auto* b = std::get_if<db::Blob>(&value)) return decryptValueWith(b->bytes, state);
  if (auto* d = std::get_if<double>(&value)) return numfmt::shortest(*d);
  return std::to_string(std::get<int64_t>(value));
}

Result<std::string> DecryptNullString(const db::Value& value) { return decryptNullStringWith(value, *snapshot()); }

// A column can end up holding both REAL and sealed TEXT as the switch changes;
// decryptCoordinateRawWith reads either back.
Result<db::Param> coordinateParam(double x, const KeyState& state) {
  if (!state.writesEncrypt()) return db::Param(x);
  auto enc = encryptValueWith(numfmt::shortest(x), state);
  if (!enc) return std::unexpected(enc.error());
  return db::Param(std::move(*enc));
}

}  // namespace quorvel::crypto
