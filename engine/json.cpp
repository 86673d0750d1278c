/*
 * Holds a JSON value as a tree of heap nodes, reads UTF-8 text into such a tree and writes a tree
 * back out as indented text. Integers are kept as their decimal digits, so any length survives a
 * round trip; other numbers are doubles, and NaN, Infinity and -Infinity are read and written as
 * bare words. Every walk over a tree (copy, destroy, compare, read, write) uses a vector as its
 * stack instead of recursion. parse_json checks the whole text's encoding before JsonReader builds
 * values bottom-up on its stack of Open containers. write_json walks the value with a stack of
 * OpenContainer entries and emits four-space indents, with object members in their stored order.
 */
#include "engine/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "engine/utf8.h"

namespace varnel {

// ---------------------------------------------------------------------------------------------
// Values

struct Json::Data {
    // The one node a non-null Json owns. Integer carries decimal digit text, not a machine number;
    // a Json with no Data and one holding monostate both count as null.
    std::variant<std::monostate, bool, Integer, double, String, Array, Object> value;
};

// Each non-null value gets its own Data on the heap, which the Json owns through data_.
template <typename T>
Json Json::holding(T value) {
    Json json;
    json.data_ = std::make_unique<Data>();
    json.data_->value = std::move(value);
    return json;
}

namespace {

// True for the two kinds whose destruction or copy could nest without bound.
bool is_container(const Json& value) {
    return value.is_array() || value.is_object();
}

}  // namespace

// Copying, comparing and destroying work through explicit lists instead of recursion, so that
// a deeply nested value cannot exhaust the call stack.

Json::Json() = default;

// Copies breadth by task: each task fills one target from one source. A container first gets a
// target of the right shape full of null items, and each item becomes a later task, so the depth
// of the source never reaches the call stack.
Json::Json(const Json& other) {
    struct Task {
        const Json* from;
        Json* to;
    };
    std::vector<Task> tasks{{&other, this}};
    while (!tasks.empty()) {
        const Task task = tasks.back();
        tasks.pop_back();
        const Json& from = *task.from;
        if (!from.data_) continue;
        if (from.is_array()) {
            const Array& items = from.as_array();
            // Sizing the array in one step keeps the addresses of copies[i] fixed while their
            // tasks wait on the stack.
            task.to->data_ = holding(Array(items.size())).data_;
            Array& copies = std::get<Array>(task.to->data_->value);
            for (std::size_t i = 0; i < items.size(); ++i)
                tasks.push_back({&items[i], &copies[i]});
        } else if (from.is_object()) {
            const auto& members = from.as_object().members_;
            task.to->data_ = holding(Object()).data_;
            auto& copies = std::get<Object>(task.to->data_->value).members_;
            // The reserve means the emplace_back calls below never reallocate, so the member
            // addresses pushed as tasks stay valid.
            copies.reserve(members.size());
            for (const auto& member : members)
                copies.emplace_back(member.first, Json());
            for (std::size_t i = 0; i < members.size(); ++i)
                tasks.push_back({&members[i].second, &copies[i].second});
        } else {
            // A scalar's Data is copied whole, with no items to follow.
            task.to->data_ = std::make_unique<Data>(*from.data_);
        }
    }
}

Json::Json(Json&&) noexcept = default;

// Builds the full copy first, so a failure part way leaves *this untouched. Self-assignment is
// skipped.
Json& Json::operator=(const Json& other) {
    if (this != &other) *this = Json(other);
    return *this;
}

Json& Json::operator=(Json&&) noexcept = default;

Json::~Json() {
    // A scalar or null value has no items, so the unique_ptr frees it directly.
    if (!data_ || !is_container(*this)) return;
    // Take the containers inside apart one by one, so each one dies with only flat items.
    std::vector<std::unique_ptr<Data>> pending;
    pending.push_back(std::move(data_));
    while (!pending.empty()) {
        // The node taken here is freed at the end of this pass. By then every nested container's
        // Data has been moved into pending, so the items it still holds are flat or null and
        // destroy without further depth.
        std::unique_ptr<Data> data = std::move(pending.back());
        pending.pop_back();
        if (auto* items = std::get_if<Array>(&data->value)) {
            // An item whose Data was moved out is left null, and its own destructor then returns
            // at once.
            for (Json& item : *items)
                if (item.data_ && is_container(item)) pending.push_back(std::move(item.data_));
        } else if (auto* object = std::get_if<Object>(&data->value)) {
            for (auto& member : object->members_)
                if (member.second.data_ && is_container(member.second))
                    pending.push_back(std::move(member.second.data_));
        }
    }
}

Json Json::null() {
    return Json();
}

Json Json::boolean(bool value) {
    return holding(value);
}

Json Json::integer(std::string decimal_digits) {
    return holding(Integer{std::move(decimal_digits)});
}

Json Json::real(double value) {
    return holding(value);
}

Json Json::string(String value) {
    return holding(std::move(value));
}

Json Json::string_from_ascii(std::string_view text) {
    return string(String(text.begin(), text.end()));
}

Json Json::array(Array items) {
    return holding(std::move(items));
}

Json Json::object(Object members) {
    return holding(std::move(members));
}

bool Json::is_null() const {
    return !data_ || std::holds_alternative<std::monostate>(data_->value);
}
bool Json::is_bool() const {
    return data_ && std::holds_alternative<bool>(data_->value);
}
bool Json::is_integer() const {
    return data_ && std::holds_alternative<Integer>(data_->value);
}
bool Json::is_real() const {
    return data_ && std::holds_alternative<double>(data_->value);
}
bool Json::is_string() const {
    return data_ && std::holds_alternative<String>(data_->value);
}
bool Json::is_array() const {
    return data_ && std::holds_alternative<Array>(data_->value);
}
bool Json::is_object() const {
    return data_ && std::holds_alternative<Object>(data_->value);
}

bool Json::as_bool() const {
    return std::get<bool>(data_->value);
}
const Json::Integer& Json::as_integer() const {
    return std::get<Integer>(data_->value);
}
double Json::as_real() const {
    return std::get<double>(data_->value);
}
const Json::String& Json::as_string() const {
    return std::get<String>(data_->value);
}
const Json::Array& Json::as_array() const {
    return std::get<Array>(data_->value);
}
const Json::Object& Json::as_object() const {
    return std::get<Object>(data_->value);
}
Json::Object& Json::as_object() {
    return std::get<Object>(data_->value);
}

// Compares pairs from an explicit stack. Objects must list the same names in the same order. NaN
// equals NaN, and 0.0 differs from -0.0, so values that write_json writes differently never
// compare equal.
bool operator==(const Json& a, const Json& b) {
    std::vector<std::pair<const Json*, const Json*>> pairs{{&a, &b}};
    while (!pairs.empty()) {
        const auto [left, right] = pairs.back();
        pairs.pop_back();
        // A Json without Data and one holding monostate are both null, so they are equal here even
        // though their variants differ.
        if (left->is_null() || right->is_null()) {
            if (left->is_null() != right->is_null()) return false;
            continue;
        }
        const auto& x = left->data_->value;
        const auto& y = right->data_->value;
        if (x.index() != y.index()) return false;
        if (const auto* items = std::get_if<Json::Array>(&x)) {
            const auto& others = std::get<Json::Array>(y);
            if (items->size() != others.size()) return false;
            for (std::size_t i = 0; i < items->size(); ++i)
                pairs.emplace_back(&(*items)[i], &others[i]);
        } else if (const auto* object = std::get_if<Json::Object>(&x)) {
            const auto& others = std::get<Json::Object>(y);
            if (object->size() != others.size()) return false;
            for (auto it = object->begin(), other = others.begin(); it != object->end();
                 ++it, ++other) {
                // Member order counts: {"a":1,"b":2} and {"b":2,"a":1} are unequal.
                if (it->first != other->first) return false;
                pairs.emplace_back(&it->second, &other->second);
            }
        } else if (const double* p = std::get_if<double>(&x)) {
            const double q = std::get<double>(y);
            // Any NaN equals any other NaN, so a value holding NaN compares equal to its own copy.
            if (std::isnan(*p) || std::isnan(q)) {
                if (std::isnan(*p) != std::isnan(q)) return false;
            } else if (*p != q || std::signbit(*p) != std::signbit(q)) {
                return false;
            }
        } else if (x != y) {
            return false;
        }
    }
    return true;
}

// A linear scan that returns the first member with that name, or nullptr.
const Json* Json::Object::find(const String& name) const {
    for (const auto& member : members_)
        if (member.first == name) return &member.second;
    return nullptr;
}

// The ASCII name is widened character by character into a String before the search.
const Json* Json::Object::find(std::string_view ascii_name) const {
    return find(String(ascii_name.begin(), ascii_name.end()));
}

// Overwrites the value of the first member with that name and keeps its position; a new name is
// appended at the end.
void Json::Object::set(const String& name, Json value) {
    for (auto& member : members_) {
        if (member.first == name) {
            member.second = std::move(value);
            return;
        }
    }
    members_.emplace_back(name, std::move(value));
}

void Json::Object::set(std::string_view ascii_name, Json value) {
    set(String(ascii_name.begin(), ascii_name.end()), std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// "line 3, column 7" for a byte offset; columns count characters from 1.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        // A CR counts as a line break only when no LF follows it, so CRLF moves the line on once,
        // at its LF.
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = 1;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes advance the
    // column.
    for (std::size_t i = line_start; i < offset && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Uppercase, two digits: the byte 0x1F gives "0x1F".
std::string hex_byte(unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[byte >> 4] + digits[byte & 15];
}

// Expects a sequence already checked by check_encoding, with length taken from
// utf8_sequence_length. For example, C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F), which is
// 192 + 41 = 233 (U+00E9).
char32_t decode_utf8(std::string_view text, std::size_t i, std::size_t length) {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
    };
    switch (length) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// Accepts either case of hex digit; -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Rough decimal exponent of a JSON number's magnitude (saturated), enough to tell an overflow
// from an underflow when the exact conversion reports the value out of range.
long long decimal_magnitude(std::string_view number) {
    // For "123.4e400" this is 3 digits before the point plus 400, or 403, so the value overflows.
    // For "0.00012e-400" it is -400 - 3 (the zeros after the point), or -403, so it underflows.
    std::size_t i = number[0] == '-' ? 1 : 0;
    long long leading = 0;  // digits before the first non-zero one count against the point
    long long before_point = 0;
    bool seen_nonzero = false;
    for (; i < number.size() && is_digit(number[i]); ++i) {
        if (number[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++before_point;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && is_digit(number[i]); ++i) {
            if (seen_nonzero) continue;
            if (number[i] != '0')
                seen_nonzero = true;
            else
                ++leading;
        }
    }
    long long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        const bool negative = number[i] == '-';
        if (number[i] == '-' || number[i] == '+') ++i;
        for (; i < number.size(); ++i) {
            // Stops growing once past 10^12, so a very long exponent cannot overflow; the sign of
            // the result is all that matters.
            if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (number[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // A number with no non-zero digit before its point is placed by the zeros after it.
    return exponent + (before_point > 0 ? before_point : -leading);
}

}  // namespace

namespace detail {

// Reads text already checked to be UTF-8, depth bounded by JSON_MAX_DEPTH.
class JsonReader {
public:
    // Keeps only a view: the text must outlive the reader. The values it builds hold decoded
    // copies, not pointers into the text.
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Encoding is checked over the whole text before any value is read, so parse_string and
    // decode_utf8 can trust every byte sequence.
    Json parse_document() {
        check_encoding();
        skip_whitespace();
        if (pos_ == text_.size()) fail("empty document");
        Json value = parse_value();
        skip_whitespace();
        // One value per document: anything but whitespace after it fails, so "1 2" reports
        // "unexpected character '2' after the value".
        if (pos_ != text_.size()) fail("unexpected " + describe_here() + " after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }

    [[noreturn]] void fail_at(const std::string& what, std::size_t offset) const {
        throw JsonError(what + " at " + position_text(text_, offset));
    }

    // Printable ASCII is quoted, such as "character '}'". Space and control bytes are shown as
    // hex, so a space reads "character 0x20".
    std::string describe_here() const {
        if (pos_ >= text_.size()) return "end of input";
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c > 0x20 && c < 0x7F) return std::string("character '") + text_[pos_] + "'";
        if (c < 0x80) return "character " + hex_byte(c);
        return "non-ASCII character";
    }

    [[noreturn]] void unexpected() const { fail("unexpected " + describe_here()); }

    void check_encoding() const {
        // A leading byte-order mark is rejected outright rather than skipped.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") fail_at("byte-order mark at the start", 0);
        for (std::size_t i = 0; i < text_.size();) {
            // A return of 0 marks an invalid sequence at i, and its first byte is named in the
            // error.
            const std::size_t length = utf8_sequence_length(text_, i);
            if (length == 0)
                fail_at("invalid UTF-8 byte " + hex_byte(static_cast<unsigned char>(text_[i])), i);
            i += length;
        }
    }

    void skip_whitespace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    // On a mismatch pos_ stays put, so the caller's error points at the word's first character.
    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Arrays and objects are kept on an explicit stack, not in recursion, so a deep document
    // cannot exhaust the call stack while it is read.
    struct Open {
        // One array or object still being read. Only the member of items or object that matches
        // is_object is used.
        explicit Open(bool object) : is_object(object) {}
        bool is_object;
        Json::Array items;
        Json::Object object;
        // Stays empty while an object has at most 16 members, which are scanned linearly. After
        // that it maps each name to its position.
        std::unordered_map<Json::String, std::size_t> index;  // only for larger objects
        Json::String name;                                    // of the member being read

        // A repeated name keeps its first place and takes its last value.
        void add(Json value) {
            if (!is_object) {
                items.push_back(std::move(value));
                return;
            }
            auto& members = object.members_;
            // members.size() stands for "not found".
            std::size_t found = members.size();
            if (!index.empty()) {
                const auto it = index.find(name);
                if (it != index.end()) found = it->second;
            } else {
                // Names are unique by this point, because a repeat only replaces a value, so at
                // most one position matches.
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i].first == name) found = i;
            }
            if (found < members.size()) {
                members[found].second = std::move(value);
                return;
            }
            // This moves name out. read_member_name assigns it again before the next value is
            // added, and the index below copies the key from the stored member instead.
            members.emplace_back(std::move(name), std::move(value));
            if (!index.empty()) {
                index.emplace(members.back().first, members.size() - 1);
            } else if (members.size() > 16) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    index.emplace(members[i].first, i);
            }
        }

        Json finish() {
            return is_object ? Json::object(std::move(object)) : Json::array(std::move(items));
        }
    };

    // Called after '{' or after ',' in an object. It leaves pos_ just past the ':', so the next
    // pass of parse_value reads the member's value.
    void read_member_name(Open& open) {
        skip_whitespace();
        if (!at('"')) fail("expected a member name in double quotes but found " + describe_here());
        open.name = parse_string();
        skip_whitespace();
        if (!at(':')) fail("expected ':' but found " + describe_here());
        ++pos_;
    }

    // Each outer pass reads one value or opens one container. Scalars and empty containers then
    // travel up through the inner loop, which closes every container that ends right after them.
    Json parse_value() {
        std::vector<Open> open;
        for (;;) {
            skip_whitespace();
            Json value;
            if (at('[') || at('{')) {
                // The limit is checked before emptiness, so even "[]" fails once JSON_MAX_DEPTH
                // containers are open.
                if (open.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH))
                    fail("nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
                const bool object = at('{');
                ++pos_;
                skip_whitespace();
                if (!at(object ? '}' : ']')) {
                    open.emplace_back(object);
                    if (object) read_member_name(open.back());
                    continue;
                }
                ++pos_;
                // An empty container is finished at once and never pushed, because there is no
                // first item to read.
                value = object ? Json::object({}) : Json::array({});
            } else {
                value = parse_scalar();
            }
            // Hand the value to its container, and close every container that ends here.
            for (;;) {
                // When the stack is empty, the value just finished is the document's top value.
                if (open.empty()) return value;
                Open& top = open.back();
                top.add(std::move(value));
                skip_whitespace();
                // After a comma the outer loop needs a real value. A closing bracket there reaches
                // parse_scalar and fails, so "[1,]" is an error.
                if (at(',')) {
                    ++pos_;
                    if (top.is_object) read_member_name(top);
                    break;
                }
                if (!at(top.is_object ? '}' : ']'))
                    fail(std::string("expected ',' or '") + (top.is_object ? '}' : ']') +
                         "' but found " + describe_here());
                ++pos_;
                // The finished container becomes the value handed to the level below in the next
                // pass of this loop.
                value = top.finish();
                open.pop_back();
            }
        }
    }

    // Reads strict JSON scalars plus the bare words NaN, Infinity and -Infinity. A word that fails
    // to match, such as "tru", reports its first character, because take_word leaves pos_ where it
    // was.
    Json parse_scalar() {
        if (pos_ >= text_.size()) unexpected();
        switch (text_[pos_]) {
            case '"':
                return Json::string(parse_string());
            case 't':
                if (take_word("true")) return Json::boolean(true);
                break;
            case 'f':
                if (take_word("false")) return Json::boolean(false);
                break;
            case 'n':
                if (take_word("null")) return Json::null();
                break;
            case 'N':
                if (take_word("NaN")) return Json::real(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (take_word("Infinity"))
                    return Json::real(std::numeric_limits<double>::infinity());
                break;
            case '-':
                if (take_word("-Infinity"))
                    return Json::real(-std::numeric_limits<double>::infinity());
                // After a failed -Infinity, pos_ is still at the '-', which parse_number consumes
                // again.
                return parse_number();
            default:
                if (is_digit(text_[pos_])) return parse_number();
                break;
        }
        unexpected();
    }

    // Four hex digits after "\u" starting at offset, or -1.
    long hex4_at(std::size_t offset) const {
        // Too little text left and any non-hex digit give the same -1.
        if (offset + 4 > text_.size()) return -1;
        long value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = hex_value(text_[offset + k]);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // Decodes up to the closing quote into 32-bit characters. An unterminated string is reported
    // at its opening quote, not at the end of the text.
    Json::String parse_string() {
        const std::size_t start = pos_;
        ++pos_;  // opening quote
        Json::String result;
        for (;;) {
            if (pos_ >= text_.size()) fail_at("unterminated string", start);
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return result;
            }
            // JSON bars raw bytes below 0x20 in strings. DEL (0x7F) and all non-ASCII characters
            // pass.
            if (c < 0x20) fail("raw control character " + hex_byte(c) + " in a string");
            if (c == '\\') {
                parse_escape(result);
                continue;
            }
            const std::size_t length = utf8_sequence_length(text_, pos_);
            result.push_back(decode_utf8(text_, pos_, length));
            pos_ += length;
        }
    }

    void parse_escape(Json::String& out) {
        const std::size_t start = pos_;
        if (pos_ + 1 >= text_.size()) fail_at("unterminated string", pos_);
        const char kind = text_[pos_ + 1];
        pos_ += 2;
        switch (kind) {
            case '"':
                out.push_back(U'"');
                return;
            case '\\':
                out.push_back(U'\\');
                return;
            case '/':
                out.push_back(U'/');
                return;
            case 'b':
                out.push_back(U'\b');
                return;
            case 'f':
                out.push_back(U'\f');
                return;
            case 'n':
                out.push_back(U'\n');
                return;
            case 'r':
                out.push_back(U'\r');
                return;
            case 't':
                out.push_back(U'\t');
                return;
            case 'u':
                break;
            default:
                fail_at("invalid escape in a string", start);
        }
        const long unit = hex4_at(pos_);
        if (unit < 0) fail_at("invalid \\u escape (four hexadecimal digits needed)", start);
        pos_ += 4;
        // A high surrogate directly followed by an escaped low one is one character; any other
        // surrogate stays as it is.
        if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const long low = hex4_at(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                pos_ += 6;
                out.push_back(
                    static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                return;
            }
        }
        out.push_back(static_cast<char32_t>(unit));
    }

    // Follows the JSON number grammar: an optional '-', then a single 0 or digits not led by 0,
    // then an optional fraction and exponent, each needing at least one digit.
    Json parse_number() {
        const std::size_t start = pos_;
        const auto bad = [&]() { fail_at("invalid number", start); };
        bool integral = true;
        if (at('-')) ++pos_;
        // After a leading 0 no more integer digits are taken, so "01" reads as 0 and the '1' then
        // fails as trailing text or as a missing separator.
        if (at('0')) {
            ++pos_;
        } else if (pos_ < text_.size() && is_digit(text_[pos_])) {
            while (pos_ < text_.size() && is_digit(text_[pos_]))
                ++pos_;
        } else {
            bad();
        }
        if (at('.')) {
            integral = false;
            ++pos_;
            if (!(pos_ < text_.size() && is_digit(text_[pos_]))) bad();
            while (pos_ < text_.size() && is_digit(text_[pos_]))
                ++pos_;
        }
        if (at('e') || at('E')) {
            integral = false;
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (!(pos_ < text_.size() && is_digit(text_[pos_]))) bad();
            while (pos_ < text_.size() && is_digit(text_[pos_]))
                ++pos_;
        }
        const std::string_view number = text_.substr(start, pos_ - start);
        // Integers keep their exact digits whatever their length. "-0" becomes "0", so both
        // compare and write the same.
        if (integral) return Json::integer(number == "-0" ? "0" : std::string(number));

        double value = 0;
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), value);
        // For example "1e400" has magnitude 401 and gives infinity, while "-1e-400" has magnitude
        // -399 and gives 0.0, which the sign then turns into -0.0.
        if (error == std::errc::result_out_of_range) {
            // Beyond the double range: the nearest double is an infinity or a zero.
            value = decimal_magnitude(number) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            if (number[0] == '-') value = -value;
        } else if (error != std::errc() || end != number.data() + number.size()) {
            bad();
        }
        return Json::real(value);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace detail

// Throws JsonError with a line and column for any encoding, syntax or depth error.
Json parse_json(std::string_view utf8_text) {
    return detail::JsonReader(utf8_text).parse_document();
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void write_hex_escape(std::string& out, unsigned unit) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 15];
}

void write_string(std::string& out, const Json::String& text) {
    out += '"';
    for (const char32_t c : text) {
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else if (c > 0xFFFF) {
                    const unsigned v = static_cast<unsigned>(c) - 0x10000;
                    write_hex_escape(out, 0xD800 + (v >> 10));
                    write_hex_escape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    write_hex_escape(out, static_cast<unsigned>(c));
                }
        }
    }
    out += '"';
}

// Shortest round-trip digits, fixed notation for decimal exponents -4..15 and zero, scientific
// with a signed two-digit exponent otherwise.
void write_double(std::string& out, double value) {
    // NaN and the infinities use the bare words that parse_scalar accepts.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // signbit puts the sign on -0.0 too, so it is written as "-0.0" and reads back with its sign.
    if (std::signbit(value)) out += '-';
    if (value == 0) {
        out += "0.0";
        return;
    }
    char buffer[64];
    // Scientific format with no precision gives the shortest digits that read back as the same
    // double, such as "1.2345e+03" for 1234.5.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e_at = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e_at))
        if (c != '.') digits += c;
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e_at + 1);
    // Integer from_chars takes a '-' but not a '+', so a leading '+' is skipped first.
    std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    const auto count = static_cast<int>(digits.size());
    // Every fixed-form result keeps a '.' and every other one has an 'e', so a real never reads
    // back as an Integer.
    if (exponent >= -4 && exponent <= 15) {
        // 0.00012 ("1.2e-04") gives "0." followed by three zeros and "12", which is "0.00012".
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (count > exponent + 1) {
            // 1234.5 (digits "12345", exponent 3) splits after four digits into "1234.5".
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        } else {
            // 100 (digits "1", exponent 2) is padded with two zeros and gets ".0", giving "100.0".
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
            out += ".0";
        }
        return;
    }
    // For exponents outside -4..15: 1e16 gives "1e+16", and 1.5e-7 gives "1.5e-07".
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

// Four spaces per level of nesting.
void write_indent(std::string& out, std::size_t level) {
    out.append(level * 4, ' ');
}

// Any value that is none of the earlier kinds is taken to be a string.
void write_scalar(std::string& out, const Json& value) {
    if (value.is_null())
        out += "null";
    else if (value.is_bool())
        out += value.as_bool() ? "true" : "false";
    else if (value.is_integer())
        out += value.as_integer().digits;
    else if (value.is_real())
        write_double(out, value.as_real());
    else
        write_string(out, value.as_string());
}

// An array or object being written, and how many of its items are done.
struct OpenContainer {
    const Json* container;
    // The count of items already written; it equals the size when only the closing bracket is
    // left.
    std::size_t done;
};

// Writes value, or opens it when it is a non-empty container (its items follow on the stack).
void write_or_open(std::string& out, const Json& value, std::vector<OpenContainer>& open) {
    // A non-empty container gets only its opening bracket here. write_json writes its items and
    // its closing bracket as it pops entries off the stack.
    const bool is_array = value.is_array();
    if (!is_array && !value.is_object()) {
        write_scalar(out, value);
    } else if (is_array ? value.as_array().empty() : value.as_object().empty()) {
        out += is_array ? "[]" : "{}";
    } else {
        out += is_array ? '[' : '{';
        open.push_back({&value, 0});
    }
}

}  // namespace

// Iterative, with the open containers on an explicit stack, so deep values cannot exhaust the
// call stack.
std::string write_json(const Json& value) {
    // Items are indented one level deeper than their bracket: [1, 2] becomes "[\n    1,\n
    // 2\n]". No newline follows the top value.
    std::string out;
    std::vector<OpenContainer> open;
    write_or_open(out, value, open);
    while (!open.empty()) {
        OpenContainer& top = open.back();
        const Json& container = *top.container;
        const bool is_array = container.is_array();
        const std::size_t size =
            is_array ? container.as_array().size() : container.as_object().size();
        // Open items sit at the depth of the stack, and the closing bracket sits one level less.
        const std::size_t level = open.size();
        if (top.done == size) {
            out += '\n';
            write_indent(out, level - 1);
            out += is_array ? ']' : '}';
            open.pop_back();
            continue;
        }
        out += top.done == 0 ? "\n" : ",\n";
        write_indent(out, level);
        // done is advanced before write_or_open runs, because a push there may reallocate the
        // stack and leave top dangling.
        const std::size_t index = top.done++;
        if (is_array) {
            write_or_open(out, container.as_array()[index], open);
        } else {
            // Members are found by position, so they are written in their stored order.
            const auto& [name, member] =
                *(container.as_object().begin() + static_cast<std::ptrdiff_t>(index));
            write_string(out, name);
            out += ": ";
            write_or_open(out, member, open);
        }
    }
    return out;
}

}  // namespace varnel
