/*
 * Verifies a rule set with Windows CNG. verify first rejects fields holding control bytes, then
 * picks the trusted key whose SHA-256-derived identity equals keyId. The Base64 signature must
 * then decode to 64 bytes and verify as ECDSA P-256 over the SHA-256 of signedText. Only a
 * correctly signed set is checked for expiry, by comparing the `now` text bytewise with expiresAt.
 * CNG providers are opened and closed within each call, so calls share no state.
 */
#include "rules/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "foundation/text_utils.h"
#include "rules/file_hash.h"

namespace rules {
namespace {

using Digest = std::array<unsigned char, 32>;

// CNG reports success as exactly 0; informational codes are not accepted.
constexpr NTSTATUS statusOk = 0;

// Every field ends in a line feed, the last included, so the text always ends with one.
void appendLine(std::string& out, const std::string& line) {
  out += line;
  out.push_back('\n');
}

// Two hex digits make one byte, high digit first, so "0a" gives 10. Any length other than 128
// digits, or any non-hex digit, rejects the entry.
std::optional<PublicKeyBytes> decodeHexKey(const std::string& entry) {
  PublicKeyBytes key{};
  if (entry.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hexDigitValue(entry[2 * i]);
    const int low = hexDigitValue(entry[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return key;
}

// 'A' maps to 0, 'a' to 26 and '0' to 52. Padding and line breaks are handled by the caller, and
// anything else is -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One-shot SHA-256 through CNG; the provider lives for this call only.
std::optional<Digest> sha256(const unsigned char* data, std::size_t size) {
  // BCryptHash takes a ULONG length, so larger inputs are refused rather than truncated.
  if (size > ULONG_MAX) return std::nullopt;
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != statusOk) return std::nullopt;
  Digest digest{};
  const NTSTATUS status = BCryptHash(provider, nullptr, 0, const_cast<PUCHAR>(data), static_cast<ULONG>(size),
                                     digest.data(), static_cast<ULONG>(digest.size()));
  BCryptCloseAlgorithmProvider(provider, 0);
  if (status != statusOk) return std::nullopt;
  return digest;
}

bool signatureValid(const PublicKeyBytes& key, const Digest& digest, std::vector<unsigned char>& signature) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != statusOk) return false;
  std::array<unsigned char, 72> blob = eccPublicBlob(key);
  BCRYPT_KEY_HANDLE handle = nullptr;
  bool valid = false;
  if (BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, blob.data(),
                          static_cast<ULONG>(blob.size()), 0) == statusOk) {
    // BCryptVerifySignature takes non-const pointers, hence this copy of the digest and the
    // non-const signature parameter.
    Digest message = digest;
    valid = BCryptVerifySignature(handle, nullptr, message.data(), static_cast<ULONG>(message.size()),
                                  signature.data(), static_cast<ULONG>(signature.size()), 0) == statusOk;
    BCryptDestroyKey(handle);
  }
  BCryptCloseAlgorithmProvider(provider, 0);
  return valid;
}

}  // namespace

// Each rule's lines go id, type, pattern, severity, title, an order different from the one
// readRule reads them in. The count line puts the number of rules into the signed bytes.
std::string signedText(const RuleSet& ruleSet) {
  std::string text;
  appendLine(text, "dravik.rules.v2");
  appendLine(text, ruleSet.version);
  appendLine(text, ruleSet.keyId);
  appendLine(text, ruleSet.issuedAt);
  appendLine(text, ruleSet.expiresAt);
  appendLine(text, std::to_string(ruleSet.rules.size()));
  for (const Rule& rule : ruleSet.rules) {
    appendLine(text, rule.id);
    appendLine(text, rule.type);
    appendLine(text, rule.pattern);
    appendLine(text, rule.severity);
    appendLine(text, rule.title);
  }
  return text;
}

