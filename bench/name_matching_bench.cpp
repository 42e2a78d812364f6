// Name matching: a million file names as a Windows system drive holds them,
// against a hundred rules of the kinds the server sends, through the
// project's matchers and through a copy of the matcher as it was before the
// patterns were prepared once (the baseline), in the same run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "benches.h"
#include "side_by_side.h"
#include "rules/name_matching.h"

namespace {

// ---- The baseline: the matcher as it was, byte for byte in its logic. ----

inline unsigned char baselineFold(char c) {
  // Only ASCII A to Z are folded. Bytes of 0x80 and above, such as UTF-8 sequences, compare
  // unchanged, so accented letters match only in the same case.
  const unsigned char b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// This is a greedy glob where '*' matches any run and '?' matches any one byte, and only the
// latest star is remembered for backtracking. Trace "a*c" against "abc": 'a' matches, the star
// records star=1 and mark=1, 'c' fails on 'b', backtracking sets n=2 and p=2, 'c' matches, and p
// ends at 3, the pattern's size.
bool baselineGlob(const std::string& pattern, const std::string& name) {
  const std::size_t patternSize = pattern.size();
  const std::size_t nameSize = name.size();
  std::size_t p = 0;
  std::size_t n = 0;
  bool starSeen = false;
  std::size_t star = 0;
  std::size_t mark = 0;
  while (n < nameSize) {
    if (p < patternSize && pattern[p] == '*') {
      starSeen = true;
      star = p++;
      mark = n;
    } else if (p < patternSize && (pattern[p] == '?' || baselineFold(pattern[p]) == baselineFold(name[n]))) {
      ++p;
      ++n;
    } else if (!starSeen) {
      return false;
    } else {
      // Let the last star swallow one more name byte, then retry the pattern just after that star.
      // An earlier star is never re-expanded.
      n = ++mark;
      p = star + 1;
    }
  }
  while (p < patternSize && pattern[p] == '*') ++p;
  // Trailing stars were skipped above, so "abc*" still matches "abc", while any pattern bytes left
  // over mean no match.
  return p == patternSize;
}

// This is a plain scan that tries every start position and compares bytes folded. Its cost is up
// to haystack length times needle length, for example "xxvape" against "vape" tries starts 0, 1
// and 2. An empty needle matches anything.
bool baselineContains(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t start = 0; start <= last; ++start) {
    std::size_t i = 0;
    while (i < needle.size() && baselineFold(haystack[start + i]) == baselineFold(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

// Each entry is re-scanned raw on every name, with nothing prepared ahead, and the fields mirror
// the project matcher's constructor and match signature so that matchAll can take either type.
struct BaselineMatcher {
  std::vector<rules::NameMatcher::Entry> entries;
  std::uint64_t cap = 0;
  rules::MatchMode mode = rules::MatchMode::glob;
  bool capped = false;

  // Only rules whose type equals the given one become entries, in rule order, and each starts with
  // zero hits.
  BaselineMatcher(const rules::RuleSet& ruleSet, const std::string& type, std::uint64_t cap, rules::MatchMode mode)
      : cap(cap), mode(mode) {
    for (const rules::Rule& rule : ruleSet.rules) {
      if (rule.type == type) entries.push_back({rule.pattern, rule.id, rule.title, rule.severity, 0});
    }
  }

  // The mode picks the test for every entry: substring mode looks for the pattern inside the name,
  // and glob mode matches the whole name.
  void match(const std::string& name, std::vector<rules::RuleHit>& hits) {
    const bool substring = mode == rules::MatchMode::substring;
    for (auto& entry : entries) {
      const bool matched = substring ? baselineContains(name, entry.pattern) : baselineGlob(entry.pattern, name);
      if (!matched) continue;
      // The cap counts per entry across all names. Past it, hits are dropped and only the capped
      // flag records that this happened.
      if (entry.hits < cap) {
        hits.push_back(rules::RuleHit{entry.ruleId, entry.title, entry.severity});
        ++entry.hits;
      } else {
        capped = true;
      }
    }
  }
};

// ---- Inputs ----

using bench::Random;

// These stems are mixed with extensions, and some are reused for inner-class names, below.
const char* const systemStems[] = {
    "ntdll", "kernel32", "KernelBase", "user32", "gdi32", "advapi32", "combase", "ole32", "oleaut32", "shell32",
    "WindowsCodecs", "d3d11", "dxgi", "msvcp140", "vcruntime140", "ucrtbase", "api-ms-win-core-synch-l1-2-0",
    "Microsoft.Windows.Common-Controls", "wuaueng", "svchost", "explorer", "RuntimeBroker", "SearchIndexer",
    "msedge", "chrome_elf", "nvwgf2umx", "igdumdim64", "amdxc64", "setupapi", "ntoskrnl", "tcpip", "ndis",
    "netio", "Wdf01000", "storport", "dxgkrnl", "audiodg", "conhost", "dllhost", "taskhostw", "sihost",
    "OneDrive", "FileSyncShell64", "Teams", "Discord", "Spotify", "steam", "steamclient64", "javaw", "java",
    "jvm", "lwjgl", "lwjgl_opengl", "OpenAL64", "glfw", "minecraft", "forge", "optifine", "sodium", "iris",
    "fabric-loader", "jei", "journeymap", "replaymod", "essential", "badlion", "lunar", "feather", "tlauncher",
    "readme", "license", "changelog", "config", "settings", "options", "servers", "usercache", "launcher_profiles",
    "thumbcache_256", "iconcache_idx", "WebCache", "History", "Cookies", "Favicons", "Login Data", "Preferences",
    "IMG", "DSC", "Screenshot", "VID", "photo", "wallpaper", "background", "icon", "logo", "avatar",
    "ItemStack", "EntityPlayer", "Minecraft", "RenderGlobal", "NetHandlerPlayClient", "GuiScreen", "BlockPos",
    "WorldClient", "TileEntity", "ChunkProviderClient", "PacketBuffer", "NBTTagCompound", "ResourceLocation",
};
// Repeated entries weight the pick, so ".dll" comes up 4 times in 35 and ".class" 3 times in 35.
const char* const systemExtensions[] = {
    ".dll", ".dll", ".dll", ".dll", ".exe", ".exe", ".sys", ".mui", ".jpg", ".png", ".json", ".json",
    ".class", ".class", ".class", ".xml", ".txt", ".dat", ".ini", ".lnk", ".cat", ".manifest", ".pf",
    ".tmp", ".log", ".etl", ".cab", ".jar", ".zip", ".ico", ".ttf", ".nls", ".db", ".mum", ".cdf-ms",
};
const char* const utf8Names[] = {
    "r\xC3\xA9sum\xC3\xA9", "Fotos de f\xC3\xA9rias", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
    "\xE5\x86\x99\xE7\x9C\x9F_", "Fotogra\xC4\x9F", "\xC3\x9C" "bersicht", "\xE3\x83\x87\xE3\x82\xB9\xE3\x82\xAF",
    "caf\xC3\xA9 menu", "na\xC3\xAFve", "\xC5\xBC\xC3\xB3\xC5\x82w",
};
const char* const suspicious[] = {
    "vape.exe", "Vape V4.exe", "autoclicker.exe", "AutoClicker_v2.exe", "injector.exe", "Extreme Injector v3.exe",
    "wurst-7.35.jar", "meteor-client-0.5.4.jar", "LiquidBounce-b73.jar", "killaura_module.class",
    "dope-client.jar", "raven b+.jar", "GhostClient.dll", "reach_hack.dll", "cheatengine-x86_64.exe",
};

// Draws one random lowercase hex digit per character.
std::string hexText(Random& random, std::size_t digits) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < digits; ++i) text += hex[random.below(16)];
  return text;
}

// The braced 8-4-4-4-12 shape is followed by a coin flip per letter for upper case, so folding is
// exercised.
std::string guidName(Random& random) {
  std::string name = "{" + hexText(random, 8) + "-" + hexText(random, 4) + "-" + hexText(random, 4) + "-" +
                     hexText(random, 4) + "-" + hexText(random, 12) + "}";
  for (char& c : name) {
    if (c >= 'a' && c <= 'f' && random.below(2) == 0) c = static_cast<char>(c - 'a' + 'A');
  }
  return name + random.pick(systemExtensions);
}

// The shares follow from one draw below 100. System names take 45%, logs 13%, braced names 14%,
// inner classes 14%, hashed names 6%, UTF-8 names 5%, suspicious names 1% and photos 2%.
std::string realisticName(Random& random) {
  const std::size_t kind = random.below(100);
  if (kind < 45) {  // a library, driver or program, sometimes in upper case
    std::string name = std::string(random.pick(systemStems)) + random.pick(systemExtensions);
    if (random.below(10) == 0) {
      for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return name;
  }
  if (kind < 58) {  // numbered logs and caches
    static const char* const logs[] = {"setupact_", "CBS_", "WindowsUpdate.", "dd_vcredist_amd64_", "latest-",
                                       "debug-", "crash-", "MpCmdRun-", "ntuser.dat.LOG"};
    return std::string(random.pick(logs)) + std::to_string(20200101 + random.below(40000)) + "_" +
           std::to_string(random.below(1000000)) + (random.below(2) ? ".log" : ".etl");
  }
  if (kind < 72) return guidName(random);
  if (kind < 86) {  // inner classes and resources of unpacked game jars
    return std::string(random.pick(systemStems)) + "$" + std::to_string(random.below(40)) +
           (random.below(3) ? ".class" : ".json");
  }
  if (kind < 92) {  // hashed store names
    return hexText(random, 40) + (random.below(2) ? "" : ".bin");
  }
  if (kind < 97) {
    return std::string(random.pick(utf8Names)) + " " + std::to_string(random.below(500)) + random.pick(systemExtensions);
  }
  if (kind < 98) return random.pick(suspicious);
  return "IMG_" + std::to_string(random.below(100000)) + ".jpg";
}

// Every third index is critical. The id "rule-N" is what Outcome hashes, so it must stay unique
// per rule.
rules::Rule ruleOf(int index, const char* type, const char* pattern) {
  const std::string id = "rule-" + std::to_string(index);
  return rules::Rule{id, type, index % 3 == 0 ? "critical" : "warning", "Known cheat tool: " + std::string(pattern),
                     pattern};
}

// 85 file name rules of every shape and 15 "contains" terms: 100 rules.
rules::RuleSet realisticRules() {
  // There are 24 exact names, 17 prefixes, 12 suffixes, 12 mixed wildcards and 20 star-wrapped
  // terms, which makes 85.
  static const char* const globs[] = {
      // exact names
      "vape.exe", "vape lite.exe", "autoclicker.exe", "injector.exe", "extreme injector.exe", "wurst.jar",
      "impact.jar", "aristois.jar", "liquidbounce.jar", "sigma.jar", "rise.jar", "drip.exe", "entropy.exe",
      "whiteout.exe", "koid.exe", "slinky.exe", "novoline.jar", "astolfo.jar", "flux.jar", "zeroday.jar",
      "dope-client.jar", "cheatengine.exe", "processhacker.exe", "xenos64.exe",
      // prefixes
      "vape*", "autoclick*", "injector*", "cheatengine-*", "processhacker*", "xenos*", "extreme injector*",
      "clicker*", "wurst-*", "liquidbounce-*", "meteor-client-*", "aristois-*", "impact-*", "inertia-*",
      "raven b*", "sigma5*", "ghost*",
      // suffixes
      "*-injector.exe", "*clicker.exe", "*_inject.dll", "*.vape", "*hack.jar", "*cheat.exe", "*ghostclient.jar",
      "*.cheat", "*killaura.class", "*aimassist.class", "*autoclicker.dll", "*selfdestruct.exe",
      // wildcards
      "vape v?.exe", "raven b?.jar", "sigma?.jar", "client-1.?.jar", "drip-?.?.exe", "lite???.jar",
      "*vape*v?*.exe", "meteor*?.jar", "ghost*.dll", "*inject*.dll", "auto*click*.exe", "*clicker*.jar",
      // contains terms as globs
      "*inject*", "*autoclick*", "*killaura*", "*aimassist*", "*reach*", "*cheat*", "*hack*", "*xray*",
      "*wallhack*", "*bhop*", "*triggerbot*", "*aimbot*", "*velocity*", "*scaffold*", "*selfdestruct*",
      "*destruct*", "*hwid*", "*spoofer*", "*nofall*", "*antiknockback*",
  };
  // These 15 are matched as substrings, because their rule type maps to the substring mode in
  // matchAll.
  static const char* const terms[] = {
      "killaura", "autoclicker", "injector", "vape", "ghostclient", "clicker", "selfdestruct", "reach",
      "velocity", "aimbot", "xray", "hwid", "spoof", "cheat", "bypass",
  };
  rules::RuleSet set;
  int index = 0;
  // The globs take rule-0 to rule-84 and the terms rule-85 to rule-99.
  for (const char* pattern : globs) set.rules.push_back(ruleOf(index++, "filename_term", pattern));
  for (const char* term : terms) set.rules.push_back(ruleOf(index++, "path_pattern", term));
  return set;
}

// The hits of a whole run, as one number: which rule, for which name, in
// which order, and whether either matcher reached its cap.
struct Outcome {
  std::uint64_t hits = 0;
  // The digest starts from a fixed value, then each byte is folded in by xor and a multiply. Any
  // change in which rule hit, which name it hit, or the order of hits changes the result.
  std::uint64_t digest = 1469598103934665603ull;
  bool capped = false;
  // Each hit contributes its rule id joined to the name index, as in "rule-3@17", one byte at a
  // time.
  void add(std::size_t nameIndex, const rules::RuleHit& hit) {
    ++hits;
    for (const char c : hit.ruleId + "@" + std::to_string(nameIndex)) {
      digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
  }
};

template <class Matcher>
Outcome matchAll(const rules::RuleSet& set, const std::vector<std::string>& names, bool record) {
  // The two matchers are built inside every call, so the timed runs include their set-up.
  Matcher files(set, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
  Matcher terms(set, "path_pattern", rules::ruleHitCap, rules::MatchMode::substring);
  std::vector<rules::RuleHit> hits;
  hits.reserve(256);
  Outcome outcome;
  for (std::size_t i = 0; i < names.size(); ++i) {
    hits.clear();
    files.match(names[i], hits);
    terms.match(names[i], hits);
    outcome.hits += hits.size();
    // When recording, the hit count is taken back out and re-added one hit at a time by add, so
    // both paths end with the same total, but only this one hashes.
    if (record) {
      outcome.hits -= hits.size();
      for (const rules::RuleHit& hit : hits) outcome.add(i, hit);
    }
  }
  outcome.capped = files.capped || terms.capped;
  return outcome;
}

// Throughput is rule tests divided by seconds, in millions. For example, 1e8 tests in 0.5 s is 200
// M/s, and the speed-up is the baseline time over the project time.
std::string describe(double ruleTests, double projectSeconds, double baselineSeconds, bool same,
                     const Outcome& outcome) {
  char text[400];
  std::snprintf(text, sizeof text,
                "%.0f rule tests: project %.0f M/s, baseline %.0f M/s, %.2fx faster; hits %s (%llu hits, %s)",
                ruleTests, ruleTests / projectSeconds / 1e6, ruleTests / baselineSeconds / 1e6,
                baselineSeconds / projectSeconds, same ? "identical" : "DIFFER",
                static_cast<unsigned long long>(outcome.hits), outcome.capped ? "caps reached" : "no cap reached");
  return text;
}

}  // namespace

namespace bench {

void nameMatchingBench(std::vector<Row>& rows) {
  constexpr std::size_t nameCount = 1000000;
  // A fixed seed makes every run generate the same million names.
  Random random{0x9E3779B97F4A7C15ull};
  std::vector<std::string> names;
  names.reserve(nameCount);
  for (std::size_t i = 0; i < nameCount; ++i) names.push_back(realisticName(random));
  const rules::RuleSet set = realisticRules();
  // The counts give 1,000,000 names times 100 rules, which is 1e8 rule tests.
  const double ruleTests = static_cast<double>(nameCount) * static_cast<double>(set.rules.size());

  // One recorded pass per matcher checks that both produce the same hits in the same order before
  // anything is timed.
  const Outcome projectHits = matchAll<rules::NameMatcher>(set, names, true);
  const Outcome baselineHits = matchAll<BaselineMatcher>(set, names, true);
  const bool same = projectHits.hits == baselineHits.hits && projectHits.digest == baselineHits.digest &&
                    projectHits.capped == baselineHits.capped;

  // The sums go to keep so the timed matching cannot be optimised away. The pair comes back with
  // the project time first and the baseline time second.
  std::uint64_t total = 0;
  const auto [project, baseline] = bench::bestSecondsInTurns(
      5, [&] { total += matchAll<rules::NameMatcher>(set, names, false).hits; },
      [&] { total += matchAll<BaselineMatcher>(set, names, false).hits; });
  keep(total);

  // Allocations of a whole run, matcher set-up and recorded hits included.
  Row row;
  row.name = "name matching, 1M names x 100 rules";
  row.baselineName = "matcher before preparing";
  row.projectSeconds = project;
  row.baselineSeconds = baseline;
  // This is measured on a separate, untimed run, divided per name.
  row.allocationsPerItem = allocationsPer(static_cast<double>(nameCount),
                                          [&] { keep(matchAll<rules::NameMatcher>(set, names, false).hits); });
  row.note = describe(ruleTests, project, baseline, same, projectHits);
  rows.push_back(row);

  // The worst a player can hand the matcher: one name of 32,767 bytes that
  // almost matches a pattern of many stars, again and again.
  const std::string hostileName = "c" + std::string(32765, 'a') + "b";
  // The pattern is one star, forty "a*", then 64 'a' and a 'c'. The name has its only 'c' at the
  // front, so that last run of 65 bytes is never found, and every star keeps backtracking across
  // the 32,767 bytes.
  std::string starry = "*";
  for (int i = 0; i < 40; ++i) starry += "a*";
  starry += std::string(64, 'a') + "c*";
  rules::RuleSet hostile;
  for (int i = 0; i < 10; ++i) hostile.rules.push_back(ruleOf(i, "filename_term", starry.c_str()));
  // The matcher is taken by value and built fresh in each timed call, so its hits and cap state
  // start from zero. The 20 calls against the 10 rules give 200 rule tests.
  const auto hostileRun = [&](auto matcher) {
    std::vector<rules::RuleHit> hits;
    for (int i = 0; i < 20; ++i) matcher.match(hostileName, hits);
    return hits.size();
  };
  // Both matchers get the same hostile rules of type "filename_term" in glob mode, and the best of
  // three turns each counts.
  const auto [hostileProject, hostileBaseline] = bench::bestSecondsInTurns(
      3,
      [&] { keep(hostileRun(rules::NameMatcher(hostile, "filename_term", rules::ruleHitCap, rules::MatchMode::glob))); },
      [&] { keep(hostileRun(BaselineMatcher(hostile, "filename_term", rules::ruleHitCap, rules::MatchMode::glob))); });
  Row worst;
  worst.name = "hostile 32,767-byte name x 200";
  worst.baselineName = "matcher before preparing";
  worst.projectSeconds = hostileProject;
  worst.baselineSeconds = hostileBaseline;
  // The star count is 1 + 40 + 1 = 42, and the last literal run is 64 'a' plus 'c', which is 65
  // bytes.
  worst.note = "pattern of 42 stars whose last run of 65 bytes never occurs; 200 rule tests";
  rows.push_back(worst);
}

}  // namespace bench
