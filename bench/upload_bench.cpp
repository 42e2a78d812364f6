// The upload bodies of a scan's findings against RapidJSON's Writer writing
// the same batches. RapidJSON is a baseline of this program only; the
// scanner never links it.
#include <string>
#include <vector>

#include "benches.h"
#include "side_by_side.h"
#include "foundation/json.h"
#include "session/finding_json.h"
#include "session/scan.h"

#if DRAVIK_BENCH_RAPIDJSON
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace bench {
namespace {

// Both runs build this many findings, so allocations per item and nanoseconds per finding compare
// across the two rows.
constexpr int findingCount = 50000;

// What a scan of a lived-in computer uploads: processes, files with their
// evidence, execution history, deleted items, Java instances, launchers.
// Valid UTF-8 with a few non-ASCII names and no control bytes, so that both
// writers must give the same bytes. One finding in `longEvery` carries a
// long command line, so that the 3 MiB limit ends batches.
std::vector<Finding> scanFindings(int count, int longEvery) {
  std::vector<Finding> findings;
  findings.reserve(static_cast<std::size_t>(count));
  // The command line is appended whole until it reaches 32,768 bytes, so the result is slightly
  // over 32 KiB and always ends in a space.
  std::string longLine;
  while (longLine.size() < 32768) {
    longLine += "\"C:\\Program Files\\Java\\jdk-17\\bin\\javaw.exe\" -Xmx4G -cp C:\\Users\\Player\\.lunarclient\\offline\\"
                "multiver\\lunar-prod-optifine.jar;C:\\Users\\Player\\.lunarclient\\offline\\multiver\\common-0.1.0.jar ";
  }
  for (int i = 0; i < count; ++i) {
    Finding f;
    const std::string n = std::to_string(i);
    // Every finding gets the same timestamp, so only the varying fields change the body sizes
    // between findings.
    f.observedAt = "2026-01-02T03:04:05.678Z";
    // `i % 6` picks the kind. Cases 1 and 2 share one body, so a third of the findings are files
    // with evidence and a sixth are each of the other kinds.
    switch (i % 6) {
      case 0:
        f.severity = "clean";
        f.module = "processes";
        f.detail = "svchost.exe pid " + n + " C:\\Windows\\System32\\svchost.exe -k netsvcs -p -s Schedule";
        break;
      case 1:
      case 2: {
        // Among file findings, `i % 12` is 1, 2, 7 or 8. Only the value 1 (i = 1, 13, 25, ...) is
        // suspicious and carries a rule id and title, which is one file finding in four.
        f.severity = i % 12 == 1 ? "suspicious" : "review";
        f.module = "system_files";
        f.ruleId = i % 12 == 1 ? "filename-autoclicker" : "";
        f.title = i % 12 == 1 ? "Known auto-clicker" : "";
        // When `i` is also a multiple of five (for example i = 20, where 20 % 6 = 2), the name
        // starts with a two-byte UTF-8 character. This checks that both writers pass multi-byte
        // text through unchanged.
        const std::string name = i % 5 == 0 ? "r\xC3\xA9glage-" + n + ".exe" : "autoclick-" + n + ".exe";
        f.detail = "C:\\Users\\Player\\Downloads\\" + name + " 183296 bytes modified 2025-11-03T10:11:12.000Z";
        Evidence& e = f.evidence;
        e.present = true;
        e.path = "C:\\Users\\Player\\Downloads\\" + name;
        e.name = name;
        e.sizeBytes = 183296 + static_cast<std::uint64_t>(i);
        e.modifiedAt = "2025-11-03T10:11:12.000Z";
        e.createdAt = "2025-11-01T09:00:00.000Z";
        // For the same four residues, `i % 4` is 1, 2, 3 and 0. So only the suspicious findings
        // carry a hash, and the rest go down the `skipped` branch of the evidence writer.
        if (i % 4 == 1) {
          e.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
        } else {
          e.skipped = "too_large";
        }
        break;
      }
      case 3:
        f.severity = "review";
        f.module = "execution_history";
        f.detail = "bam \\Device\\HarddiskVolume3\\Users\\Player\\AppData\\Local\\Temp\\inject-" + n + ".exe";
        f.evidence.present = true;
        f.evidence.path = "C:\\Users\\Player\\AppData\\Local\\Temp\\inject-" + n + ".exe";
        f.evidence.name = "inject-" + n + ".exe";
        f.evidence.source = "bam";
        f.evidence.lastRunAt = "2026-01-01T22:00:00.000Z";
        break;
      case 4:
        f.severity = "review";
        f.module = "recycle_bin";
        f.detail = "deleted C:\\Users\\Player\\Desktop\\vape-" + n + ".jar";
        f.evidence.present = true;
        f.evidence.path = "C:\\Users\\Player\\Desktop\\vape-" + n + ".jar";
        f.evidence.name = "vape-" + n + ".jar";
        f.evidence.sizeBytes = 5242880;
        f.evidence.deletedAt = "2026-01-02T01:00:00.000Z";
        break;
      default:
        f.severity = "clean";
        f.module = "java_processes";
        f.detail = "javaw.exe pid " + n + " lunar 1.8.9 \"C:\\Users\\Player\\.lunarclient\\jre\\bin\\javaw.exe\" "
                   "--username *** --accessToken *** --gameDir C:\\Users\\Player\\.lunarclient\\offline\\1.8";
        f.instance.present = true;
        f.instance.launcher = "lunar";
        f.instance.minecraftVersion = "1.8.9";
        f.instance.pid = 4000u + static_cast<std::uint32_t>(i);
        f.instance.source = "exe_path";
        f.instance.startedAt = "2026-01-02T02:00:00.000Z";
        f.instance.detectedBy = {"java_process", "window_title"};
        // Java findings have `i % 6 == 5`, so `i % 60 == 5` picks one in ten of them (i = 5, 65,
        // 125, ...) to carry the launchers object.
        if (i % 60 == 5) {
          f.hasLaunchers = true;
          f.installedLaunchers = {"lunar", "official", "sklauncher"};
        }
    }
    // A `longEvery` of 0 turns the long line off and avoids a modulo by zero. With 6, only indices
    // 0, 6, 12, ... get it. Those are all process findings, which gives 8,334 long findings out of
    // 50,000.
    if (longEvery > 0 && i % longEvery == 0) f.detail += " " + longLine;
    findings.push_back(std::move(f));
  }
  return findings;
}

// The upload's batches, built as the upload builds them.
std::uint64_t projectBatches(const std::vector<Finding>& findings, std::vector<std::size_t>* counts) {
  // Each batch starts at `first` and takes `batch.count` findings. Every batch must take at least
  // one, or the loop never advances.
  const net::FindingOrder order = net::orderOf(findings);
  net::BatchWriter writer;
  std::uint64_t bytes = 0;
  for (std::size_t first = 0; first < findings.size();) {
    const net::FindingsBatch& batch = net::batchAt(writer, order, first);
    bytes += batch.body.size();
    // The counts are recorded so that `rapidBatches` splits the findings at exactly the same
    // places and skips its own size test.
    if (counts != nullptr) counts->push_back(batch.count);
    first += batch.count;
  }
  return bytes;
}

// The batches as they were built before: each object dumped from its tree,
// the one that did not fit dumped again for the next batch.
std::uint64_t treeBatches(const std::vector<Finding>& findings) {
  std::uint64_t bytes = 0;
  for (std::size_t first = 0; first < findings.size();) {
    std::string body = "{\"findings\":[";
    std::size_t count = 0;
    // The first object of a batch is always taken, even if it alone exceeds the byte limit. This
    // keeps the loop advancing.
    for (std::size_t i = first; i < findings.size() && count < net::maxBatchFindings; ++i) {
      const std::string object = json::dump(net::findingToJson(findings[i]));
      // The +3 reserves one byte for the comma and two for the closing "]}". A body that would
      // pass `maxBatchBytes` ends before this object.
      if (count > 0 && body.size() + object.size() + 3 > net::maxBatchBytes) break;
      if (count > 0) body.push_back(',');
      body += object;
      ++count;
    }
    body += "]}";
    bytes += body.size();
    first += count;
  }
  return bytes;
}

#if DRAVIK_BENCH_RAPIDJSON
using RapidWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The string is written with its explicit length, so RapidJSON does not look for a terminating
// zero.
void rapidString(RapidWriter& w, const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

void rapidMember(RapidWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  rapidString(w, value);
}

// Members are written in a fixed order, and optional ones are left out when empty. Both must match
// the upload's writer, or the byte comparison in `uploadRows` counts every such batch as
// differing.
void rapidFinding(RapidWriter& w, const Finding& f) {
  w.StartObject();
  rapidMember(w, "severity", f.severity);
  rapidMember(w, "module", f.module);
  rapidMember(w, "detail", f.detail);
  rapidMember(w, "observedAt", f.observedAt);
  if (!f.ruleId.empty()) rapidMember(w, "ruleId", f.ruleId);
  if (!f.title.empty()) rapidMember(w, "title", f.title);
  if (!f.error.empty()) rapidMember(w, "error", f.error);
  if (f.evidence.present) {
    const Evidence& e = f.evidence;
    w.Key("evidence");
    w.StartObject();
    rapidMember(w, "path", e.path);
    rapidMember(w, "name", e.name);
    // The three evidence shapes are chosen in order: a `source` means an execution-history entry,
    // a `deletedAt` means a deleted item, and anything else is a file with size, times and either
    // a hash or a skip reason.
    if (!e.source.empty()) {
      rapidMember(w, "source", e.source);
      if (!e.lastRunAt.empty()) rapidMember(w, "lastRunAt", e.lastRunAt);
    } else if (!e.deletedAt.empty()) {
      w.Key("sizeBytes");
      w.Uint64(e.sizeBytes);
      rapidMember(w, "deletedAt", e.deletedAt);
    } else {
      w.Key("sizeBytes");
      w.Uint64(e.sizeBytes);
      rapidMember(w, "modifiedAt", e.modifiedAt);
      if (!e.createdAt.empty()) rapidMember(w, "createdAt", e.createdAt);
      if (!e.sha256.empty()) {
        rapidMember(w, "sha256", e.sha256);
      } else {
        rapidMember(w, "skipped", e.skipped);
      }
    }
    w.EndObject();
  }
  if (f.instance.present) {
    const Instance& in = f.instance;
    w.Key("instance");
    w.StartObject();
    rapidMember(w, "launcher", in.launcher);
    rapidMember(w, "minecraftVersion", in.minecraftVersion);
    w.Key("pid");
    w.Uint(in.pid);
    rapidMember(w, "source", in.source);
    if (!in.startedAt.empty()) rapidMember(w, "startedAt", in.startedAt);
    w.Key("detectedBy");
    w.StartArray();
    for (const std::string& s : in.detectedBy) rapidString(w, s);
    w.EndArray();
    w.EndObject();
  }
  if (f.hasLaunchers) {
    w.Key("launchers");
    w.StartObject();
    w.Key("count");
    // The count is written as its own member, before the names it counts.
    w.Uint64(f.installedLaunchers.size());
    w.Key("installed");
    w.StartArray();
    for (const std::string& s : f.installedLaunchers) rapidString(w, s);
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
}

// RapidJSON writes the same batches (given their sizes, so it is spared the
// 3 MiB test) into one reused buffer. `check`, when given, receives each.
template <class Check>
std::uint64_t rapidBatches(const std::vector<Finding>& findings, const std::vector<std::size_t>& counts,
                           Check&& check) {
  // One buffer is cleared and reused, so its memory grows to the largest batch and is not
  // allocated again. A new Writer for each batch starts a fresh root object.
  rapidjson::StringBuffer buffer;
  std::uint64_t bytes = 0;
  std::size_t first = 0;
  for (std::size_t count : counts) {
    buffer.Clear();
    RapidWriter w(buffer);
    w.StartObject();
    w.Key("findings");
    w.StartArray();
    for (std::size_t i = first; i < first + count; ++i) rapidFinding(w, findings[i]);
    w.EndArray();
    w.EndObject();
    bytes += buffer.GetSize();
    // `check` gets the batch's first index, so the caller can rebuild the upload's batch at the
    // same place and compare.
    check(first, buffer);
    first += count;
  }
  return bytes;
}
#endif

void uploadRows(std::vector<Row>& rows, const char* label, const std::vector<Finding>& findings) {
  std::vector<std::size_t> counts;
  // This untimed run fixes the batch split and supplies the sizes for the note.
  const std::uint64_t bytes = projectBatches(findings, &counts);
  const double items = static_cast<double>(findings.size());
  const auto project = [&] { keep(projectBatches(findings, nullptr)); };
  const auto tree = [&] { keep(treeBatches(findings)); };
  const std::string shape = std::to_string(findings.size()) + " findings, " + std::to_string(counts.size()) +
                            " batches, " + std::to_string(bytes) + " bytes";

  Row row;
  row.name = std::string("upload bodies: ") + label;
  row.allocationsPerItem = allocationsPer(items, project);
  Row before;
  before.name = "  before: a tree per finding";
  before.allocationsPerItem = allocationsPer(items, tree);
#if DRAVIK_BENCH_RAPIDJSON
  // Same bytes first: the comparison is only fair if both write the same.
  std::size_t differing = 0;
  // A separate writer and order rebuild each batch from its first index, so the comparison never
  // touches the timed runs.
  const net::FindingOrder order = net::orderOf(findings);
  net::BatchWriter writer;
  rapidBatches(findings, counts, [&](std::size_t first, const rapidjson::StringBuffer& buffer) {
    const net::FindingsBatch& batch = net::batchAt(writer, order, first);
    if (batch.body != std::string(buffer.GetString(), buffer.GetSize())) ++differing;
  });
  const auto rapid = [&] { keep(rapidBatches(findings, counts, [](std::size_t, const auto&) {})); };
  // Each writer is timed in turns with RapidJSON, so both ratios come from runs under the same
  // load. The slower tree writer gets 3 repeats against 7.
  const auto projectTimes = bestSecondsInTurns(7, project, rapid);
  const auto treeTimes = bestSecondsInTurns(3, tree, rapid);
  row.projectSeconds = projectTimes.first;
  row.baselineSeconds = projectTimes.second;
  before.projectSeconds = treeTimes.first;
  before.baselineSeconds = treeTimes.second;
  row.baselineName = before.baselineName = "RapidJSON Writer, same batches";
  row.note = shape + (differing == 0 ? ", bytes identical to RapidJSON's"
                                     : ", " + std::to_string(differing) + " batches DIFFER from RapidJSON's");
#else
  // Without RapidJSON only the best times are set, and the rows keep no baseline name or time.
  row.projectSeconds = bestSeconds(7, project);
  before.projectSeconds = bestSeconds(3, tree);
  row.note = shape + "; RapidJSON not found at configure time, no baseline";
#endif
  rows.push_back(row);
  rows.push_back(before);
}

}  // namespace

// The first set has no long lines and is ended by the batch count limit. The second makes the byte
// limit end the batches.
void uploadBench(std::vector<Row>& rows) {
  uploadRows(rows, "50k findings", scanFindings(findingCount, 0));
  uploadRows(rows, "50k, 1 in 6 with 32 KiB", scanFindings(findingCount, 6));
}

}  // namespace bench
