/*
 * Builds JSON text by plain joining, with Qt's JSON writer called in just for the escaping of
 * strings.
 */
#include "tango/result_json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kv6420::tango {

std::string Quoted(const std::string& s) {
  // QJsonDocument takes an array or an object, not a bare string, hence the one-item array: x
  // becomes ["x"], then "x".
  const std::string t = QJsonDocument(QJsonArray{QString::fromStdString(s)}).toJson(QJsonDocument::Compact).toStdString();
  return t.substr(1, t.size() - 2);  // without the brackets
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& i : items) out += (out.size() > 1 ? ", " : "") + Quoted(i);
  return out + "]";
}

std::string Json(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(key) + "\": " + value;
  }
  return out + "}";
}

}  // namespace kv6420::tango
