/*
 * Checks that a Finding behaves as a plain value: a default one is empty, a copy or assignment is
 * deep even for sections marked not present, and a move empties every text and list while scalars
 * keep their values. filledFinding sets every field to a distinct value, texts lists the address
 * of each string field in one fixed order, and expectSameContents compares two Findings through
 * that list and then through the scalars and lists. The fill pads texts past the string's inline
 * storage, so a copy has to allocate and a move hands over the buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/finding.h"

namespace {

// Texts long enough to live on the heap, so a shallow copy would show.
std::string text(const char* name) { return std::string(name) + std::string(40, '.'); }

// Each field gets its own value, so a copy or move that drops or swaps a member shows as a
// mismatch.
Finding filledFinding() {
  Finding f;
  f.severity = text("severity");
  f.module = text("module");
  f.detail = text("detail");
  f.observedAt = text("observedAt");
  f.ruleId = text("ruleId");
  f.title = text("title");
  f.matchKey = text("matchKey");
  // This text is also in texts(), so the move test requires even a text this short to come out
  // empty.
  f.error = "e";  // a short text too
  // Evidence with texts but not present, as the recent-files phase leaves it.
  f.evidence.present = false;
  f.evidence.path = text("path");
  f.evidence.name = text("name");
  // The value is above 2^32, so a field narrowed to 32 bits would lose it and fail the comparison.
  f.evidence.sizeBytes = 0x123456789ull;
  f.evidence.modifiedAt = text("modifiedAt");
  f.evidence.createdAt = text("createdAt");
  f.evidence.sha256 = text("sha256");
  f.evidence.skipped = text("skipped");
  f.evidence.lastRunAt = text("lastRunAt");
  f.evidence.source = text("source");
  f.evidence.deletedAt = text("deletedAt");
  f.instance.present = true;
  f.instance.launcher = text("launcher");
  f.instance.minecraftVersion = text("minecraftVersion");
  f.instance.pid = 4242;
  f.instance.startedAt = text("startedAt");
  f.instance.source = text("instanceSource");
  f.instance.detectedBy = {"java_process", "window_title"};
  f.hasLaunchers = true;
  f.installedLaunchers = {"lunar", "official", "other"};
  return f;
}

// Both Findings are walked in this same order, so entry i of one pairs with entry i of the other.
// The index is printed on failure. Scalars and the two vectors are not included and are checked
// one by one instead.
std::vector<const std::string*> texts(const Finding& f) {
  return {&f.severity,          &f.module,           &f.detail,           &f.observedAt,       &f.ruleId,
          &f.title,             &f.matchKey,         &f.error,            &f.evidence.path,    &f.evidence.name,
          &f.evidence.modifiedAt, &f.evidence.createdAt, &f.evidence.sha256, &f.evidence.skipped,
          &f.evidence.lastRunAt, &f.evidence.source, &f.evidence.deletedAt, &f.instance.launcher,
          &f.instance.minecraftVersion, &f.instance.startedAt, &f.instance.source};
}

void expectSameContents(const Finding& a, const Finding& b) {
  const auto ta = texts(a);
  const auto tb = texts(b);
  for (size_t i = 0; i < ta.size(); ++i) EXPECT_EQ(*ta[i], *tb[i]) << "text " << i;
  EXPECT_EQ(a.evidence.present, b.evidence.present);
  EXPECT_EQ(a.evidence.sizeBytes, b.evidence.sizeBytes);
  EXPECT_EQ(a.instance.present, b.instance.present);
  EXPECT_EQ(a.instance.pid, b.instance.pid);
  EXPECT_EQ(a.instance.detectedBy, b.instance.detectedBy);
  EXPECT_EQ(a.hasLaunchers, b.hasLaunchers);
  EXPECT_EQ(a.installedLaunchers, b.installedLaunchers);
}

TEST(FindingRecord, DefaultIsEmpty) {
  const Finding f;
  for (const std::string* t : texts(f)) EXPECT_TRUE(t->empty());
  EXPECT_FALSE(f.evidence.present);
  EXPECT_EQ(f.evidence.sizeBytes, 0u);
  EXPECT_FALSE(f.instance.present);
  EXPECT_EQ(f.instance.pid, 0u);
  EXPECT_TRUE(f.instance.detectedBy.empty());
  EXPECT_FALSE(f.hasLaunchers);
  EXPECT_TRUE(f.installedLaunchers.empty());
}

TEST(FindingRecord, CopyIsDeepIncludingSectionsNotPresent) {
  const Finding original = filledFinding();
  Finding copy = original;
  expectSameContents(copy, original);

  // Each of these writes goes into the copy's own storage; the original keeps its values only if
  // none of it is shared.
  copy.evidence.path[0] = 'X';
  copy.instance.detectedBy.push_back("arguments");
  copy.installedLaunchers[0] = "changed";
  EXPECT_EQ(original.evidence.path, text("path"));
  EXPECT_EQ(original.instance.detectedBy.size(), 2u);
  EXPECT_EQ(original.installedLaunchers[0], "lunar");

  // Assigning into an existing default Finding uses copy assignment, not the copy constructor used
  // above.
  Finding assigned;
  assigned = original;
  expectSameContents(assigned, original);
}

TEST(FindingRecord, MoveEmptiesTextsAndListsButKeepsScalars) {
  // A separate fill is needed for comparison, because source is emptied by the move.
  const Finding reference = filledFinding();
  Finding source = filledFinding();
  Finding moved = std::move(source);
  expectSameContents(moved, reference);

  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the subject.
  for (const std::string* t : texts(source)) EXPECT_TRUE(t->empty());
  EXPECT_TRUE(source.instance.detectedBy.empty());
  EXPECT_TRUE(source.installedLaunchers.empty());
  EXPECT_FALSE(source.evidence.present);
  // Moving a bool or an integer just copies it, so the moved-from scalars still hold their old
  // values.
  EXPECT_EQ(source.evidence.sizeBytes, 0x123456789ull);
  EXPECT_TRUE(source.instance.present);
  EXPECT_EQ(source.instance.pid, 4242u);
  EXPECT_TRUE(source.hasLaunchers);
  // NOLINTEND(bugprone-use-after-move)
}

TEST(FindingRecord, AppendingMovesIntoTheList) {
  std::vector<Finding> findings;
  Finding f = filledFinding();
  findings.push_back(std::move(f));
  // Shows that push_back with std::move took over the texts rather than copying them.
  for (const std::string* t : texts(f)) EXPECT_TRUE(t->empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(f.hasLaunchers);

  // Appending one list to another copies; growing the list keeps contents.
  std::vector<Finding> second = findings;
  // Fifty appends make the vector reallocate several times, so its elements are carried into new
  // storage more than once.
  for (int i = 0; i < 50; ++i) second.push_back(filledFinding());
  expectSameContents(second[0], findings[0]);
  // second already held one element before the loop, so index 50 is the last one appended.
  expectSameContents(second[50], filledFinding());
}

}  // namespace
