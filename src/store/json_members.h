// The top-level members of a JSON object read one at a time, for a file that a person may have
// edited: a byte that is not UTF-8 or an escaped lone surrogate costs only that character,
// members nested to any depth are passed over without being built, and a syntax error keeps
// every member before it.
#pragma once

#include <string_view>

#include "util/json.h"

namespace wayfern::store {

struct ObjectMembers {
  // The members whose values are not objects or arrays; a repeated name keeps its last value.
  util::Json members = util::Json::object();
  // False when the text was not one whole, valid JSON object.
  bool whole = true;
};

ObjectMembers ReadObjectMembers(std::string_view text);

}  // namespace wayfern::store
