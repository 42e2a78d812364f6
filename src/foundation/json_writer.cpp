#include "foundation/json.h"

#include <cstdio>

namespace json {

Value& Value::add(std::string key, Value value) {
  members.emplace_back(std::move(key), std::move(value));
  return *this;
}

const Value* Value::find(const std::string& key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::string Value::asString() const { return kind == Kind::String ? text : std::string(); }

Value makeString(std::string text) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}

Value makeObject() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

void writeString(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    switch (b) {
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void writeValue(std::string& out, const Value& value) {
  switch (value.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += value.boolValue ? "true" : "false"; break;
    case Kind::Number: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.17g", value.number);
      out += buffer;
      break;
    }
    case Kind::String: writeString(out, value.text); break;
    case Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeValue(out, value.items[i]);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeString(out, value.members[i].first);
        out.push_back(':');
        writeValue(out, value.members[i].second);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string dump(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace json
