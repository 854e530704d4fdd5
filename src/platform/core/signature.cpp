/*
 * Checks detached Ed25519 signatures over whole files, creates key pairs and signatures, and
 * computes SHA-256 digests block by block, all through OpenSSL's EVP interface. Verification maps
 * the file into memory and passes it with the decoded signature to a single call, since Ed25519 is
 * used here in one shot rather than fed in pieces. Keys are passed around as raw 32-byte strings;
 * only the configured public key starts as Base64. Unreadable files and setup failures are errors,
 * while a signature that doesn't match is an ordinary result.
 */
#include "platform/core/signature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "util/base64.h"

namespace quorvel::signature {
namespace {

// The distributor's release key; replace it (or set QUORVEL_UPDATE_PUBKEY) to sign builds.
constexpr std::string_view kDefaultPublicKey = "oNX8FseYX6pMkJ5T19HuB2N342BszwlaCfWYjmXNNVo=";

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A read-only mapping of a whole file; an empty file maps to nothing.
class Mapping {
 public:
  ~Mapping() {
    // Null means nothing was mapped; MAP_FAILED is a separate, non-null value, so both must be
    // ruled out before unmapping.
    if (data_ && data_ != MAP_FAILED) munmap(data_, size_);
  }
  Status open(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      // Saved first because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file skips it and view() returns an empty view.
    if (size_ > 0) {
      // Populated at once: one call instead of a page fault for every 4 KiB read.
      data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (data_ == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        return fail(std::strerror(e));
      }
      madvise(data_, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
    // The mapping outlives the descriptor closed above.
    return {};
  }
  // Points into the mapping, so it must not be used after this object is gone.
  std::string_view view() const {
    return size_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

std::string_view label(Class c) {
  switch (c) {
    case Class::Valid: return "gültig";
    case Class::Modified: return "verändert";
    case Class::Unsigned: return "nicht signiert";
  }
  return "nicht signiert";
}

Result<std::string> trustedPublicKey() {
  const char* env = std::getenv("QUORVEL_UPDATE_PUBKEY");
  // A variable that is set but empty counts as unset.
  std::string_view text = (env && *env) ? std::string_view(env) : kDefaultPublicKey;
  auto raw = base64::decode(text);
  if (!raw) return wrap("öffentlicher Schlüssel unlesbar", raw.error());
  if (raw->size() != 32) return fail("öffentlicher Schlüssel hat nicht 32 Bytes");
  return raw;
}

// The file is opened before the signature is looked at, so an unreadable file is an error even
// when no signature was given.
Result<Class> verifyFile(const std::filesystem::path& file, std::string_view signatureBase64,
                         std::string_view publicKeyRaw) {
  if (publicKeyRaw.size() != 32) return fail("öffentlicher Schlüssel hat nicht 32 Bytes");
  Mapping map;
  if (auto s = map.open(file); !s) return wrap("Datei nicht lesbar", s.error());
  if (signatureBase64.empty()) return Class::Unsigned;
  auto sig = base64::decode(signatureBase64);
  // A signature that is no signature at all cannot vouch for the file.
  if (!sig || sig->size() != 64) return Class::Modified;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKeyRaw), 32));
  Ctx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return fail("OpenSSL: Schlüssel nicht verwendbar");
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires null here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("OpenSSL: Prüfung nicht startbar");
  std::string_view msg = map.view();
  // Only 1 means a match; 0 and negative results both end as Modified.
  int ok = EVP_DigestVerify(ctx.get(), bytesOf(*sig), sig->size(), bytesOf(msg), msg.size());
  return ok == 1 ? Class::Valid : Class::Modified;
}

struct Sha256::State {
  Ctx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(new State) { EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() { delete state_; }
void Sha256::update(std::string_view block) { EVP_DigestUpdate(state_->ctx.get(), block.data(), block.size()); }
// Finalizes the context, so call it once, after the last update().
std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives "af", and the 32-byte digest gives 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Result<KeyPair> generateKeyPair() {
  // Must start null so that keygen allocates the key; ownership then passes to the smart pointer
  // below.
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!pctx || EVP_PKEY_keygen_init(pctx.get()) != 1 || EVP_PKEY_keygen(pctx.get(), &raw) != 1)
    return fail("OpenSSL: Schlüsselpaar nicht erzeugbar");
  Key key(raw);
  KeyPair kp;
  kp.privateKey.resize(32);
  kp.publicKey.resize(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(kp.privateKey.data()), &len) != 1)
    return fail("OpenSSL: privater Schlüssel nicht lesbar");
  // The call above used len as buffer size in and bytes written out, so it is set again.
  len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(kp.publicKey.data()), &len) != 1)
    return fail("OpenSSL: öffentlicher Schlüssel nicht lesbar");
  return kp;
}

Result<std::string> signBase64(std::string_view bytes, std::string_view privateKeyRaw) {
  if (privateKeyRaw.size() != 32) return fail("privater Schlüssel hat nicht 32 Bytes");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(privateKeyRaw), 32));
  Ctx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("OpenSSL: Signieren nicht startbar");
  std::string sig(64, '\0');
  size_t len = sig.size();
  // len goes in as the buffer's capacity and comes back as the signature's length.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytesOf(bytes), bytes.size()) != 1)
    return fail("OpenSSL: Signieren fehlgeschlagen");
  sig.resize(len);
  return base64::encode(sig);
}

}  // namespace quorvel::signature
