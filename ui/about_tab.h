#pragma once

#include <wx/wx.h>

class wxNotebook;

namespace varnel {

// The "About" page: one fixed text, with nothing to act on.
class AboutTab : public wxPanel {
public:
    explicit AboutTab(wxNotebook* notebook);
};

}  // namespace varnel
