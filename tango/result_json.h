// The JSON texts of the Result attribute: one object a job.
#ifndef KV6420_TANGO_RESULT_JSON_H
#define KV6420_TANGO_RESULT_JSON_H

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kv6420::tango {

std::string Quoted(const std::string& s);                    // a JSON string
std::string JsonList(const std::vector<std::string>& items);  // a JSON array of strings
// An object of fields whose values are JSON already.
std::string Json(std::initializer_list<std::pair<const char*, std::string>> fields);

}  // namespace kv6420::tango

#endif
