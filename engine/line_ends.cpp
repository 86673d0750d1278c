/*
 * Converts line ends between the in-memory form, where every line end is LF, and a chosen line end
 * for writing. The two pointer functions write into a caller-sized buffer and return its new end,
 * and the string functions allocate the worst-case size, run them, and shrink the result to what
 * was written.
 */
#include "engine/line_ends.h"

#include <cstring>

namespace varnel {

char* copy_translating(char* out, std::string_view text, std::string_view line_end) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (line_end == "\n") {
        // Only CRs change; the runs between them are copied whole.
        while (p < end) {
            const auto* cr =
                static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
            const char* const stop = cr != nullptr ? cr : end;
            std::memcpy(out, p, static_cast<std::size_t>(stop - p));
            out += stop - p;
            if (cr == nullptr) break;
            p = cr + 1;
            // A CR directly followed by LF is one line end, so "a\r\nb" becomes "a\nb" rather than
            // "a\n\nb".
            if (p < end && *p == '\n') ++p;
            *out++ = '\n';
        }
        return out;
    }
    while (p < end) {
        const char c = *p++;
        if (c == '\r' || c == '\n') {
            // As above, CR LF counts once, so "\r\n" with a line end of "\r\n" stays four bytes,
            // not six.
            if (c == '\r' && p < end && *p == '\n') ++p;
            std::memcpy(out, line_end.data(), line_end.size());
            out += line_end.size();
        } else {
            *out++ = c;
        }
    }
    return out;
}

char* copy_with_line_ends(char* out, std::string_view text, std::string_view line_end) {
    if (line_end == "\n") {
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    for (const char c : text) {
        if (c == '\n') {
            std::memcpy(out, line_end.data(), line_end.size());
            out += line_end.size();
        } else {
            *out++ = c;
        }
    }
    return out;
}

std::string translate_line_ends(std::string_view bytes) {
    std::string text(bytes.size(), '\0');
    // Reading never lengthens the text, since CR LF shrinks to one LF, so the input's size is
    // always enough room.
    text.resize(static_cast<std::size_t>(copy_translating(text.data(), bytes, "\n") - text.data()));
    return text;
}

std::string to_line_ends(std::string_view text, std::string_view line_end) {
    // Each LF may grow to the whole line end, so "\n\n" with "\r\n" needs four bytes.
    std::string out(text.size() * line_end.size(), '\0');
    out.resize(
        static_cast<std::size_t>(copy_with_line_ends(out.data(), text, line_end) - out.data()));
    return out;
}

}  // namespace varnel
