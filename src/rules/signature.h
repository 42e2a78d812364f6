// Proof that a rule set came unchanged from the holder of a trusted key:
// no control bytes, a known key identity, a valid ECDSA P-256 signature over
// SHA-256 of the signed text, and an expiry still in the future.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/rule_set.h"

namespace rules {

enum class VerifyResult : std::uint32_t { ok = 0, invalid = 1, unknownKey = 2, expired = 3 };

// A P-256 public point: X then Y, 32 bytes each, big-endian.
using PublicKeyBytes = std::array<unsigned char, 64>;

// The exact bytes the server signs: "dravik.rules.v2", the four header
// fields, the rule count and five lines per rule, each line ended by "\n".
std::string signedText(const RuleSet& ruleSet);

// `trustedKeys` is a comma-separated list of hex-encoded public keys; `now`
// and `expiresAt` are compared as timestamp texts. Checks run in a fixed
// order: control bytes, key selection, signature, expiry.
VerifyResult verify(const RuleSet& ruleSet, const std::string& trustedKeys, const std::string& now);

// The pieces of verify(), pure unless noted.

// True when a signed field holds a byte 0x00-0x1F or 0x7F.
bool hasControlBytes(const RuleSet& ruleSet);
// The 64-byte keys of the list, in list order; other entries are skipped.
std::vector<PublicKeyBytes> parseTrustedKeys(const std::string& trustedKeys);
// Base64 (standard alphabet); "\n", "\r" and "=" are ignored wherever they
// stand, any other byte outside the alphabet fails, left-over bits are
// dropped. The caller checks the decoded length.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text);
// BCRYPT_ECCKEY_BLOB header ("ECS1", length 32) followed by X and Y.
std::array<unsigned char, 72> eccPublicBlob(const PublicKeyBytes& key);
// Byte-wise unsigned order; a prefix sorts first.
bool textBefore(const std::string& a, const std::string& b);
// First 8 bytes of SHA-256 of the raw key, as 16 lowercase hex digits;
// no value when CNG cannot hash. Calls CNG.
std::optional<std::string> keyIdentity(const PublicKeyBytes& key);

}  // namespace rules
