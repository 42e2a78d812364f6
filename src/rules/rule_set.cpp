/*
 * Parses the server's rule document into a RuleSet, requiring the five header texts, a "rules"
 * array, and id, type, severity, title and params.pattern on every element. Any absence returns no
 * set.
 */
#include "rules/rule_set.h"

#include "foundation/json.h"

namespace rules {
namespace {

// Reads one required member as text; false when the member is absent.
bool readText(const json::Value& object, const char* name, std::string& out) {
  const json::Value* member = object.find(name);
  if (!member) return false;
  out = member->asString();
  return true;
}

bool readRule(const json::Value& element, Rule& rule) {
  if (!readText(element, "id", rule.id) || !readText(element, "type", rule.type) ||
      !readText(element, "severity", rule.severity) || !readText(element, "title", rule.title)) {
    return false;
  }
  const json::Value* params = element.find("params");
  return params && readText(*params, "pattern", rule.pattern);
}

}  // namespace

std::optional<RuleSet> parseRuleSet(const std::string& body) {
  const std::optional<json::Value> document = json::parse(body);
  if (!document) return std::nullopt;

  RuleSet set;
  if (!readText(*document, "version", set.version) || !readText(*document, "keyId", set.keyId) ||
      !readText(*document, "issuedAt", set.issuedAt) || !readText(*document, "expiresAt", set.expiresAt) ||
      !readText(*document, "signature", set.signature)) {
    return std::nullopt;
  }
  const json::Value* list = document->find("rules");
  if (!list || list->kind != json::Kind::Array) return std::nullopt;

  // Rules keep document order, which signedText relies on for the signed text. The partly filled
  // set is dropped on the first bad rule.
  set.rules.reserve(list->items.size());
  for (const json::Value& element : list->items) {
    Rule rule;
    if (!readRule(element, rule)) return std::nullopt;
    set.rules.push_back(std::move(rule));
  }
  return set;
}

}  // namespace rules
