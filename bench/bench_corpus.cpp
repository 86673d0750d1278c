// Seeded corpus for the benchmark: a tree of script-like .bgt files, the infos.txt table that
// converts it, and the same table as literal sed commands. The same arguments always give the
// same bytes: the random numbers come from our own generator, never from <random>'s
// distributions, whose results differ between standard libraries.
//
//   bench_corpus --seed S --files N --total-mb M --pairs P --out DIR
//                [--lf-only] [--single-file-mb X] [--one-line] [--key-lines PCT] [--all-byte-keys]
//
// DIR/tree/...   the .bgt files, in nested folders
// DIR/infos.txt  P lines "a=key b=value", in table order
// DIR/table.sed  the same table as "s/key/value/g" commands, escaped so that both are literal
//
// The layout of the tree and of every line is drawn from streams that do not depend on the
// table size or on --lf-only: corpora made with the same seed and another --pairs differ only in
// which key each key slot holds, and an --lf-only corpus is byte for byte the other one with
// every CR removed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

// xoshiro256** seeded through splitmix64: small, fast, and the same on every platform.
class Rng {
public:
    Rng(std::uint64_t seed, std::uint64_t stream) {
        std::uint64_t x = seed ^ (stream * 0xD1B54A32D192ED03ULL);
        for (auto& word : s_) {
            x += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, n); n > 0.
    std::size_t below(std::size_t n) {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }

    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    bool chance(double p) { return unit() < p; }

    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// Independent streams, so that one choice never shifts the draws of another.
enum Stream : std::uint64_t {
    STREAM_WORDS = 1,  // vocabulary, keys and values
    STREAM_TREE,       // folders, file names and sizes
    STREAM_LINES,      // the shape of every line
    STREAM_KEYS,       // which key a key slot holds
    STREAM_ENDS,       // line ends
};

struct Options {
    std::uint64_t seed = 1;
    std::size_t files = 2000;
    double total_mb = 55.0;
    std::size_t pairs = 50;
    std::string out;
    bool lf_only = false;
    double single_file_mb = 0.0;
    double key_lines_percent = 10.0;
    bool all_byte_keys = false;
    bool one_line = false;  // each file is one line: its lines joined by blanks, one LF at the end
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "bench_corpus: %s\n", message.c_str());
    std::fprintf(stderr,
                 "usage: bench_corpus --seed S --files N --total-mb M --pairs P --out DIR "
                 "[--lf-only] [--single-file-mb X] [--one-line] [--key-lines PCT] "
                 "[--all-byte-keys]\n");
    std::exit(2);
}

double parse_number(const std::string& name, const char* text, double min) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= min))
        usage_error("bad value for " + name + ": " + text);
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lf-only") {
            options.lf_only = true;
            continue;
        }
        if (arg == "--all-byte-keys") {
            options.all_byte_keys = true;
            continue;
        }
        if (arg == "--one-line") {
            options.one_line = true;
            continue;
        }
        if (i + 1 >= argc) usage_error("missing value after " + arg);
        const char* value = argv[++i];
        if (arg == "--seed")
            options.seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--files")
            options.files = static_cast<std::size_t>(parse_number(arg, value, 1));
        else if (arg == "--total-mb")
            options.total_mb = parse_number(arg, value, 0);
        else if (arg == "--pairs")
            options.pairs = static_cast<std::size_t>(parse_number(arg, value, 1));
        else if (arg == "--out")
            options.out = value;
        else if (arg == "--single-file-mb")
            options.single_file_mb = parse_number(arg, value, 0);
        else if (arg == "--key-lines")
            options.key_lines_percent = parse_number(arg, value, 0);
        else
            usage_error("unknown option " + arg);
    }
    if (options.out.empty()) usage_error("--out is required");
    if (options.key_lines_percent > 100) usage_error("--key-lines is a percentage");
    if (options.single_file_mb > 0) {
        options.files = 1;
        options.total_mb = options.single_file_mb;
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// Words

const std::vector<std::string> ONSETS = {"b",  "c",  "d",  "f",  "g",  "h",  "k",  "l",  "m",
                                         "n",  "p",  "r",  "s",  "t",  "v",  "w",  "z",  "ch",
                                         "sh", "th", "st", "tr", "pl", "gr", "br", "sn", "qu"};
const std::vector<std::string> VOWELS = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "y"};
const std::vector<std::string> CODAS = {"", "", "", "n", "r", "s", "t", "l", "nd", "ck", "x", "m"};

