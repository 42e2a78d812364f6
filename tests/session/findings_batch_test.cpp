#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "session/finding_json.h"
#include "session/scan.h"

namespace {

// The batches as they were built before each finding was written only once:
// every object dumped from its tree, a finding that does not fit dumped again
// for the next batch. The upload must send exactly these bytes.
std::vector<net::FindingsBatch> referenceBatches(const std::vector<Finding>& findings) {
  std::vector<net::FindingsBatch> batches;
  for (std::size_t first = 0; first < findings.size();) {
    net::FindingsBatch batch;
    batch.body = "{\"findings\":[";
    for (std::size_t i = first; i < findings.size() && batch.count < net::maxBatchFindings; ++i) {
      const std::string object = json::dump(net::findingToJson(findings[i]));
      if (batch.count > 0 && batch.body.size() + object.size() + 3 > net::maxBatchBytes) break;
      if (batch.count > 0) batch.body.push_back(',');
      batch.body += object;
      ++batch.count;
    }
    batch.body += "]}";
    first += batch.count;
    batches.push_back(std::move(batch));
  }
  return batches;
}

void expectSameBatches(const std::vector<Finding>& findings) {
  const std::vector<net::FindingsBatch> expected = referenceBatches(findings);
  const net::FindingOrder order = net::orderOf(findings);
  net::BatchWriter writer;
  std::size_t first = 0;
  for (std::size_t b = 0; b < expected.size(); ++b) {
    SCOPED_TRACE("batch " + std::to_string(b) + " from finding " + std::to_string(first));
    const net::FindingsBatch& batch = net::batchAt(writer, order, first);
    ASSERT_EQ(batch.count, expected[b].count);
    ASSERT_EQ(batch.body.size(), expected[b].body.size());
    EXPECT_TRUE(batch.body == expected[b].body);
    // Asked again (a retry), the same batch comes back unchanged.
    EXPECT_TRUE(net::batchAt(writer, order, first).body == expected[b].body);
    // Built on its own, without what the batch before carried over.
    const net::FindingsBatch alone = net::buildBatch(net::orderOf(findings), first);
    EXPECT_EQ(alone.count, expected[b].count);
    EXPECT_TRUE(alone.body == expected[b].body);
    first += batch.count;
  }
  EXPECT_EQ(first, findings.size());
}

// Findings of every form, with texts that need escapes, non-ASCII and bytes
// that are not UTF-8, and details of varied length (some long enough that
// the byte bound ends batches early, some larger than a whole batch).
std::vector<Finding> variedFindings(int count, std::uint32_t seed, std::size_t longDetail) {
  std::uint32_t state = seed;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  static const char* const pieces[] = {"C:\\Users\\Player\\AppData\\Roaming\\.minecraft\\mods\\",
                                       "autoclicker.exe", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80",
                                       "\xE9", "\xFF\xFE", "\xE2\x82", "\xED\xA0\x80", "\"q\"", "\t", "\n",
                                       "\x01", "\x1b", "\x7f", "/", " ", "--accessToken ***", "\xC0\xAF"};
  auto text = [&](std::size_t maxPieces) {
    std::string t;
    const std::size_t n = next() % (maxPieces + 1);
    for (std::size_t k = 0; k < n; ++k) t += pieces[next() % (sizeof pieces / sizeof pieces[0])];
    return t;
  };
  std::vector<Finding> findings;
  for (int i = 0; i < count; ++i) {
    Finding f;
    f.severity = next() % 3 == 0 ? "review" : "clean";
    f.module = next() % 2 ? "system_files" : "minecraft_files";
    f.detail = "finding " + std::to_string(i) + " " + text(8);
    if (next() % 50 == 0) f.detail += std::string(longDetail + next() % 1000, 'x');
    f.observedAt = "2026-01-01T00:00:00.000Z";
    if (next() % 3 == 0) f.ruleId = "rule-" + std::to_string(next() % 100);
    if (next() % 3 == 0) f.title = text(3);
    if (next() % 5 == 0) f.error = text(2);
    f.matchKey = "never sent";
    if (next() % 2 == 0) {
      Evidence& e = f.evidence;
      e.present = true;
      e.path = text(4);
      e.name = text(1);
      e.sizeBytes = next() % 7 == 0 ? 18446744073709551615ull : next();
      e.modifiedAt = "2025-12-31T23:59:59.999Z";
      const unsigned form = next() % 4;
      if (form == 0) e.source = next() % 2 ? "bam" : text(1);
      if (form == 0 && next() % 2) e.lastRunAt = "2025-01-01T00:00:00.000Z";
      if (form == 1) e.deletedAt = "2025-06-01T00:00:00.000Z";
      if (next() % 2) e.createdAt = "2024-01-01T00:00:00.000Z";
      if (next() % 2) e.sha256 = std::string(64, 'a');
      e.skipped = next() % 2 ? "too_large" : "";
    }
    if (next() % 4 == 0) {
      Instance& in = f.instance;
      in.present = true;
      in.launcher = text(1);
      in.minecraftVersion = next() % 2 ? "1.8.9" : "";
      in.pid = next() * 977u;
      in.source = "exe_path";
      if (next() % 2) in.startedAt = "2026-01-01T00:00:00.000Z";
      for (unsigned k = next() % 3; k > 0; --k) in.detectedBy.push_back(text(1));
    }
    if (next() % 6 == 0) {
      f.hasLaunchers = true;
      for (unsigned k = next() % 4; k > 0; --k) f.installedLaunchers.push_back(text(1));
    }
    findings.push_back(std::move(f));
  }
  return findings;
}

TEST(FindingsBatch, WritesEachObjectAsTheTreeDoes) {
  for (const Finding& f : variedFindings(3000, 1, 100)) {
    std::string direct;
    net::writeFinding(direct, f);
    ASSERT_EQ(direct, json::dump(net::findingToJson(f))) << f.detail;
  }
}

TEST(FindingsBatch, SendsTheBytesOfTheTreePathForVariedFindings) {
  // Batches ended by the count of 500: findings small enough that 500 fit.
  std::vector<Finding> small(1100);
  for (std::size_t i = 0; i < small.size(); ++i) {
    small[i].severity = "clean";
    small[i].module = "processes";
    small[i].detail = "p" + std::to_string(i);
    small[i].observedAt = "2026-01-01T00:00:00.000Z";
  }
  ASSERT_EQ(referenceBatches(small).at(0).count, net::maxBatchFindings);
  expectSameBatches(small);
  // Batches ended by the byte bound, so findings carry over to the next one.
  expectSameBatches(variedFindings(1600, 2, 100));
  // Among them findings larger than a whole batch, each of which travels alone.
  expectSameBatches(variedFindings(3000, 3, 200000));
}

TEST(FindingsBatch, SendsTheBytesOfTheTreePathAtTheByteLimit) {
  const auto objectSize = [](const Finding& f) { return json::dump(net::findingToJson(f)).size(); };
  const std::size_t head = std::string("{\"findings\":[").size();
  std::vector<Finding> findings = variedFindings(6, 4, 0);
  // Lengthen the first finding so that the second ends its batch exactly at
  // the limit; then one byte more, so that the second opens the next batch.
  Finding& first = findings[0];
  const std::size_t fill = net::maxBatchBytes - head - objectSize(first) - 1 - objectSize(findings[1]) - 2;
  first.detail += std::string(fill, 'y');
  ASSERT_EQ(referenceBatches(findings).at(0).body.size(), net::maxBatchBytes);
  ASSERT_EQ(referenceBatches(findings).at(0).count, 2u);
  expectSameBatches(findings);
  first.detail += "\xE9";  // three bytes once replaced
  ASSERT_EQ(referenceBatches(findings).at(0).count, 1u);
  expectSameBatches(findings);

  // A finding larger than a whole batch travels alone, also right after a
  // batch it did not fit.
  findings[2].detail.assign(net::maxBatchBytes + 10, 'z');
  findings[4].detail.assign(net::maxBatchBytes, '\t');
  expectSameBatches(findings);
  EXPECT_EQ(referenceBatches(findings).size(), 6u);
}

TEST(FindingsBatch, IsEmptyPastTheLastFinding) {
  const std::vector<Finding> findings = variedFindings(3, 5, 0);
  const net::FindingsBatch batch = net::buildBatch(net::orderOf(findings), 3);
  EXPECT_EQ(batch.count, 0u);
  EXPECT_EQ(batch.body, "{\"findings\":[]}");
}

}  // namespace
