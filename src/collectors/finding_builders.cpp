/*
 * Builds findings in fixed shapes: plain collected items, read errors raised to "review", rule
 * hits on system files, and the file part of a finding's evidence, hashed where possible.
 */
#include "collectors/finding_builders.h"

#include <windows.h>

#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"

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
  // The whole detail, prefix included, is cut to maxDetailBytes by makeFinding, and the error
  // itself is cut separately.
  Finding finding = makeFinding(module, "could not read: " + error, std::string());
  finding.severity = "review";
  finding.error = truncateUtf8(error, maxDetailBytes);
  return finding;
}

Finding makeSystemFileFinding(const std::string& detail, const rules::RuleHit& hit) {
  Finding finding;
  // Severity, rule id and title all come from the rule hit, and no match key is set.
  finding.severity = hit.severity;
  finding.module = "system_files";
  finding.detail = detail;
  finding.observedAt = nowIso();
  finding.ruleId = hit.ruleId;
  finding.title = hit.title;
  return finding;
}

void fillFileRecord(Evidence& evidence, const std::wstring& fullPath, const std::wstring& fileName,
                    std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation,
                    std::uint32_t attributes, const std::function<bool()>& stop) {
  evidence.path = toUtf8(fullPath);
  evidence.name = toUtf8(fileName);
  evidence.sizeBytes = sizeBytes;
  evidence.modifiedAt = fileTimeIso(&lastWrite);
  evidence.createdAt = creationTimeText(creation);
  const FileHash hash = sha256FileWithin(fullPath, attributes, stop);
  // An empty hex means the hash was not taken, so the reason is kept in `skipped` instead; only
  // one of the two is set.
  if (!hash.hex.empty()) {
    evidence.sha256 = hash.hex;
  } else {
    evidence.skipped = hash.skipped;
  }
  // The file counts as present even when its hash was skipped.
  evidence.present = true;
}