std::string syllables(Rng& rng, std::size_t count) {
    std::string word;
    for (std::size_t i = 0; i < count; ++i) {
        word += rng.pick(ONSETS);
        word += rng.pick(VOWELS);
    }
    return word + rng.pick(CODAS);
}

// "snd_play", "tile_mapr": two parts, drawn in a fixed order.
std::string snake_pair(Rng& rng) {
    std::string first = syllables(rng, 1 + rng.below(2));
    return first + "_" + syllables(rng, 1 + rng.below(2));
}

// A local or member name as scripts have them: "pos", "menuItem", "snd_volume", "x2".
std::string identifier(Rng& rng) {
    const std::size_t form = rng.below(10);
    std::string first = syllables(rng, 1 + rng.below(2));
    if (form < 4) return first;
    if (form < 7) {
        std::string second = syllables(rng, 1 + rng.below(2));
        second[0] = static_cast<char>(second[0] - 'a' + 'A');
        return first + second;
    }
    if (form < 9) return first + "_" + syllables(rng, 1 + rng.below(2));
    return first + std::to_string(rng.below(10));
}

// Fixed words of the script language; no key can hide in them, since every key holds a '_' and
// none of these does.
const std::vector<std::string> TYPES = {"int",    "uint",          "double", "float",
                                        "bool",   "string",        "chime",  "stopwatch",
                                        "ledger", "array<string>", "int64",  "const string"};
const std::vector<std::string> PROSE = {
    "the",  "player",  "is",     "not",   "ready",  "press",  "enter", "to",     "start",  "game",
    "over", "loading", "sounds", "from",  "folder", "could",  "open",  "file",   "level",  "score",
    "you",  "have",    "won",    "lost",  "menu",   "select", "an",    "option", "volume", "up",
    "down", "left",    "right",  "speed", "check",  "this",   "later", "todo",   "fix",    "when",
    "and",  "or",      "with",   "every", "frame",  "step",   "wall",  "door",   "enemy",  "health",
    "map",  "tile",    "music",  "exit",  "pause",  "resume", "save",  "slot",   "name",   "value"};
// A few non-ASCII words, as UTF-8 and as Latin-1, since real scripts hold both in texts.
const std::vector<std::string> FOREIGN = {"caf\xc3\xa9",
                                          "\xc3\xbc"
                                          "ber",
                                          "na\xc3\xafve",
                                          "Stra\xc3\x9f"
                                          "e",
                                          "se\xf1or",
                                          "gar\xe7on",
                                          "\xa9 2019",
                                          "fen\xeatre"};

// Finds keys inside short texts fast, also among 100,000 keys: every piece of the text up to the
// longest key's length is looked up.
class KeyIndex {
public:
    void add(const std::string& key, std::size_t index) {
        place_.emplace(key, index);
        longest_ = std::max(longest_, key.size());
    }
    // Whether text holds a key whose index is at least from.
    bool holds_any(std::string_view text, std::size_t from) const {
        for (std::size_t start = 0; start < text.size(); ++start) {
            for (std::size_t n = 1; n <= longest_ && start + n <= text.size(); ++n) {
                const auto found = place_.find(text.substr(start, n));
                if (found != place_.end() && found->second >= from) return true;
            }
        }
        return false;
    }

private:
    std::unordered_map<std::string_view, std::size_t> place_;  // views into Vocabulary::keys
    std::size_t longest_ = 0;
};

struct Vocabulary {
    std::vector<std::string> names;   // identifiers free of every key
    std::vector<std::string> keys;    // the table's keys, in table order
    std::vector<std::string> values;  // the table's values, in table order
    KeyIndex index;                   // the keys
};

// With --all-byte-keys: 1 to 16 bytes of any value that a key of the replacement file can hold
// (no line end inside, nothing trimmed at either end, no "b="), with at least one byte that
// the text never holds, so that the key occurs only where a key slot puts it.
std::string all_byte_key(Rng& rng) {
    static const auto text_byte = [] {
        std::vector<bool> used(256, false);
        for (int c = 0x20; c < 0x7F; ++c)
            used[static_cast<std::size_t>(c)] = true;
        used['\t'] = true;
        for (const std::string& word : FOREIGN)
            for (const unsigned char c : word)
                used[c] = true;
        return used;
    }();
    const auto trimmed = [](unsigned char c) {
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
    };
    for (;;) {
        std::string key(1 + rng.below(16), '\0');
        bool outside_text = false;
        for (char& c : key) {
            unsigned char b;
            do
                b = static_cast<unsigned char>(rng.below(256));
            while (b == '\n' || b == '\r');
            c = static_cast<char>(b);
            outside_text = outside_text || !text_byte[b];
        }
        if (outside_text && !trimmed(static_cast<unsigned char>(key.front())) &&
            !trimmed(static_cast<unsigned char>(key.back())) && key.find("b=") == std::string::npos)
            return key;
    }
}

