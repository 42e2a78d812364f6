// The JSON reader on an ordinary launcher profile file and on hostile ones
// of the same size: time per MiB side by side. Every hostile document must
// cost about what an ordinary one does, because the player writes them.
#include <cstdio>
#include <string>
#include <vector>

#include "benches.h"
#include "side_by_side.h"
#include "foundation/json.h"

namespace bench {
namespace {

constexpr std::size_t documentBytes = 8u << 20;

// A launcher_profiles.json as the official launcher writes it, with many
// modded profiles (some with an embedded icon) until it holds `size` bytes.
std::string ordinaryProfiles(std::size_t size) {
  std::string text = "{\n  \"profiles\" : {\n";
  static const char* const versions[] = {"1.8.9", "1.20.1-forge-47.2.0", "fabric-loader-0.15.7-1.20.4",
                                         "1.16.5-OptiFine_HD_U_G8", "24w14a"};
  for (unsigned i = 0; text.size() < size - 400; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x%08x%08x%08x", i * 2654435761u, i, ~i, i * 40503u);
    if (i > 0) text += ",\n";
    text += "    \"" + std::string(id) + "\" : {\n";
    text += "      \"created\" : \"2023-05-0" + std::to_string(1 + i % 9) + "T12:34:56.789Z\",\n";
    text += "      \"gameDir\" : \"C:\\\\Users\\\\Player\\\\AppData\\\\Roaming\\\\.minecraft\\\\instances\\\\pack-" +
            std::to_string(i) + "\",\n";
    if (i % 7 == 0) {
      text += "      \"icon\" : \"data:image/png;base64,";
      for (int k = 0; k < 600; ++k) text.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i + k * 7) % 64]);
      text += "\",\n";
    } else {
      text += "      \"icon\" : \"Grass\",\n";
    }
    text += "      \"javaArgs\" : \"-Xmx4G -XX:+UnlockExperimentalVMOptions -XX:+UseG1GC -XX:G1NewSizePercent=20 "
            "-XX:G1ReservePercent=20 -XX:MaxGCPauseMillis=50 -XX:G1HeapRegionSize=32M\",\n";
    text += "      \"lastUsed\" : \"2024-01-02T03:04:05.678Z\",\n";
    text += "      \"lastVersionId\" : \"" + std::string(versions[i % 5]) + "\",\n";
    text += "      \"name\" : \"Pack " + std::to_string(i) + (i % 3 == 0 ? " \\u00e9t\\u00e9" : "") + "\",\n";
    text += "      \"resolution\" : {\n        \"height\" : 720,\n        \"width\" : 1280\n      },\n";
    text += "      \"type\" : \"custom\"\n    }";
  }
  text += "\n  },\n  \"settings\" : {\n    \"crashAssistance\" : true,\n    \"enableAdvanced\" : false,\n"
          "    \"keepLauncherOpen\" : false,\n    \"profileSorting\" : \"ByLastPlayed\"\n  },\n  \"version\" : 3\n}\n";
  return text;
}

// The hostile documents all sit where the profile reader looks.
const char* const head = "{\"profiles\":{\"p\":{\"name\":";
const char* const tail = "}}}";

std::string digitRun(std::size_t size) { return head + std::string(size, '7') + tail; }

std::string manySmallNumbers(std::size_t size) {
  static const char* const numbers[] = {"0", "7", "-12", "3.5", "1e3", "-0.25", "42", "9007199254740993",
                                        "0.1", "65535"};
  std::string text = head;
  text += "[";
  for (unsigned i = 0; text.size() < size; ++i) {
    if (i > 0) text += ",";
    text += numbers[i % 10];
  }
  return text + "]" + tail;
}

// Numbers as long as the reader converts: each goes to the C library.
std::string longestNumbers(std::size_t size) {
  const std::string number = std::string(json::maxNumberLength - 5, '3') + "e-200";
  std::string text = head;
  text += "[";
  while (text.size() < size) text += number + ",";
  text.back() = ']';
  return text + tail;
}

