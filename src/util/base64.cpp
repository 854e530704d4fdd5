/*
 * Turns bytes into padded base64 text and back, both through the one alphabet string, which also
 * yields the reverse table at compile time. Decoding runs in two stages: decode handles unbroken
 * groups of four by table lookup, and on an obstacle it drops its partial output and has
 * decodeSlow read the whole text again. So only decodeSlow skips line breaks and words errors.
 */
#include "util/base64.h"

#include <array>

namespace quorvel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by the unsigned byte, so bytes from 0x80 up stay in range. Characters outside the
// alphabet, '=' and line breaks included, give -1.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

}  // namespace

std::string encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need ((4 + 2) / 3) * 4 = 8 characters.
  out.resize(((in.size() + 2) / 3) * 4);
  size_t o = 0, i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One left-over byte gives two characters and "==", two give three and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

namespace {

// Character by character, with line breaks and every error position.
Result<std::string> decodeSlow(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t quad[4];
  int n = 0;
  size_t pads = 0;
  // Start of the group being read, reported when the text ends inside it: "TWFuTQ" fails at byte
  // 4.
  size_t quadStart = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Skipped breaks still advance i, so error positions count them.
    if (c == '\r' || c == '\n') continue;
    if (n == 0) quadStart = i;
    if (pads > 0) {
      // Only padding may follow padding inside the last quantum.
      if (c != '=') return failf("illegal base64 data at input byte {}", i);
    }
    if (c == '=') {
      // A byte needs at least two characters, so padding cannot come earlier in a group.
      if (n < 2) return failf("illegal base64 data at input byte {}", i);
      ++pads;
      quad[n++] = 0;
    } else {
      int8_t v = kTable[static_cast<uint8_t>(c)];
      if (v < 0) return failf("illegal base64 data at input byte {}", i);
      quad[n++] = static_cast<uint32_t>(v);
    }
    if (n == 4) {
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<char>((v >> 16) & 0xff));
      // Padding went in as zero bits; the bytes it stands for are left out here.
      if (pads < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
      if (pads < 1) out.push_back(static_cast<char>(v & 0xff));
      n = 0;
      if (pads > 0) {
        // Nothing but line breaks may follow the padded quantum.
        for (size_t j = i + 1; j < in.size(); ++j) {
          if (in[j] != '\r' && in[j] != '\n') return failf("illegal base64 data at input byte {}", j);
        }
        return out;
      }
    }
  }
  if (n != 0) return failf("illegal base64 data at input byte {}", quadStart);
  return out;
}

}  // namespace

Result<std::string> decode(std::string_view in) {
  // Whole quanta without line breaks, as every stored value is, four characters at a
  // time; anything else (a line break is not in the table either, and every error, for
  // its message) takes the careful path.
  if (in.empty() || in.size() % 4 != 0) return decodeSlow(in);
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  // The last group is kept out of the loop because only it may hold padding. The check above keeps
  // this subtraction from wrapping on empty input.
  const size_t last = in.size() - 4;
  std::string out(in.size() / 4 * 3, '\0');
  size_t o = 0;
  for (size_t i = 0; i < last; i += 4) {
    const int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
    // A single -1 makes the OR negative, so one test covers four lookups.
    if ((a | b | c | d) < 0) return decodeSlow(in);
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>((v >> 8) & 0xff);
    out[o++] = static_cast<char>(v & 0xff);
  }
  const int a = kTable[p[last]], b = kTable[p[last + 1]], c = kTable[p[last + 2]], d = kTable[p[last + 3]];
  // "TWE=" counts 1 and "TQ==" counts 2. "TQ=A" counts 0, so its '=' fails the next check as a
  // foreign character.
  const size_t pads = p[last + 3] != '=' ? 0 : p[last + 2] != '=' ? 1 : 2;
  if ((a | b) < 0 || (pads < 2 && c < 0) || (pads < 1 && d < 0)) return decodeSlow(in);
  const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(pads < 2 ? c : 0) << 6) |
                     uint32_t(pads < 1 ? d : 0);
  out[o++] = static_cast<char>(v >> 16);
  if (pads < 2) out[o++] = static_cast<char>((v >> 8) & 0xff);
  if (pads < 1) out[o++] = static_cast<char>(v & 0xff);
  // The buffer was sized at three bytes per group; this cuts off what padding left unused.
  out.resize(o);
  return out;
}

}  // namespace quorvel::base64
