#include "engine/json.h"

#include <variant>

namespace varnel {

// Placeholder until the settings store lands: just enough of a value (null, boolean, ASCII text,
// object) for the window to build and link.
struct Json::Data {
    std::variant<std::monostate, bool, String, Object> value;
};

namespace {
Json::String widen(std::string_view ascii) { return Json::String(ascii.begin(), ascii.end()); }
}  // namespace

Json::Json() : data_(std::make_unique<Data>()) {}
Json::Json(const Json& other) : data_(std::make_unique<Data>(*other.data_)) {}
Json& Json::operator=(const Json& other) {
    data_ = std::make_unique<Data>(*other.data_);
    return *this;
}
Json::~Json() = default;
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(Json&&) noexcept = default;

Json Json::null() { return Json(); }
Json Json::boolean(bool value) {
    Json json;
    json.data_->value = value;
    return json;
}
Json Json::string_from_ascii(std::string_view text) {
    Json json;
    json.data_->value = widen(text);
    return json;
}
Json Json::object(Object members) {
    Json json;
    json.data_->value = std::move(members);
    return json;
}

bool Json::is_null() const { return std::holds_alternative<std::monostate>(data_->value); }
bool Json::is_bool() const { return std::holds_alternative<bool>(data_->value); }
bool Json::is_object() const { return std::holds_alternative<Object>(data_->value); }
bool Json::as_bool() const { return std::get<bool>(data_->value); }
const Json::Object& Json::as_object() const { return std::get<Object>(data_->value); }
Json::Object& Json::as_object() { return std::get<Object>(data_->value); }

bool operator==(const Json& a, const Json& b) { return a.data_->value == b.data_->value; }

const Json* Json::Object::find(const String& name) const {
    for (const auto& [key, value] : members_)
        if (key == name) return &value;
    return nullptr;
}
const Json* Json::Object::find(std::string_view ascii_name) const { return find(widen(ascii_name)); }
void Json::Object::set(const String& name, Json value) {
    for (auto& [key, old] : members_)
        if (key == name) {
            old = std::move(value);
            return;
        }
    members_.emplace_back(name, std::move(value));
}
void Json::Object::set(std::string_view ascii_name, Json value) { set(widen(ascii_name), std::move(value)); }

}  // namespace varnel
