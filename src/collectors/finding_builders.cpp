#include "collectors/finding_builders.h"

#include "foundation/text_utils.h"

Finding makeFinding(const std::string& module, const std::string& detail, const std::string& matchKey) {
  Finding finding;
  finding.severity = "clean";
  finding.module = module;
  finding.detail = truncateUtf8(detail, maxDetailBytes);
  finding.observedAt = nowIso();
  finding.matchKey = matchKey;
  return finding;
}

Finding makeErrorFinding(const std::string& module, const std::string& error) {
  Finding finding = makeFinding(module, "could not read: " + error, std::string());
  finding.severity = "review";
  finding.error = truncateUtf8(error, maxDetailBytes);
  return finding;
}
