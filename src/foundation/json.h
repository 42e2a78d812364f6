// A small JSON library: one value type, a compact writer whose output is
// exactly what the API receives, and a strict reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace json {

enum class Kind : std::uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// Deepest nesting the reader accepts: the top-level value is depth 0.
inline constexpr int maxDepth = 32;
// Longest number token the reader converts; a longer one makes the document
// invalid, so no conversion ever works on more bytes than this.
inline constexpr std::size_t maxNumberLength = 256;
// Most values (every element, member value and the top-level value) one
// document may hold. A value costs about a hundred bytes however short its
// text, so this bounds the memory and the time a hostile document can cost;
// the rules document (1 MiB at most) cannot reach it.
inline constexpr std::uint64_t maxValues = 262144;

struct Value {
  Kind kind = Kind::Null;
  bool boolValue = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Appends a member at the end; duplicate keys are kept.
  Value& add(std::string key, Value value);
  // First member with exactly this key, or null (also for non-objects).
  const Value* find(const std::string& key) const;
  // The text of a String value; empty for every other kind.
  std::string asString() const;
};

Value makeString(std::string text);
Value makeObject();

std::string dump(const Value& value);
void writeValue(std::string& out, const Value& value);
// A string literal. Ill-formed UTF-8 is written as U+FFFD, one for each
// maximal subpart, so the output is always valid UTF-8.
void writeString(std::string& out, const std::string& s);
// "%.17g" of the number; infinities and NaN, which JSON cannot hold, are
// written as null.
void writeNumber(std::string& out, double number);

// Cursor of one parse call.
struct Reader {
  const std::string* text = nullptr;
  std::uint64_t pos = 0;
  std::uint64_t values = 0;  // values begun so far
  std::uint64_t valueLimit = maxValues;

  bool readValue(Value& out, int depth);
  bool readString(std::string& out);
  void skipWhitespace();
};

// The whole text must be one value with optional whitespace around it;
// any fault anywhere gives an empty result.
std::optional<Value> parse(const std::string& text);
// The same; `tooManyValues` tells whether the text was refused on reaching
// its `valueLimit`-th value and one more, before any other fault was seen.
// A reader of a document that needs far fewer values passes a lower limit:
// parsing costs some hundreds of bytes a value.
std::optional<Value> parse(const std::string& text, bool& tooManyValues, std::uint64_t valueLimit = maxValues);

}  // namespace json
