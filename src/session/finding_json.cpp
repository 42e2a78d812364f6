/*
 * Turns a Finding into the JSON object the API receives, in two ways that must agree:
 * findingToJson builds a json::Value tree, and writeFinding appends the same members in the same
 * order straight to a string. Both write the fixed members first, then each optional string only
 * when it is not empty, then the evidence, instance and launchers objects when their flags are
 * set. A member added to one writer must be added to the other at the same position, or the two
 * outputs part. completeBody builds the scan's completion body from the rule set's version and the
 * phases left incomplete.
 */
#include "session/finding_json.h"

#include <cstddef>
#include <utility>

namespace net {
namespace {

// Every count and size reaches JSON as a double, so callers cast at each use.
json::Value numberValue(double n) {
  json::Value v;
  v.kind = json::Kind::Number;
  v.number = n;
  return v;
}

json::Value stringArray(const std::vector<std::string>& texts) {
  json::Value array;
  array.kind = json::Kind::Array;
  for (const std::string& text : texts) array.items.push_back(json::makeString(text));
  return array;
}

// The branch order picks one of three shapes: a non-empty source wins even when deletedAt is also
// set. A file entry carries sha256 or, when that is empty, skipped, so exactly one of the two is
// written.
json::Value evidenceToJson(const Evidence& e) {
  json::Value o = json::makeObject();
  o.add("path", json::makeString(e.path)).add("name", json::makeString(e.name));
  if (!e.source.empty()) {  // execution-history entry
    o.add("source", json::makeString(e.source));
    if (!e.lastRunAt.empty()) o.add("lastRunAt", json::makeString(e.lastRunAt));
  } else if (!e.deletedAt.empty()) {  // recycle-bin entry
    o.add("sizeBytes", numberValue(static_cast<double>(e.sizeBytes)));
    o.add("deletedAt", json::makeString(e.deletedAt));
  } else {  // file
    o.add("sizeBytes", numberValue(static_cast<double>(e.sizeBytes)));
    o.add("modifiedAt", json::makeString(e.modifiedAt));
    if (!e.createdAt.empty()) o.add("createdAt", json::makeString(e.createdAt));
    if (!e.sha256.empty()) {
      o.add("sha256", json::makeString(e.sha256));
    } else {
      o.add("skipped", json::makeString(e.skipped));
    }
  }
  return o;
}

// detectedBy is always written, as [] when empty, while startedAt appears only when set.
json::Value instanceToJson(const Instance& i) {
  json::Value o = json::makeObject();
  o.add("launcher", json::makeString(i.launcher));
  o.add("minecraftVersion", json::makeString(i.minecraftVersion));
  o.add("pid", numberValue(static_cast<double>(i.pid)));
  o.add("source", json::makeString(i.source));
  if (!i.startedAt.empty()) o.add("startedAt", json::makeString(i.startedAt));
  o.add("detectedBy", stringArray(i.detectedBy));
  return o;
}

}  // namespace

// The launchers member follows hasLaunchers, not the list: with the flag set and nothing installed
// it is still written, as {"count":0,"installed":[]}; two launchers give count 2.
json::Value findingToJson(const Finding& f) {
  json::Value o = json::makeObject();
  o.add("severity", json::makeString(f.severity));
  o.add("module", json::makeString(f.module));
  o.add("detail", json::makeString(f.detail));
  o.add("observedAt", json::makeString(f.observedAt));
  if (!f.ruleId.empty()) o.add("ruleId", json::makeString(f.ruleId));
  if (!f.title.empty()) o.add("title", json::makeString(f.title));
  if (!f.error.empty()) o.add("error", json::makeString(f.error));
  if (f.evidence.present) o.add("evidence", evidenceToJson(f.evidence));
  if (f.instance.present) o.add("instance", instanceToJson(f.instance));
  if (f.hasLaunchers) {
    json::Value launchers = json::makeObject();
    launchers.add("count", numberValue(static_cast<double>(f.installedLaunchers.size())));
    launchers.add("installed", stringArray(f.installedLaunchers));
    o.add("launchers", std::move(launchers));
  }
  return o;
}

namespace {

// Keys are literals with nothing to escape, written together with the brace
// or comma before them and the colon after them.
template <std::size_t N>
void key(std::string& out, const char (&literal)[N]) {
  // N counts the literal's terminating NUL, which is dropped: ",\"name\":" is 8 characters, N is
  // 9.
  out.append(literal, N - 1);
}

template <std::size_t N>
void stringMember(std::string& out, const char (&literal)[N], const std::string& text) {
  key(out, literal);
  json::writeString(out, text);
}

template <std::size_t N>
void numberMember(std::string& out, const char (&literal)[N], double n) {
  key(out, literal);
  json::writeNumber(out, n);
}

void writeStringArray(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::writeString(out, texts[i]);
  }
  out.push_back(']');
}

void writeEvidence(std::string& out, const Evidence& e) {
  // The object's opening brace rides in the first key literal, so every later key literal starts
  // with a comma; the order must match evidenceToJson.
  stringMember(out, "{\"path\":", e.path);
  stringMember(out, ",\"name\":", e.name);
  if (!e.source.empty()) {  // execution-history entry
    stringMember(out, ",\"source\":", e.source);
    if (!e.lastRunAt.empty()) stringMember(out, ",\"lastRunAt\":", e.lastRunAt);
  } else if (!e.deletedAt.empty()) {  // recycle-bin entry
    numberMember(out, ",\"sizeBytes\":", static_cast<double>(e.sizeBytes));
    stringMember(out, ",\"deletedAt\":", e.deletedAt);
  } else {  // file
    numberMember(out, ",\"sizeBytes\":", static_cast<double>(e.sizeBytes));
    stringMember(out, ",\"modifiedAt\":", e.modifiedAt);
    if (!e.createdAt.empty()) stringMember(out, ",\"createdAt\":", e.createdAt);
    if (!e.sha256.empty()) {
      stringMember(out, ",\"sha256\":", e.sha256);
    } else {
      stringMember(out, ",\"skipped\":", e.skipped);
    }
  }
  out.push_back('}');
}

void writeInstance(std::string& out, const Instance& i) {
  stringMember(out, "{\"launcher\":", i.launcher);
  stringMember(out, ",\"minecraftVersion\":", i.minecraftVersion);
  numberMember(out, ",\"pid\":", static_cast<double>(i.pid));
  stringMember(out, ",\"source\":", i.source);
  if (!i.startedAt.empty()) stringMember(out, ",\"startedAt\":", i.startedAt);
  // No member helper takes an array, so the key and writeStringArray are called apart.
  key(out, ",\"detectedBy\":");
  writeStringArray(out, i.detectedBy);
  out.push_back('}');
}

}  // namespace

