/*
 * Tests parseRuleSet, which turns a JSON rules document into an optional RuleSet holding five
 * header texts and a list of rules, each reduced to id, type, severity, title and the pattern
 * inside params. The helpers build bodies by plain string concatenation, so a case can drop,
 * replace or corrupt one member while the rest stay valid. The tests check that fields and order
 * are read as written, that values of the wrong kind become empty text, that any structural fault
 * refuses the whole document, and that very large inputs still parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/rule_set.h"
#include "signed_vectors.h"

namespace {

// Every header value is a single letter, so a case differs from a valid document only in what is
// passed as its rules array. That text is spliced in raw, with no escaping.
std::string document(const std::string& rules) {
  return R"({"version":"v","keyId":"k","issuedAt":"i","expiresAt":"e","signature":"s","rules":)" + rules + "}";
}

// Both id and params are spliced in unescaped, so a caller can pass a string, an array or an
// object without pattern as params to build a bad rule, or put a raw tab into the id.
std::string rule(const std::string& id, const std::string& params = R"({"pattern":"p"})") {
  return R"({"id":")" + id + R"(","type":"process_name","severity":"high","title":"t","params":)" + params + "}";
}

// Compares field by field so a failure names the field that differs; an empty expected Rule means
// all five must be empty.
void expectRule(const rules::Rule& actual, const rules::Rule& expected) {
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.severity, expected.severity);
  EXPECT_EQ(actual.title, expected.title);
  EXPECT_EQ(actual.pattern, expected.pattern);
}

TEST(ParseRuleSet, ReadsEveryFieldInDocumentOrderAndIgnoresExtraMembers) {
  const std::optional<rules::RuleSet> set = rules::parseRuleSet(vectors::kSignedDocument);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->version, "2024.06.1");
  EXPECT_EQ(set->keyId, vectors::kTrustedKeyId);
  EXPECT_EQ(set->issuedAt, vectors::kIssuedAt);
  EXPECT_EQ(set->expiresAt, vectors::kExpiresAt);
  // A 64-byte value in padded base64 takes 88 characters; the parser keeps the signature as that
  // text.
  EXPECT_EQ(set->signature.size(), 88u);
  ASSERT_EQ(set->rules.size(), 4u);
  expectRule(set->rules[0], {"r-proc", "process_name", "high", "Known cheat client", "cheat*.exe"});
  // Escapes are decoded: \u00e9 becomes the two UTF-8 bytes of the letter.
  EXPECT_EQ(set->rules[1].title, "Caf\xC3\xA9 \"loader\"");
  // The JSON escapes have been decoded, so each backslash in the pattern is a single character.
  EXPECT_EQ(set->rules[2].pattern, "\\AppData\\Local\\Temp\\");
  EXPECT_EQ(set->rules[3].id, "r-hash");
}

TEST(ParseRuleSet, KeepsOrderFirstDuplicateAndUnknownTypes) {
  const std::optional<rules::RuleSet> set = rules::parseRuleSet(document(
      "[" + rule("B") + "," + rule("A") + "," +
      R"({"id":"first","id":"second","type":"Process_Name ","severity":"s","title":"t","params":{"pattern":""}}])"));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->rules.size(), 3u);
  EXPECT_EQ(set->rules[0].id, "B");
  EXPECT_EQ(set->rules[1].id, "A");
  // The first of two ids wins; the type is kept as written, never folded.
  expectRule(set->rules[2], {"first", "Process_Name ", "s", "t", ""});

  // An empty rules array is accepted and gives a set with no rules, not a refusal.
  const std::optional<rules::RuleSet> empty = rules::parseRuleSet(document("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());
}

// Each member here has a wrong kind: number, null, boolean, array or object. Parsing still
// succeeds and each text is left empty, because params is still an object holding a pattern
// member.
TEST(ParseRuleSet, ReadsValuesOfOtherKindsAsEmptyText) {
  const std::optional<rules::RuleSet> set = rules::parseRuleSet(
      R"({"version":7,"keyId":null,"issuedAt":true,"expiresAt":[],"signature":{},)"
      R"("rules":[{"id":1,"type":false,"severity":null,"title":[],"params":{"pattern":{"a":1}}}]})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->version, "");
  EXPECT_EQ(set->keyId, "");
  EXPECT_EQ(set->issuedAt, "");
  EXPECT_EQ(set->expiresAt, "");
  EXPECT_EQ(set->signature, "");
  ASSERT_EQ(set->rules.size(), 1u);
  expectRule(set->rules[0], {});
}

// Each body breaks one rule of the format: exactly one top-level object, all six header members
// present, rules an array of objects, each rule with its four texts and an object params holding
// pattern, and no raw control byte inside a string. Several cases put a good rule beside the bad
// one, so one bad element refuses the whole set. The last case nests 100,000 arrays deep and must
// be refused.
TEST(ParseRuleSet, RefusesEveryMalformedDocument) {
  const std::string good = rule("good");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty body", ""},
      {"not JSON", "rules"},
      {"trailing text", document("[]") + " x"},
      {"two documents", document("[]") + document("[]")},
      {"top level array", "[" + document("[]") + "]"},
      {"top level string", "\"{}\""},
      {"rules is an object", document("{}")},
      {"rules is a string", document("\"[]\"")},
      {"rules is null", document("null")},
      {"no version", R"({"keyId":"k","issuedAt":"i","expiresAt":"e","signature":"s","rules":[]})"},
      {"no keyId", R"({"version":"v","issuedAt":"i","expiresAt":"e","signature":"s","rules":[]})"},
      {"no issuedAt", R"({"version":"v","keyId":"k","expiresAt":"e","signature":"s","rules":[]})"},
      {"no expiresAt", R"({"version":"v","keyId":"k","issuedAt":"i","signature":"s","rules":[]})"},
      {"no signature", R"({"version":"v","keyId":"k","issuedAt":"i","expiresAt":"e","rules":[]})"},
      {"no rules", R"({"version":"v","keyId":"k","issuedAt":"i","expiresAt":"e","signature":"s"})"},
      {"element not an object", document("[" + good + ",\"rule\"]")},
      {"element null", document("[null]")},
      {"no id", document(R"([{"type":"t","severity":"s","title":"t","params":{"pattern":"p"}}])")},
      {"no type", document(R"([{"id":"i","severity":"s","title":"t","params":{"pattern":"p"}}])")},
      {"no severity", document(R"([{"id":"i","type":"t","title":"t","params":{"pattern":"p"}}])")},
      {"no title", document(R"([{"id":"i","type":"t","severity":"s","params":{"pattern":"p"}}])")},
      {"no params", document("[" + good + R"(,{"id":"i","type":"t","severity":"s","title":"t"}])")},
      {"params is a string", document("[" + good + "," + rule("bad", "\"p\"") + "]")},
      {"params is an array", document("[" + good + "," + rule("bad", R"([{"pattern":"p"}])") + "]")},
      {"params without pattern", document("[" + good + "," + rule("bad", "{}") + "," + good + "]")},
      {"pattern at the rule level", document(R"([{"id":"i","type":"t","severity":"s","title":"t","pattern":"p"}])")},
      {"raw control byte in a text", document("[" + rule("a\tb") + "]")},
      {"unterminated", document("[" + good)},
      {"nesting beyond the reader's depth", document(std::string(100000, '[') + std::string(100000, ']'))},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_FALSE(rules::parseRuleSet(body)) << name;
  }
}

TEST(ParseRuleSet, HandlesThousandsOfRulesAndHugeTexts) {
  std::string many = "[";
  // The ternary puts a comma before every rule but the first.
  for (int i = 0; i < 5000; ++i) many += (i ? "," : "") + rule("r" + std::to_string(i));
  const std::optional<rules::RuleSet> set = rules::parseRuleSet(document(many + "]"));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->rules.size(), 5000u);
  EXPECT_EQ(set->rules[4999].id, "r4999");

  // The same list with one bad rule at the very end is refused as a whole.
  EXPECT_FALSE(rules::parseRuleSet(document(many + "," + rule("bad", "{}") + "]")));

  // A 512,000-character pattern must come back byte for byte.
  const std::string huge(512000, 'x');
  const std::optional<rules::RuleSet> large = rules::parseRuleSet(document("[" + rule("big", "{\"pattern\":\"" + huge + "\"}") + "]"));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->rules[0].pattern, huge);
}

}  // namespace
