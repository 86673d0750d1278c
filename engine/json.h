#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnel {

// Our own reader and writer: no JSON library at hand keeps lone surrogates, exact integers of any
// size, NaN and the infinities, the first-place/last-value rule for repeated names and this exact
// output layout all at once.
//
// A JSON value as the settings file holds it: insertion-ordered objects, integers of any size,
// doubles with NaN and the infinities, and texts that may hold lone surrogates.
class Json {
public:
    // Decimal digits with a leading '-' when negative, exact at any size; zero is "0".
    struct Integer {
        std::string digits;
        friend bool operator==(const Integer&, const Integer&) = default;
    };
    using String = std::u32string;  // code points; lone surrogates kept as such
    using Array = std::vector<Json>;
    class Object;

    Json();  // null
    static Json null();
    static Json boolean(bool value);
    static Json integer(std::string decimal_digits);
    static Json real(double value);
    static Json string(String value);
    static Json string_from_ascii(std::string_view text);
    static Json array(Array items);
    static Json object(Object members);

    Json(const Json&);
    Json(Json&&) noexcept;
    Json& operator=(const Json&);
    Json& operator=(Json&&) noexcept;
    ~Json();

    bool is_null() const;
    bool is_bool() const;
    bool is_integer() const;
    bool is_real() const;
    bool is_string() const;
    bool is_array() const;
    bool is_object() const;

    bool as_bool() const;               // requires is_bool()
    const Integer& as_integer() const;  // requires is_integer()
    double as_real() const;             // requires is_real()
    const String& as_string() const;    // requires is_string()
    const Array& as_array() const;      // requires is_array()
    const Object& as_object() const;    // requires is_object()
    Object& as_object();                // requires is_object()

    // Same kind and value; NaN equals NaN, and 0.0 differs from -0.0 (they are written apart).
    friend bool operator==(const Json&, const Json&);

private:
    struct Data;
    template <typename T>
    static Json holding(T value);
    std::unique_ptr<Data> data_;
};

namespace detail {
class JsonReader;
}

// Members in insertion order; a name is stored at most once.
class Json::Object {
public:
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }

    // The member's value, or nullptr.
    const Json* find(const String& name) const;
    const Json* find(std::string_view ascii_name) const;
    // Replaces the value in place when the name is present, otherwise appends the member.
    void set(const String& name, Json value);
    void set(std::string_view ascii_name, Json value);

    friend bool operator==(const Object&, const Object&) = default;

private:
    friend class Json;
    friend class detail::JsonReader;
    std::vector<std::pair<String, Json>> members_;
};

// The deepest nesting of arrays and objects that parse_json accepts.
inline constexpr int JSON_MAX_DEPTH = 5000;

// Parses one JSON document from UTF-8 bytes. Throws JsonError with a clear reason and the line
// and column on bad input: invalid UTF-8, a byte-order mark, nesting deeper than JSON_MAX_DEPTH.
Json parse_json(std::string_view utf8_text);

// Writes the value in the settings file's layout (4-space indent, LF line breaks, ASCII only,
// no line break at the end).
std::string write_json(const Json& value);

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace varnel
