#include "session/finding_json.h"

#include <utility>

namespace net {
namespace {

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

std::string completeBody(const rules::RuleSet& ruleSet, const std::vector<std::string>& incompletePhases) {
  json::Value body = json::makeObject();
  body.add("rulesVersion", json::makeString(ruleSet.version));
  body.add("incompletePhases", stringArray(incompletePhases));
  return json::dump(body);
}

}  // namespace net