// One of a few shapes that real tables use, some with characters that sed would read as
// syntax unless escaped: '&', '/', '\', '.', '[', '*', '$', '^'.
std::string plain_value(Rng& rng) {
    const std::string name = snake_pair(rng);
    const std::size_t form = rng.below(100);
    if (form < 70) return name;
    if (form < 80) return syllables(rng, 1) + "." + name;
    if (form < 88) return name + "()";
    switch (form) {
        case 88:
            return name + " & " + syllables(rng, 1);
        case 89:
            return syllables(rng, 1) + "/" + name;
        case 90:
            return name + "\\n";
        case 91:
            return name + "[0]";
        case 92:
            return name + "*2";
        case 93:
            return "$" + name;
        case 94:
            return "^" + name;
        case 95:
            return name + "&&" + syllables(rng, 1);
        case 96:
            return "\\\\" + name;
        default:
            return "@" + name;
    }
}

Vocabulary make_vocabulary(const Options& options) {
    Rng rng(options.seed, STREAM_WORDS);
    Vocabulary vocab;

    // Keys: snake_case API-like names with at least one '_' and no digit, so that a key can only
    // occur where a key slot put it (a key never lies inside a fixed word, a prose word, a
    // number or another name).
    std::set<std::string> seen;
    while (vocab.keys.size() < options.pairs) {
        std::string key;
        if (options.all_byte_keys) {
            key = all_byte_key(rng);
        } else {
            key = snake_pair(rng);
            if (rng.chance(0.3)) {
                key += '_';
                key += syllables(rng, 1);
            }
            if (key.size() < 6) continue;
        }
        if (!seen.insert(key).second) continue;
        vocab.keys.push_back(key);
    }
    for (std::size_t i = 0; i < vocab.keys.size(); ++i)
        vocab.index.add(vocab.keys[i], i);

    std::set<std::string> name_seen;
    while (vocab.names.size() < 3000) {
        std::string name = identifier(rng);
        if (vocab.index.holds_any(name, 0) || !name_seen.insert(name).second) continue;
        vocab.names.push_back(name);
    }

    // Values: mostly new names; about one in twelve chains to a later key, so that entry meets
    // text an earlier one put in.
    for (std::size_t i = 0; i < vocab.keys.size(); ++i) {
        const bool can_chain = i + 1 < vocab.keys.size();
        const bool chain = can_chain && (rng.chance(1.0 / 12) || (i == 0 && vocab.keys.size() > 1));
        if (chain) {
            const std::string& later = vocab.keys[i + 1 + rng.below(vocab.keys.size() - i - 1)];
            vocab.values.push_back(rng.chance(0.5) ? syllables(rng, 1) + "." + later
                                                   : later + "_ex");
            continue;
        }
        std::string value;
        do
            value = plain_value(rng);
        while (vocab.index.holds_any(value, 0));
        vocab.values.push_back(value);
    }
    return vocab;
}

// ---------------------------------------------------------------------------------------------
// Lines

// Appends in the order written: the operands of << are evaluated left to right, those of + are
// not, and each piece may draw random numbers.
struct Appender {
    std::string& out;
};

Appender& operator<<(Appender& to, std::string_view text) {
    to.out += text;
    return to;
}

class LineMaker {
public:
    LineMaker(const Options& options, const Vocabulary& vocab)
        : vocab_(vocab),
          shape_(options.seed, STREAM_LINES),
          key_rng_(options.seed, STREAM_KEYS),
          key_line_share_(options.key_lines_percent / 100.0),
          every_key_first_(options.one_line) {}

