#include "collectors/folder_walk.h"

#include <windows.h>

#include <memory>
#include <optional>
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
// open handle (shared with an open of a folder in it that may outlive the
// walk, see openChildFolderWithin), where its path ends, and how far its
// listing is read.
struct OpenFolder {
  std::shared_ptr<const OwnedHandle> handle;
  ListingCursor cursor;
  std::size_t pathEnd = 0;  // its path, ending in '\', is the walk's path up to here
};

OpenFolder openedAt(OwnedHandle handle, std::size_t pathEnd) {
  OpenFolder folder;
  folder.handle = std::make_shared<const OwnedHandle>(std::move(handle));
  folder.cursor.folder = folder.handle->get();
  folder.pathEnd = pathEnd;
  return folder;
}

// What a walk holds at its deepest: for each level a listing batch, an open
// folder and the shared block of its handle (64 bytes with its heap header),
// and its path.
static_assert((walkDepthLimit + 1) * (listingBatchBytes + 16 + sizeof(OpenFolder) + 64) +
                      (walkPathLimit + 1) * sizeof(wchar_t) <=
                  budget::walkBytes,
              "a folder walk is in the memory budget");

bool walkBelow(OwnedHandle rootFolder, const std::wstring& root, rules::NameMatcher& matcher,
               std::vector<Finding>& findings, std::uint64_t& fileCount, const StopPredicate& stop,
               const std::string& module, std::size_t depthLimit) {
  // The path of the folder being listed; each open folder knows where its
  // own part of it ends.
  std::wstring path = root;
  if (path.empty() || path.back() != L'\\') path += L'\\';
  std::vector<OpenFolder> chain;
  chain.push_back(openedAt(std::move(rootFolder), path.size()));
  // One batch for each depth, kept for the next folder at that depth.
  std::vector<std::unique_ptr<std::uint64_t[]>> batches;
  bool leftOut = false;
  ListedEntry entry;
  std::vector<rules::RuleHit> hits;
  std::string nameUtf8;
  while (!chain.empty()) {
    const std::size_t depth = chain.size() - 1;
    if (batches.size() <= depth) batches.emplace_back(new std::uint64_t[listingBatchBytes / 8]);
    if (!nextListedEntry(chain.back().cursor, reinterpret_cast<unsigned char*>(batches[depth].get()), entry)) {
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
      std::optional<OwnedHandle> child = openChildFolderWithin(chain.back().handle, entry.name, stop);
      if (!child) {
        // Held up (or never made, with too many opens held): the folder is
        // left out, the walk goes on and says it was cut short.
        leftOut = true;
        continue;
      }
      if (!*child) continue;
      path += entry.name;
      path += L'\\';
      chain.push_back(openedAt(std::move(*child), path.size()));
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
                          entry.attributes, stop);
    for (std::size_t i = first; i < findings.size(); ++i) findings[i].evidence = evidence;
  }
  return !leftOut;
}

}  // namespace

bool walkDirectory(const std::wstring& root, rules::NameMatcher& matcher, std::vector<Finding>& findings,
                   std::uint64_t& fileCount, const StopPredicate& stop, const std::string& module,
                   std::size_t depthLimit) {
  if (stop()) return false;
  OpenedFolder opened = openFolderWithin(root, stop);
  if (opened.end == FolderOpenEnd::notInTime) return false;
  // A folder that cannot be listed, or that is not on a local disk, is
  // passed over.
  if (opened.end != FolderOpenEnd::opened) return true;
  return walkBelow(std::move(opened.handle), root, matcher, findings, fileCount, stop, module, depthLimit);
}

bool walkOpenedDirectory(OwnedHandle rootFolder, const std::wstring& root, rules::NameMatcher& matcher,
                         std::vector<Finding>& findings, std::uint64_t& fileCount, const StopPredicate& stop,
                         const std::string& module, std::size_t depthLimit) {
  if (stop()) return false;
  return walkBelow(std::move(rootFolder), root, matcher, findings, fileCount, stop, module, depthLimit);
}