// Numbers of 20 to 30 bytes that the fast conversion leaves to the C library
// (too many digits or too large an exponent), as many as fit the document.
std::string libraryNumbers(std::size_t size) {
  static const char* const numbers[] = {"1.2345678901234567890123e-300", "-9.876543210987654321098e+250",
                                        "4.9406564584124654417656879e-324", "12345678901234567890123456789",
                                        "2.2250738585072011e-308", "1e23", "0.30000000000000004"};
  std::string text = head;
  text += "[";
  for (unsigned i = 0; text.size() < size; ++i) {
    if (i > 0) text += ",";
    text += numbers[i % 7];
  }
  return text + "]" + tail;
}

// Arrays nested as deep as the reader allows, over and over.
std::string deepNesting(std::size_t size) {
  const int levels = json::maxDepth - 3;  // the list itself sits at depth 3
  const std::string nest = std::string(levels, '[') + std::string(levels, ']');
  std::string text = head;
  text += "[";
  while (text.size() < size) text += nest + ",";
  text.back() = ']';
  return text + tail;
}

std::string escapedString(std::size_t size) {
  std::string text = head;
  text += "\"";
  while (text.size() < size) text += "\\u00e9\\n\\\"\\\\\\uD83D\\uDE00\\t/\\/x\\u0000";
  return text + "\"" + tail;
}

// Millions of empty profiles: the tree is as dense as a profile file gets.
std::string emptyProfiles(std::size_t size) {
  std::string text = "{\"profiles\":{";
  for (unsigned i = 0; text.size() < size; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  return text + "}}";
}

struct Document {
  const char* name;
  std::string text;
};

double mebibytes(const std::string& text) { return static_cast<double>(text.size()) / (1u << 20); }

}  // namespace

void jsonReaderBench(std::vector<Row>& rows) {
  const std::string ordinary = ordinaryProfiles(documentBytes);
  bool ordinaryRead = false;
  const auto parseOrdinary = [&] {
    // The tree is released inside the timing: the caller pays for that too.
    ordinaryRead = json::parse(ordinary).has_value();
    keep(ordinaryRead ? 1 : 0);
  };
  Row base;
  base.name = "json read ms/MiB: ordinary profiles";
  base.projectSeconds = bestSeconds(5, parseOrdinary) / mebibytes(ordinary);
  base.allocationsPerItem = allocationsPer(mebibytes(ordinary) * 1024, parseOrdinary);
  base.note = std::to_string(ordinary.size()) + " bytes, " + (ordinaryRead ? "read" : "REFUSED") +
              "; allocs/item are per KiB of input";
  rows.push_back(base);

  const Document hostile[] = {
      {"one digit run", digitRun(documentBytes)},
      {"many small numbers", manySmallNumbers(documentBytes)},
      {"longest numbers", longestNumbers(documentBytes)},
      {"numbers for the C library", libraryNumbers(documentBytes)},
      {"nesting at the limit", deepNesting(documentBytes)},
      {"string of escapes", escapedString(documentBytes)},
      {"empty profiles", emptyProfiles(documentBytes)},
  };
  for (const Document& document : hostile) {
    bool read = false;
    const auto parseHostile = [&] {
      read = json::parse(document.text).has_value();
      keep(read ? 1 : 0);
    };
    // Each hostile document is timed in turns with the ordinary one.
    const auto times = bestSecondsInTurns(5, parseHostile, parseOrdinary);
    Row row;
    row.name = std::string("json read ms/MiB: ") + document.name;
    row.baselineName = "ordinary profiles";
    row.projectSeconds = times.first / mebibytes(document.text);
    row.baselineSeconds = times.second / mebibytes(ordinary);
    row.allocationsPerItem = allocationsPer(mebibytes(document.text) * 1024, parseHostile);
    row.note = std::to_string(document.text.size()) + " bytes, " + (read ? "read" : "refused");
    rows.push_back(row);
  }
}

}  // namespace bench