    // Appends one line without its line end; returns whether it holds a key.
    bool append_line(std::string& line, const std::string& indent_unit) {
        key_line_ = shape_.chance(key_line_share_);
        keys_put_ = 0;
        Appender out{line};
        // Key lines take a shape that has a name slot; the rest take any shape.
        const std::size_t shape =
            key_line_ ? 3 + shape_.below(SHAPES - 3) : shape_.below(SHAPES + 6);
        if (shape != 13 && shape != 14 && shape < SHAPES) out << indent(indent_unit);
        switch (shape) {
            case 0:
                break;  // blank lines, more often than any other shape
            case 1:
                out << "}";
                break;
            case 2:
                out << (shape_.chance(0.5) ? "{" : "} else {");
                break;
            case 3:
                out << "// " << prose(1 + shape_.below(8));
                if (shape_.chance(0.3)) out << " " << name();
                break;
            case 4:
                out << type() << " " << name() << " = " << name() << "(" << name() << ", "
                    << number() << ");";
                break;
            case 5:
                out << type() << " " << name() << " = " << number() << ";";
                break;
            case 6:
                out << "if (" << name() << " >= " << number() << " && !" << name() << ")";
                if (shape_.chance(0.6)) out << " {";
                break;
            case 7:
                out << "while (" << name() << "." << name() << "() < " << number() << ") {";
                break;
            case 8:
                out << "for (uint i = 0; i < " << name() << ".length(); i++) {";
                break;
            case 9:
                out << name() << "." << name() << "(" << text() << ", " << number() << ");";
                break;
            case 10:
                out << "return " << name() << ";";
                break;
            case 11:
                out << "string " << name() << " = " << text() << ";";
                break;
            case 12:
                out << name() << " += " << name() << " * " << number() << ";";
                break;
            case 13:
                out << type() << " " << name() << "(" << type() << " " << name() << ", " << type()
                    << " " << name() << ")";
                break;
            case 14:
                out << "#include \"" << name() << ".bgt\"";
                break;
            case 15:
                out << "hoot(" << text() << ", " << name() << ");";
                break;
            case 16:
                out << name() << "[" << name() << "] = " << name() << "." << name() << ";";
                break;
            case 17:
                out << "/* " << prose(2 + shape_.below(6)) << " */";
                break;
            default:
                break;  // SHAPES .. SHAPES + 5: more blank lines
        }
        return keys_put_ > 0;
    }

private:
    static constexpr std::size_t SHAPES = 18;

    std::string indent(const std::string& unit) {
        std::string text;
        for (std::size_t depth = shape_.below(4); depth > 0; --depth)
            text += unit;
        return text;
    }

    // The first name slot of a key line holds a key, later ones sometimes do.
    std::string name() {
        if (key_line_ && (keys_put_ == 0 || shape_.chance(0.15))) {
            ++keys_put_;
            return key();
        }
        return shape_.pick(vocab_.names);
    }

    // Some keys are far more common than others, as in real code. In one line, the first key
    // slots take every key in turn, so that the line holds them all.
    const std::string& key() {
        const double u = key_rng_.unit();
        if (every_key_first_ && keys_given_ < vocab_.keys.size()) return vocab_.keys[keys_given_++];
        return vocab_
            .keys[static_cast<std::size_t>(u * u * static_cast<double>(vocab_.keys.size()))];
    }

    std::string type() { return shape_.pick(TYPES); }

    std::string number() {
        std::string text = std::to_string(shape_.below(shape_.chance(0.7) ? 10 : 5000));
        if (shape_.chance(0.15)) text += "." + std::to_string(shape_.below(100));
        return text;
    }

    std::string prose(std::size_t words) {
        std::string text;
        for (std::size_t i = 0; i < words; ++i) {
            if (i > 0) text += ' ';
            text += shape_.chance(0.02) ? shape_.pick(FOREIGN) : shape_.pick(PROSE);
        }
        return text;
    }

    std::string text() {
        std::string quoted(1, '"');
        quoted += prose(1 + shape_.below(6));
        quoted += '"';
        return quoted;
    }

