// The detection rules as the server sends them: one signed document holding
// the rule list. Parsing checks the shape only; trust is decided by verify().
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rules {

struct Rule {
  std::string id;
  std::string type;  // selects the consumer; compared byte for byte
  std::string severity;
  std::string title;
  std::string pattern;  // "params"."pattern"; meaning depends on the type
};

struct RuleSet {
  std::string version;
  std::string keyId;
  std::string issuedAt;
  std::string expiresAt;
  std::string signature;  // Base64; not part of the signed text
  std::vector<Rule> rules;  // document order, which is also signing order
};

// Empty when the body is not one JSON object with every required member;
// a single malformed rule rejects the whole document. Members of another
// kind than string read as the empty text.
std::optional<RuleSet> parseRuleSet(const std::string& body);

}  // namespace rules
