// What the API receives about a scan: the finding object and the
// completion body.
#pragma once

#include <string>
#include <vector>

#include "foundation/finding.h"
#include "foundation/json.h"
#include "rules/rule_set.h"

namespace net {

json::Value findingToJson(const Finding& finding);
// Appends the finding object straight to `out`: the same bytes as
// json::dump(findingToJson(finding)), without building the tree.
void writeFinding(std::string& out, const Finding& finding);
std::string completeBody(const rules::RuleSet& ruleSet, const std::vector<std::string>& incompletePhases);

}  // namespace net