void writeFinding(std::string& out, const Finding& f) {
  stringMember(out, "{\"severity\":", f.severity);
  stringMember(out, ",\"module\":", f.module);
  stringMember(out, ",\"detail\":", f.detail);
  stringMember(out, ",\"observedAt\":", f.observedAt);
  if (!f.ruleId.empty()) stringMember(out, ",\"ruleId\":", f.ruleId);
  if (!f.title.empty()) stringMember(out, ",\"title\":", f.title);
  if (!f.error.empty()) stringMember(out, ",\"error\":", f.error);
  if (f.evidence.present) {
    key(out, ",\"evidence\":");
    writeEvidence(out, f.evidence);
  }
  if (f.instance.present) {
    key(out, ",\"instance\":");
    writeInstance(out, f.instance);
  }
  if (f.hasLaunchers) {
    // The key literal also opens the launchers object and its first key; the closing brace after
    // the array ends it before the finding's own brace.
    numberMember(out, ",\"launchers\":{\"count\":", static_cast<double>(f.installedLaunchers.size()));
    key(out, ",\"installed\":");
    writeStringArray(out, f.installedLaunchers);
    out.push_back('}');
  }
  out.push_back('}');
}

// Built as a tree and dumped, unlike writeFinding, since it holds only two members.
std::string completeBody(const rules::RuleSet& ruleSet, const std::vector<std::string>& incompletePhases) {
  json::Value body = json::makeObject();
  body.add("rulesVersion", json::makeString(ruleSet.version));
  body.add("incompletePhases", stringArray(incompletePhases));
  return json::dump(body);
}

}  // namespace net
