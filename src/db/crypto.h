// Field encryption of the catalogue.
//
// Stored form of an encrypted value: "_ENC_:" + Base64(nonce[12] || ciphertext || tag[16]),
// AES-GCM under the in-memory key, a fresh random nonce per value, no additional data.
// Any other text is a plain value; plain and encrypted values may share a column.
//
// The key and the write switch are one immutable snapshot swapped atomically, so a reader
// sees either the old or the new pair, never a mixture, also while the lock converts the
// catalogue on another thread. Only the security service changes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/database.h"
#include "util/error.h"

namespace quorvel::crypto {

inline constexpr std::string_view kEncPrefix = "_ENC_:";
// A stored value in its sealed form.
inline bool isSealed(std::string_view text) { return text.starts_with(kEncPrefix); }

struct KeyState {
  std::string key;       // empty, or 32 bytes while unlocked
  bool enabled = false;  // whether writes encrypt
  bool writesEncrypt() const { return enabled && !key.empty(); }
};

std::shared_ptr<const KeyState> snapshot();
void setEncryptionKey(std::string key);  // keeps the switch
void clearEncryptionKey();
void setEncryptionEnabled(bool on);      // keeps the key
bool encryptionEnabled();

// Base64 of nonce || ciphertext || tag. The key length picks AES-128/192/256.
Result<std::string> EncryptAESGCM(std::string_view plaintext, std::string_view key);
Result<std::string> DecryptAESGCM(std::string_view base64Text, std::string_view key);

// Unchanged when writes do not encrypt or the text is already encrypted.
Result<std::string> EncryptValue(std::string_view text);
Result<std::string> DecryptValue(std::string_view text);
// The shortest exact decimal text of x, through EncryptValue.
Result<std::string> EncryptCoordinate(double x);
Result<double> DecryptCoordinate(std::string_view text);
// A coordinate column as the database gives it: NULL, REAL, TEXT (plain or encrypted), BLOB.
Result<double> DecryptCoordinateRaw(const db::Value& value);
// NULL (valid == false) gives "" without needing a key.
Result<std::string> DecryptNullString(std::string_view text, bool valid);
Result<std::string> DecryptNullString(const db::Value& value);

// The parameter a coordinate column receives: the encrypted text while writes encrypt,
// else the double itself.
Result<db::Param> coordinateParam(double x, const KeyState& state);

// While one lives on a thread, the encryptions and decryptions on that thread under its
// key share cipher contexts, keyed once instead of per value (a list read of 50,000 spots
// decrypts 350,000 values, an import of 100,000 encrypts 700,000). The key schedule lives
// only as long as the batch; batches nest.
class CipherBatch {
 public:
  explicit CipherBatch(const KeyState& keys);
  ~CipherBatch();
  CipherBatch(const CipherBatch&) = delete;
  CipherBatch& operator=(const CipherBatch&) = delete;

  struct Context;

 private:
  std::unique_ptr<Context> context_;
  Context* outer_;
};

// The same operations against one snapshot, so a multi-field read or write uses one key.
Result<std::string> encryptValueWith(std::string_view text, const KeyState& state);
Result<std::string> decryptValueWith(std::string_view text, const KeyState& state);
Result<double> decryptCoordinateRawWith(const db::Value& value, const KeyState& state);
Result<std::string> decryptNullStringWith(const db::Value& value, const KeyState& state);

// Go-compatible number reading: "strconv.ParseFloat: parsing \"x\": invalid syntax".
Result<double> parseFloat(std::string_view text);

}  // namespace quorvel::crypto
