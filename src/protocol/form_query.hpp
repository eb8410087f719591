// Reading the query of a request target as application/x-www-form-urlencoded
// pairs. The signaling route reads its query twice (the ticket check and the
// connection's own decoding); both go through here so that they can never
// see different session ids in one request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crossprobe {

// The text after the first "?" of a request target, up to any "#"; empty
// when there is none.
std::string_view query_of_target(std::string_view target);

// Pairs split at "&" (empty pieces skipped), name and value at the first
// "=", "+" read as a blank, percent escapes of two hexadecimal digits
// decoded (any other "%" kept as it is), and the bytes read as UTF-8 with
// every ill-formed sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

}  // namespace crossprobe