bool hasControlBytes(const RuleSet& ruleSet) {
  // A line feed inside a field would let one signed text stand for two
  // different rule sets, so such fields are refused outright.
  if (hasControlByte(ruleSet.version) || hasControlByte(ruleSet.keyId) || hasControlByte(ruleSet.issuedAt) ||
      hasControlByte(ruleSet.expiresAt)) {
    return true;
  }
  for (const Rule& rule : ruleSet.rules) {
    if (hasControlByte(rule.id) || hasControlByte(rule.type) || hasControlByte(rule.pattern) ||
        hasControlByte(rule.severity) || hasControlByte(rule.title)) {
      return true;
    }
  }
  return false;
}

// Each comma-separated piece is trimmed and decoded on its own. An empty or malformed piece is
// skipped while the others still count, so an empty list yields no keys.
std::vector<PublicKeyBytes> parseTrustedKeys(const std::string& trustedKeys) {
  std::vector<PublicKeyBytes> keys;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = trustedKeys.find(',', start);
    const std::size_t end = comma == std::string::npos ? trustedKeys.size() : comma;
    if (std::optional<PublicKeyBytes> key = decodeHexKey(trim(trustedKeys.substr(start, end - start)))) {
      keys.push_back(*key);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return keys;
}

std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
  std::vector<unsigned char> out;
  // Reserves three bytes per four characters, plus one spare group.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '=') continue;
    const int value = base64Value(c);
    if (value < 0) return std::nullopt;
    // Bits accumulate six at a time, and a byte is taken from the top whenever eight are pending.
    // Four characters give 24 bits, so three bytes; two characters give 12 bits, one byte, with
    // the four left-over bits masked away.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<unsigned char>(bits >> pending));
      bits &= (1u << pending) - 1;
    }
  }
  return out;
}

std::array<unsigned char, 72> eccPublicBlob(const PublicKeyBytes& key) {
  std::array<unsigned char, 72> blob{};
  // Both ULONG header fields are written low byte first.
  const std::uint32_t magic = 0x31534345;  // BCRYPT_ECDSA_PUBLIC_P256_MAGIC, "ECS1"
  const std::uint32_t length = 32;
  for (int i = 0; i < 4; ++i) {
    blob[i] = static_cast<unsigned char>(magic >> (8 * i));
    blob[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  // X and Y follow the 8-byte header, so 8 + 64 = 72 bytes.
  for (std::size_t i = 0; i < key.size(); ++i) blob[8 + i] = key[i];
  return blob;
}

bool textBefore(const std::string& a, const std::string& b) {
  // Bytes are compared as unsigned, so bytes above 0x7F sort after ASCII whatever the sign of
  // char. For texts of one fixed-width format, this is their natural order.
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::optional<std::string> keyIdentity(const PublicKeyBytes& key) {
  const std::optional<Digest> digest = sha256(key.data(), key.size());
  if (!digest) return std::nullopt;
  return toHex(digest->data(), 8);
}

VerifyResult verify(const RuleSet& ruleSet, const std::string& trustedKeys, const std::string& now) {
  if (hasControlBytes(ruleSet)) return VerifyResult::invalid;

  // Only the first key whose identity matches is ever tried.
  std::optional<PublicKeyBytes> selected;
  for (const PublicKeyBytes& key : parseTrustedKeys(trustedKeys)) {
    // A key whose identity cannot be computed is passed over, not treated as an error.
    const std::optional<std::string> identity = keyIdentity(key);
    if (identity && *identity == ruleSet.keyId) {
      selected = key;
      break;
    }
  }
  if (!selected) return VerifyResult::unknownKey;

  if (ruleSet.signature.empty()) return VerifyResult::invalid;
  std::optional<std::vector<unsigned char>> signature = decodeBase64(ruleSet.signature);
  // CNG takes a P-256 signature as r then s, 32 bytes each, so only 64 decoded bytes are accepted.
  if (!signature || signature->size() != 64) return VerifyResult::invalid;

  const std::string text = signedText(ruleSet);
  const std::optional<Digest> digest = sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (!digest) return VerifyResult::invalid;
  if (!signatureValid(*selected, *digest, *signature)) return VerifyResult::invalid;

  // Expiry comes last, so a badly signed, expired set reports invalid rather than expired. A `now`
  // equal to expiresAt counts as expired.
  if (!textBefore(now, ruleSet.expiresAt)) return VerifyResult::expired;
  return VerifyResult::ok;
}

}  // namespace rules
