/*
 * Tests rule-set signing. signedText builds the exact newline-separated text that is signed, and
 * verify checks a set against a comma-separated list of hex public keys and a current time,
 * answering ok, invalid, unknownKey or expired. Sets come from the vectors header through load, so
 * verify sees what parsing a real document gives. Each test changes one thing at a time, whether a
 * byte of a signed field, the signature encoding, the key list, a control byte or the time, and
 * some combine faults to fix which result is reported first. The lower-level parts verify is built
 * from are tested at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/text_utils.h"
#include "rules/signature.h"
#include "signed_vectors.h"

namespace {

using rules::VerifyResult;

// Trusted keys are passed to verify as hex text, in the same comma-separated list form a caller
// would supply.
const std::string kTrusted = vectors::kTrustedKeyHex;
// A fixed current time, written in the same text form as issuedAt and expiresAt, and inside the
// signed sets' validity.
const std::string kNow = "2025-03-01T12:00:00.000Z";

// On a parse failure this records a failure and returns an empty set, so a broken vector shows up
// as a parse error and not as a puzzling verify result.
rules::RuleSet load(const std::string& body) {
  std::optional<rules::RuleSet> set = rules::parseRuleSet(body);
  EXPECT_TRUE(set) << "test document does not parse";
  return set ? *set : rules::RuleSet{};
}

// An independent base64 encoder, so tests can re-encode any byte count and check the decoder
// against it. Example: bytes 0x4D 0x61 give n = 2 and v = 0x4D6100, whose six-bit groups 19, 22
// and 4 become "TWE", and the missing third byte becomes "=".
std::string base64(const std::vector<unsigned char>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is the number of bytes left in this group, at most three; the bytes that are missing stay
    // zero in v, and their output characters become padding.
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t v = bytes[i] << 16;
    if (n > 1) v |= bytes[i + 1] << 8;
    if (n > 2) v |= bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
  }
  return out;
}

// Fails the test unless the stored signature text decodes to exactly 64 bytes.
std::vector<unsigned char> signatureBytes(const rules::RuleSet& set) {
  const std::optional<std::vector<unsigned char>> bytes = rules::decodeBase64(set.signature);
  EXPECT_TRUE(bytes && bytes->size() == 64);
  return bytes ? *bytes : std::vector<unsigned char>();
}

// Its signature in the vectors covers exactly this content: 5000 filename_term rules with numbered
// ids, titles and patterns.
rules::RuleSet manyRulesSet() {
  rules::RuleSet set{"many-rules", vectors::kTrustedKeyId, vectors::kIssuedAt, vectors::kExpiresAt,
                     vectors::kManyRulesSignature, {}};
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    set.rules.push_back(rules::Rule{"r" + n, "filename_term", "medium", "rule " + n, "name" + n + "*.exe"});
  }
  return set;
}

// The fixed first line is followed by version, keyId, issuedAt, expiresAt and the rule count, then
// five lines per rule in the order id, type, pattern, severity, title. Every line ends in a line
// feed, so an empty rule adds five bare line feeds. The signature field is not part of the text.
TEST(SignedText, PutsHeaderCountAndFiveLinesPerRuleWithPatternBeforeSeverity) {
  rules::RuleSet set{"7", "kid", "2024", "2030", "ignored", {}};
  EXPECT_EQ(rules::signedText(set), "dravik.rules.v2\n7\nkid\n2024\n2030\n0\n");

  set.rules.push_back(rules::Rule{"a", "process_name", "high", "Title \xC3\xA9", "x*.exe"});
  set.rules.push_back(rules::Rule{"", "", "", "", ""});
  EXPECT_EQ(rules::signedText(set),
            "dravik.rules.v2\n7\nkid\n2024\n2030\n2\n"
            "a\nprocess_name\nx*.exe\nhigh\nTitle \xC3\xA9\n"
            "\n\n\n\n\n");
}

TEST(Verify, AcceptsSetsSignedByTheTrustedKey) {
  EXPECT_EQ(rules::verify(load(vectors::kSignedDocument), kTrusted, kNow), VerifyResult::ok);
  EXPECT_EQ(rules::verify(load(vectors::kNoRulesDocument), kTrusted, kNow), VerifyResult::ok);

  // Members outside the signed text may change freely.
  std::string body = vectors::kSignedDocument;
  // The inserted member goes right after the opening brace; its nested version never reaches the
  // set's version, and it is not in the signed text, so the signature still holds.
  body.insert(1, "\"extra\":{\"version\":\"other\"},");
  EXPECT_EQ(rules::verify(load(body), kTrusted, kNow), VerifyResult::ok);
}

// Flipping the low bit of any byte in a signed field, or adding a byte to one, must give invalid.
// keyId is tested apart from the others: changing it gives unknownKey, because the id picks the
// key before any signature check.
TEST(Verify, RefusesEveryChangedByteOfEverySignedField) {
  const rules::RuleSet original = load(vectors::kSignedDocument);
  ASSERT_EQ(rules::verify(original, kTrusted, kNow), VerifyResult::ok);

  std::vector<std::pair<std::string, std::function<std::string&(rules::RuleSet&)>>> fields = {
      {"version", [](rules::RuleSet& s) -> std::string& { return s.version; }},
      {"issuedAt", [](rules::RuleSet& s) -> std::string& { return s.issuedAt; }},
      {"expiresAt", [](rules::RuleSet& s) -> std::string& { return s.expiresAt; }},
  };
  for (std::size_t r = 0; r < original.rules.size(); ++r) {
    const std::string at = "rule " + std::to_string(r) + " ";
    fields.push_back({at + "id", [r](rules::RuleSet& s) -> std::string& { return s.rules[r].id; }});
    fields.push_back({at + "type", [r](rules::RuleSet& s) -> std::string& { return s.rules[r].type; }});
    fields.push_back({at + "pattern", [r](rules::RuleSet& s) -> std::string& { return s.rules[r].pattern; }});
    fields.push_back({at + "severity", [r](rules::RuleSet& s) -> std::string& { return s.rules[r].severity; }});
    fields.push_back({at + "title", [r](rules::RuleSet& s) -> std::string& { return s.rules[r].title; }});
  }
  for (auto& [name, field] : fields) {
    rules::RuleSet copy = original;
    // This copy is only used to learn the field's length before the loop.
    const std::size_t size = field(copy).size();
    for (std::size_t i = 0; i < size; ++i) {
      rules::RuleSet changed = original;
      field(changed)[i] ^= 0x01;
      EXPECT_EQ(rules::verify(changed, kTrusted, kNow), VerifyResult::invalid) << name << " byte " << i;
    }
    rules::RuleSet longer = original;
    field(longer) += "x";
    EXPECT_EQ(rules::verify(longer, kTrusted, kNow), VerifyResult::invalid) << name << " lengthened";
  }
  for (std::size_t i = 0; i < original.keyId.size(); ++i) {
    rules::RuleSet changed = original;
    changed.keyId[i] ^= 0x01;
    EXPECT_EQ(rules::verify(changed, kTrusted, kNow), VerifyResult::unknownKey) << "keyId byte " << i;
  }

  // Rule order and rule count are both part of the signed text, so swapping, dropping or adding a
  // rule is refused. A later expiry is refused too, so a signed expiry cannot be pushed out.
  rules::RuleSet swapped = original;
  std::swap(swapped.rules[0], swapped.rules[1]);
  EXPECT_EQ(rules::verify(swapped, kTrusted, kNow), VerifyResult::invalid);
  rules::RuleSet fewer = original;
  fewer.rules.pop_back();
  EXPECT_EQ(rules::verify(fewer, kTrusted, kNow), VerifyResult::invalid);
  rules::RuleSet more = original;
  more.rules.push_back(rules::Rule{"added", "process_name", "high", "added", "*"});
  EXPECT_EQ(rules::verify(more, kTrusted, kNow), VerifyResult::invalid);
  rules::RuleSet extended = original;
  extended.expiresAt = "2099-01-01T00:00:00.000Z";
  EXPECT_EQ(rules::verify(extended, kTrusted, kNow), VerifyResult::invalid);
}

TEST(Verify, DecodesTheSignatureStrictly) {
  const rules::RuleSet original = load(vectors::kSignedDocument);
  const std::string sig = original.signature;  // 86 characters and "=="
  ASSERT_EQ(sig.substr(86), "==");
  const std::string bare = sig.substr(0, 86);
  std::vector<unsigned char> bytes = signatureBytes(original);
  std::string crlfLines;
  // Splits the unpadded text into 20-character lines ending in CR LF; the ok cases show that CR
  // and LF between characters are skipped.
  for (std::size_t i = 0; i < bare.size(); i += 20) crlfLines += bare.substr(i, 20) + "\r\n";
  std::vector<unsigned char> flipped = bytes;
  flipped[40] ^= 0x80;
  std::vector<unsigned char> shorter(bytes.begin(), bytes.end() - 1);
  std::vector<unsigned char> longer = bytes;
  longer.push_back(0);

  // Padding may sit anywhere or be missing, and line ends are skipped. A space, tab, NUL,
  // non-ASCII byte or URL-safe letter refuses the text, as does any decoded length other than 64
  // bytes.
  const std::vector<std::tuple<const char*, std::string, VerifyResult>> cases = {
      {"without padding", bare, VerifyResult::ok},
      {"CRLF lines ending in padding", crlfLines + "==", VerifyResult::ok},
      {"padding in the middle", bare.substr(0, 40) + "=" + bare.substr(40), VerifyResult::ok},
      {"line feeds around", "\n" + sig + "\n", VerifyResult::ok},
      {"re-encoded", base64(bytes), VerifyResult::ok},
      {"empty", "", VerifyResult::invalid},
      {"only padding", "====", VerifyResult::invalid},
      {"space inside", bare.substr(0, 10) + " " + bare.substr(10), VerifyResult::invalid},
      {"space after", sig + " ", VerifyResult::invalid},
      {"tab inside", bare.substr(0, 10) + "\t" + bare.substr(10), VerifyResult::invalid},
      {"hyphen for first char", "-" + bare.substr(1), VerifyResult::invalid},
      {"underscore for first char", "_" + bare.substr(1), VerifyResult::invalid},
      {"dot inside", bare.substr(0, 50) + "." + bare.substr(50), VerifyResult::invalid},
      {"NUL inside", bare.substr(0, 50) + std::string(1, '\0') + bare.substr(50), VerifyResult::invalid},
      {"non-ASCII inside", bare.substr(0, 50) + "\xC3\xA9" + bare.substr(50), VerifyResult::invalid},
      {"85 characters", bare.substr(0, 85), VerifyResult::invalid},
      {"87 characters", bare + "A", VerifyResult::invalid},
      {"63 bytes", base64(shorter), VerifyResult::invalid},
      {"65 bytes", base64(longer), VerifyResult::invalid},
      {"one bit changed", base64(flipped), VerifyResult::invalid},
      {"64 zero bytes", base64(std::vector<unsigned char>(64, 0)), VerifyResult::invalid},
      {"500 KB of letters", std::string(512000, 'A'), VerifyResult::invalid},
  };
  for (const auto& [name, text, expected] : cases) {
    rules::RuleSet set = original;
    set.signature = text;
    EXPECT_EQ(rules::verify(set, kTrusted, kNow), expected) << name;
  }
}

// This document carries the trusted key's id but was signed with the other key.
TEST(Verify, RefusesASignatureMadeByAnotherKey) {
  const rules::RuleSet foreign = load(vectors::kForeignSignedDocument);
  ASSERT_EQ(foreign.keyId, vectors::kTrustedKeyId);
  EXPECT_EQ(rules::verify(foreign, kTrusted, kNow), VerifyResult::invalid);
  // Trusting the other key too changes nothing: the keyId picks the key.
  EXPECT_EQ(rules::verify(foreign, std::string(vectors::kOtherKeyHex) + "," + kTrusted, kNow), VerifyResult::invalid);
  // With only the other key trusted, no listed key has the claimed id, so the result is unknownKey
  // and not invalid.
  EXPECT_EQ(rules::verify(foreign, vectors::kOtherKeyHex, kNow), VerifyResult::unknownKey);
}

TEST(Verify, SelectsTheKeyByIdentity) {
  const rules::RuleSet set = load(vectors::kSignedDocument);
  const std::string other = vectors::kOtherKeyHex;

  // Each entry is trimmed of white space and must be exactly 128 hex digits in either case.
  // Entries that are empty, short or not hex are skipped without failing the list, while an entry
  // holding a space, an 0x prefix or two extra digits matches no key.
  const std::vector<std::tuple<const char*, std::string, VerifyResult>> lists = {
      {"the key alone", kTrusted, VerifyResult::ok},
      {"white space and line ends around", " \r\n\t" + kTrusted + " \n", VerifyResult::ok},
      {"trailing comma", kTrusted + ",", VerifyResult::ok},
      {"uppercase hex digits", toUpper(kTrusted), VerifyResult::ok},
      {"127-character entry first", kTrusted.substr(1) + "," + kTrusted, VerifyResult::ok},
      {"non-hex entry first", "g" + kTrusted.substr(1) + "," + kTrusted, VerifyResult::ok},
      {"another key first", other + "," + kTrusted, VerifyResult::ok},
      {"empty entries around", ",," + kTrusted + ",,", VerifyResult::ok},
      {"only another key", other, VerifyResult::unknownKey},
      {"empty list", "", VerifyResult::unknownKey},
      {"only commas", ",,,", VerifyResult::unknownKey},
      {"130 digits", kTrusted + "00", VerifyResult::unknownKey},
      {"space inside the entry", kTrusted.substr(0, 64) + " " + kTrusted.substr(64), VerifyResult::unknownKey},
      {"0x prefix", "0x" + kTrusted, VerifyResult::unknownKey},
  };
  for (const auto& [name, list, expected] : lists) {
    EXPECT_EQ(rules::verify(set, list, kNow), expected) << name;
  }

  // keyId must match exactly: the uppercase form, a trailing space, a 15-character prefix, the
  // whole hex key and a huge text all give unknownKey.
  for (const std::string& keyId : {toUpper(set.keyId), std::string(), set.keyId + " ", set.keyId.substr(0, 15), kTrusted,
                                   std::string(512000, 'k')}) {
    rules::RuleSet changed = set;
    changed.keyId = keyId;
    EXPECT_EQ(rules::verify(changed, kTrusted, kNow), VerifyResult::unknownKey) << keyId.substr(0, 20);
  }
}

TEST(Verify, RefusesControlBytesBeforeLookingAtTheKey) {
  // A line feed inside a title, written as an escape in the JSON text.
  std::string body = vectors::kSignedDocument;
  const std::string title = "\"Known cheat client\"";
  // The JSON escape decodes to a real line feed, which in signedText's one-field-per-line layout
  // would look like a line break.
  body.replace(body.find(title), title.size(), "\"Known\\ncheat client\"");
  rules::RuleSet escaped = load(body);
  ASSERT_EQ(escaped.rules[0].title, "Known\ncheat client");
  EXPECT_EQ(rules::verify(escaped, kTrusted, kNow), VerifyResult::invalid);
  // Even with an id that no trusted key has, the control byte is reported as invalid, so this
  // check comes before the key lookup.
  escaped.keyId = "0000000000000000";
  EXPECT_EQ(rules::verify(escaped, kTrusted, kNow), VerifyResult::invalid);

  const rules::RuleSet original = load(vectors::kSignedDocument);
  // Covers bytes below 0x20 and the byte 0x7F, one case for each kind of signed field.
  const std::vector<std::pair<const char*, std::function<void(rules::RuleSet&)>>> cases = {
      {"tab in version", [](rules::RuleSet& s) { s.version += "\t"; }},
      {"NUL in keyId", [](rules::RuleSet& s) { s.keyId += std::string(1, '\0'); }},
      {"CR in issuedAt", [](rules::RuleSet& s) { s.issuedAt += "\r"; }},
      {"0x1F in expiresAt", [](rules::RuleSet& s) { s.expiresAt += "\x1F"; }},
      {"0x01 in id", [](rules::RuleSet& s) { s.rules[3].id += "\x01"; }},
      {"line feed in type", [](rules::RuleSet& s) { s.rules[1].type += "\n"; }},
      {"0x7F in pattern", [](rules::RuleSet& s) { s.rules[2].pattern += "\x7F"; }},
      {"escape in severity", [](rules::RuleSet& s) { s.rules[0].severity += "\x1B"; }},
  };
  rules::RuleSet unknownKey = original;
  unknownKey.keyId = "unknown";
  rules::RuleSet unknownAndExpired = unknownKey;
  unknownAndExpired.expiresAt = "";
  for (const auto& [name, change] : cases) {
    // Each change is also tried on a set with an unknown key, and on one that also has an empty
    // expiry; invalid wins over both.
    for (const rules::RuleSet& base : {original, unknownKey, unknownAndExpired}) {
      rules::RuleSet set = base;
      change(set);
      EXPECT_EQ(rules::verify(set, kTrusted, kNow), VerifyResult::invalid) << name << ", keyId " << base.keyId;
    }
  }
  // Bytes at 0x80 and above, such as the UTF-8 letter in one title, do not count as control bytes.
  EXPECT_FALSE(rules::hasControlBytes(original));  // UTF-8 bytes (the accented title) are allowed
}

TEST(Verify, ChecksExpiryOnlyAfterAGoodSignature) {
  const rules::RuleSet set = load(vectors::kSignedDocument);
  ASSERT_EQ(set.expiresAt, "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(rules::verify(set, kTrusted, "2029-12-31T23:59:59.999Z"), VerifyResult::ok);
  // A time equal to expiresAt already counts as expired; one millisecond before it is ok.
  EXPECT_EQ(rules::verify(set, kTrusted, "2030-01-01T00:00:00.000Z"), VerifyResult::expired);
  EXPECT_EQ(rules::verify(set, kTrusted, "2030-01-01T00:00:00.001Z"), VerifyResult::expired);
  EXPECT_EQ(rules::verify(set, kTrusted, "2031-06-01T00:00:00.000Z"), VerifyResult::expired);

  const rules::RuleSet noExpiry = load(vectors::kEmptyExpiryDocument);
  EXPECT_EQ(noExpiry.expiresAt, "");
  // An empty expiresAt is always expired, even when the current time is empty as well.
  EXPECT_EQ(rules::verify(noExpiry, kTrusted, kNow), VerifyResult::expired);
  EXPECT_EQ(rules::verify(noExpiry, kTrusted, ""), VerifyResult::expired);

  // Ranking: a bad signature is reported over expiry, an unknown key over a
  // bad signature.
  rules::RuleSet badAndExpired = set;
  badAndExpired.version += "!";
  EXPECT_EQ(rules::verify(badAndExpired, kTrusted, "2031-01-01T00:00:00.000Z"), VerifyResult::invalid);
  rules::RuleSet unknownAndBad = badAndExpired;
  unknownAndBad.keyId = vectors::kOtherKeyId;
  // An empty signature would on its own be invalid, but the unknown key is reported first.
  unknownAndBad.signature = "";
  EXPECT_EQ(rules::verify(unknownAndBad, kTrusted, kNow), VerifyResult::unknownKey);
}

TEST(Verify, HandlesThousandsOfRulesAndHugeTexts) {
  rules::RuleSet many = manyRulesSet();
  const std::string text = rules::signedText(many);
  // Six header lines plus five per rule: 6 + 5 × 5000 = 25,006 line feeds.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), 6u + 5u * 5000u);
  EXPECT_EQ(rules::verify(many, kTrusted, kNow), VerifyResult::ok);
  // Changing a single title among 5000 rules breaks the signature.
  many.rules[4321].title = "rule 4322";
  EXPECT_EQ(rules::verify(many, kTrusted, kNow), VerifyResult::invalid);

  rules::RuleSet longTitle{"long-title", vectors::kTrustedKeyId, vectors::kIssuedAt, vectors::kExpiresAt,
                           vectors::kLongTitleSignature,
                           {rules::Rule{"long", "process_name", "low", std::string(512000, 't'), "x.exe"}}};
  EXPECT_EQ(rules::verify(longTitle, kTrusted, kNow), VerifyResult::ok);
  // Changing only the last of 512,000 title characters must break the signature.
  longTitle.rules[0].title.back() = 'u';
  EXPECT_EQ(rules::verify(longTitle, kTrusted, kNow), VerifyResult::invalid);
}

// parseTrustedKeys skips the malformed " bad " entry and keeps the others in list order.
// keyIdentity derives the short id that documents carry from each key's 64 bytes.
TEST(SignatureParts, KeyIdentityBlobAndKeyList) {
  const std::vector<rules::PublicKeyBytes> keys =
      rules::parseTrustedKeys(std::string(vectors::kOtherKeyHex) + ", bad ," + kTrusted);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(rules::keyIdentity(keys[0]), std::optional<std::string>(vectors::kOtherKeyId));
  EXPECT_EQ(rules::keyIdentity(keys[1]), std::optional<std::string>(vectors::kTrustedKeyId));
  // Pinning the first and last byte shows the hex is decoded in order into all 64 bytes.
  EXPECT_EQ(keys[1][0], 0x62);
  EXPECT_EQ(keys[1][63], 0xf5);

  // The 72-byte blob is an 8-byte header, four letters followed by 32 as a little-endian 32-bit
  // length, and then the 64 key bytes unchanged.
  const std::array<unsigned char, 72> blob = rules::eccPublicBlob(keys[1]);
  const unsigned char header[8] = {'E', 'C', 'S', '1', 32, 0, 0, 0};
  EXPECT_TRUE(std::equal(header, header + 8, blob.begin()));
  EXPECT_TRUE(std::equal(keys[1].begin(), keys[1].end(), blob.begin() + 8));
}

// The decoder ignores padding wherever it sits, accepts missing padding and drops leftover bits.
// Example: "Tg" is 19 and 32, and 19 << 2 | 32 >> 4 gives 78, which is "N". A space or "-" gives
// no value at all.
TEST(SignatureParts, Base64AndTextOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TWE", "Ma"},     {"TQ==", "M"},       {"T=Q", "M"},
      {"", ""},        {"Tg", "N"},    {"+/+/", "\xfb\xff\xbf"}, {"TW u", std::nullopt}, {"TW-u", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const std::optional<std::vector<unsigned char>> got = rules::decodeBase64(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *expected) << text;
    }
  }

  // textBefore is a strict byte-wise less-than: a proper prefix comes first, and equal texts are
  // not before each other.
  EXPECT_TRUE(rules::textBefore("a", "b"));
  EXPECT_TRUE(rules::textBefore("a", "ab"));
  EXPECT_FALSE(rules::textBefore("ab", "a"));
  EXPECT_FALSE(rules::textBefore("", ""));
  EXPECT_TRUE(rules::textBefore("", "a"));
  EXPECT_TRUE(rules::textBefore("\x7F", "\x80"));  // bytes compare unsigned
  EXPECT_FALSE(rules::textBefore("\xFF", "a"));
}

}  // namespace
