#include "engine/json.h"

namespace varnel {

struct Json::Data {};
Json::Json() = default;
Json::Json(const Json&) : data_() {}
Json& Json::operator=(const Json&) { return *this; }
Json::~Json() = default;
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(Json&&) noexcept = default;

}  // namespace varnel
