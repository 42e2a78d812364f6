#include "collectors/folder_walk.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "collectors/finding_builders.h"
#include "collectors/folder_listing.h"
#include "collectors/system_files.h"
#include "foundation/file_paths.h"
#include "foundation/memory_budget.h"
#include "foundation/text_utils.h"

WalkEntry walkEntryOf(std::uint32_t attributes, std::uint32_t reparseTag) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A name surrogate (junction, symbolic link, mount point) names another
    // place, maybe one above: following it can loop or leave the tree. Tag 0
    // is no tag Windows gives, so such a point is not known to be safe.
    // Other points (cloud files, deduplicated files, app aliases) are the
    // entry itself and are taken as it is.
    if (reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag)) return WalkEntry::skip;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return WalkEntry::file;
  // Opening such a folder would fetch its listing from the network.
  if (attributes & fileAttributeRecallOnOpen) return WalkEntry::skip;
  return WalkEntry::enterFolder;
}

namespace {

bool isDotName(const std::wstring& name) {
  return !name.empty() && name[0] == L'.' && (name.size() == 1 || (name.size() == 2 && name[1] == L'.'));
}

// One folder of the chain from the root to the folder being listed: its
// open handle, where its path ends, and how far its current batch is read.
struct OpenFolder {
  OwnedHandle handle;
  std::size_t pathEnd = 0;   // its path, ending in '\', is the walk's path up to here
  std::size_t next = 0;      // offset of the next record in its batch
  bool batchLeft = false;    // its batch holds records not yet taken
};

// The next entry of `folder`'s listing, reading a new batch into `batch`
// when the last one is used up. False at the listing's end.
bool nextEntry(OpenFolder& folder, unsigned char* batch, ListedEntry& entry) {
  for (bool fresh = false;; fresh = true) {
    if (folder.batchLeft) {
      std::size_t next = 0;
      if (readListedEntry(batch, listingBatchBytes, folder.next, entry, next)) {
        folder.batchLeft = next != 0;
        folder.next = next;
        return true;
      }
      folder.batchLeft = false;
      // A batch just read without one whole record would be read for ever.
      if (fresh) return false;
    }
    if (!readListingBatch(folder.handle.get(), batch)) return false;
    folder.batchLeft = true;
    folder.next = 0;
  }
}

// What a walk holds at its deepest: a listing batch and an open folder for
// each level, and its path.
static_assert((walkDepthLimit + 1) * (listingBatchBytes + 16 + sizeof(OpenFolder)) +
                      (walkPathLimit + 1) * sizeof(wchar_t) <=
                  budget::walkBytes,
              "a folder walk is in the memory budget");

}  // namespace

bool walkDirectory(const std::wstring& root, rules::NameMatcher& matcher, std::vector<Finding>& findings,
                   std::uint64_t& fileCount, const StopPredicate& stop, const std::string& module,
                   std::size_t depthLimit) {
  if (stop()) return false;
  // The path of the folder being listed; each open folder knows where its
  // own part of it ends.
  std::wstring path = root;
  if (path.empty() || path.back() != L'\\') path += L'\\';
  std::vector<OpenFolder> chain;
  {
    OwnedHandle rootFolder = openFolder(root);
    if (!rootFolder) return true;  // a folder that cannot be listed is passed over
    chain.push_back(OpenFolder{std::move(rootFolder), path.size()});
  }
  // One batch for each depth, kept for the next folder at that depth.
  std::vector<std::unique_ptr<std::uint64_t[]>> batches;
  bool leftOut = false;
  ListedEntry entry;
  std::vector<rules::RuleHit> hits;
  std::string nameUtf8;
  while (!chain.empty()) {
    const std::size_t depth = chain.size() - 1;
    if (batches.size() <= depth) batches.emplace_back(new std::uint64_t[listingBatchBytes / 8]);
    if (!nextEntry(chain.back(), reinterpret_cast<unsigned char*>(batches[depth].get()), entry)) {
      chain.pop_back();
      if (!chain.empty()) path.resize(chain.back().pathEnd);
      continue;
    }
    // A folder of millions of the player's entries must not outlast the
    // deadline, however little each entry costs.
    if (stop()) return false;
    if (isDotName(entry.name)) continue;
    const WalkEntry kind = walkEntryOf(entry.attributes, entry.reparseTag);
    if (kind == WalkEntry::skip) continue;
    if (kind == WalkEntry::enterFolder) {
      if (depth + 1 > depthLimit || path.size() + entry.name.size() + 1 > walkPathLimit) {
        leftOut = true;
        continue;
      }
      if (stop()) return false;
      OwnedHandle child = openChildFolder(chain.back().handle.get(), entry.name.data(), entry.name.size());
      if (!child) continue;
      path += entry.name;
      path += L'\\';
      chain.push_back(OpenFolder{std::move(child), path.size()});
      continue;
    }

    ++fileCount;
    nameToUtf8(entry.name.data(), entry.name.size(), nameUtf8);
    hits.clear();
    matcher.match(nameUtf8, hits);
    if (hits.empty()) continue;

    // The matches go into the list before anything else is done for them,
    // so that nothing that fails later (a stop, a hash, memory) loses them.
    const std::wstring fullPath = path + entry.name;
    const std::string detail =
        matchedFileDetail(toUtf8(fullPath), std::to_string(entry.size), fileTimeIso(&entry.lastWrite));
    const std::size_t first = findings.size();
    for (const rules::RuleHit& hit : hits) {
      findings.push_back(makeSystemFileFinding(detail, hit));
      findings.back().module = module;
    }
    // The file is opened once, for all its hits, and not at all once the
    // time is up: its hits then keep what the listing said.
    if (stop()) return false;
    Evidence evidence;
    fillMatchedFileRecord(evidence, fullPath, entry.name, entry.size, entry.lastWrite, entry.creation,
                          entry.attributes);
    for (std::size_t i = first; i < findings.size(); ++i) findings[i].evidence = evidence;
  }
  return !leftOut;
}