    const Vocabulary& vocab_;
    Rng shape_;
    Rng key_rng_;
    double key_line_share_;
    bool key_line_ = false;
    std::size_t keys_put_ = 0;
    bool every_key_first_;
    std::size_t keys_given_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Tree

struct PlannedFile {
    std::string path;          // relative to DIR/tree
    std::size_t target_bytes;  // counting each line end as one byte
};

std::vector<PlannedFile> plan_tree(const Options& options, const Vocabulary& vocab) {
    Rng rng(options.seed, STREAM_TREE);

    // Folders: the tree's top and about one folder per dozen files, at most six deep.
    std::vector<std::string> folders = {""};
    std::vector<std::size_t> depth = {0};
    std::set<std::string> taken;
    const std::size_t folder_count = std::max<std::size_t>(1, options.files / 12);
    while (folders.size() < folder_count) {
        std::size_t parent = rng.below(folders.size());
        if (depth[parent] >= 6) parent = 0;
        std::string name = rng.pick(vocab.names);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string path = folders[parent].empty() ? name : folders[parent] + "/" + name;
        if (!taken.insert(path).second) continue;
        folders.push_back(path);
        depth.push_back(depth[parent] + 1);
    }

    // Sizes: skewed, a few files far larger than most, a few empty.
    std::vector<double> weights;
    double weight_sum = 0;
    for (std::size_t i = 0; i < options.files; ++i) {
        double weight = -std::log(1.0 - rng.unit());
        weight = std::clamp(weight, 0.05, 8.0);
        if (options.files > 1 && rng.chance(0.005)) weight = 0;
        weights.push_back(weight);
        weight_sum += weight;
    }
    const double total_bytes = options.total_mb * 1024 * 1024;

    std::vector<PlannedFile> files;
    for (std::size_t i = 0; i < options.files; ++i) {
        std::string path;
        do {
            const std::string& folder = rng.pick(folders);
            const std::string name = rng.pick(vocab.names) + ".bgt";
            path = folder.empty() ? name : folder + "/" + name;
        } while (!taken.insert(path).second);
        const double share = weight_sum > 0 ? weights[i] / weight_sum : 0;
        files.push_back({path, static_cast<std::size_t>(share * total_bytes)});
    }
    return files;
}

void write_whole(const fs::path& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// BRE: the key must match itself only.
std::string sed_pattern(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (std::strchr("\\/.*[]^$", c)) out += '\\';
        out += c;
    }
    return out;
}

// Replacement: '&' and '\' are syntax there, '/' ends it.
std::string sed_replacement(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '/' || c == '&') out += '\\';
        out += c;
    }
    return out;
}

struct Totals {
    std::size_t files = 0;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t key_lines = 0;
    std::size_t chained = 0;
};

Totals generate(const Options& options) {
    const fs::path out(options.out);
    const fs::path tree = out / "tree";
    if (fs::exists(tree)) throw std::runtime_error(tree.string() + " already exists");
    fs::create_directories(tree);

    const Vocabulary vocab = make_vocabulary(options);
    Totals totals;

    std::string infos;
    std::string sed;
    for (std::size_t i = 0; i < vocab.keys.size(); ++i) {
        infos += "a=" + vocab.keys[i] + " b=" + vocab.values[i] + "\n";
        sed += "s/" + sed_pattern(vocab.keys[i]) + "/" + sed_replacement(vocab.values[i]) + "/g\n";
        if (vocab.index.holds_any(vocab.values[i], i + 1)) ++totals.chained;
    }
    write_whole(out / "infos.txt", infos);
    write_whole(out / "table.sed", sed);

    LineMaker lines(options, vocab);
    Rng ends(options.seed, STREAM_ENDS);
    std::string content;
    for (const PlannedFile& planned : plan_tree(options, vocab)) {
        // Each file has its own line-end habit: LF, CR LF, or both mixed; some lack the last one.
        // The draws are made with --lf-only too, so that both corpora keep the same lines.
        const std::size_t habit = ends.below(100);
        const bool no_final_end = ends.chance(0.1);
        const std::string indent_unit = ends.chance(0.5) ? "\t" : "    ";

        content.clear();
        std::size_t counted = 0;
        while (counted < planned.target_bytes) {
            const std::size_t start = content.size();
            if (lines.append_line(content, indent_unit)) ++totals.key_lines;
            ++totals.lines;
            counted += content.size() - start + 1;
            const bool crlf = habit < 45 || (habit >= 80 && ends.chance(0.5));
            const bool last = counted >= planned.target_bytes;
            if (options.one_line) {
                content += last ? '\n' : ' ';
                continue;
            }
            if (last && no_final_end) break;
            if (crlf && !options.lf_only) content += '\r';
            content += '\n';
        }

        const fs::path path = tree / planned.path;
        fs::create_directories(path.parent_path());
        write_whole(path, content);
        ++totals.files;
        totals.bytes += content.size();
    }
    return totals;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    try {
        const Totals totals = generate(options);
        std::printf("files=%zu bytes=%zu lines=%zu key_lines=%zu pairs=%zu chained=%zu\n",
                    totals.files, totals.bytes, totals.lines, totals.key_lines, options.pairs,
                    totals.chained);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
