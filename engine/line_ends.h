#pragma once

#include <string>
#include <string_view>

namespace varnel {

// Line ends of Latin-1 text. Reading makes each CR LF and each lone CR one LF; writing makes each
// LF the given line end and changes nothing else.

// Turns each CR LF and each lone CR into LF; nothing else changes.
std::string translate_line_ends(std::string_view bytes);

// Turns each LF into line_end; nothing else changes.
std::string to_line_ends(std::string_view text, std::string_view line_end);

// Copies text to out with each CR LF, lone CR and LF made line_end; returns the end of what it
// wrote. out has room for text.size() * line_end.size() bytes.
char* copy_translating(char* out, std::string_view text, std::string_view line_end);

// Copies text to out with each LF made line_end, CRs left as they are; returns the end. out has
// room for text.size() * line_end.size() bytes.
char* copy_with_line_ends(char* out, std::string_view text, std::string_view line_end);

}  // namespace varnel
