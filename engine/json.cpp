#include "engine/json.h"

namespace varnel {

struct Json::Data {};
Json::Json() = default;
Json::~Json() = default;

}  // namespace varnel
