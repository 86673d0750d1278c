#pragma once

#include <string>
#include <string_view>

#include <wx/string.h>

namespace varnel {

// The one seam between the toolkit's strings and the engine's bytes: the editor's Latin-1 text,
// and the engine's UTF-8 (or raw) names and messages.

// Latin-1 bytes to a wxString, one character per byte.
wxString latin1_to_wx(std::string_view bytes);

// A wxString to Latin-1 bytes. Throws std::runtime_error naming the first character above
// U+00FF and its line (1-based) when the text cannot be stored in Latin-1.
std::string wx_to_latin1(const wxString& text);

// Engine text (UTF-8 or raw bytes from the file system) to a wxString for display. Text that is
// not valid UTF-8 is shown whole by its Latin-1 characters, so nothing of it is lost.
wxString from_engine(std::string_view text);

// A wxString (a path from a control) to the file system's bytes, as UTF-8. A text that
// from_engine showed through its Latin-1 fallback does not come back to the same bytes.
std::string to_engine(const wxString& text);

}  // namespace varnel
