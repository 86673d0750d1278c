#include "ui/main_frame.h"

namespace varnel {

MainFrame::MainFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(900, 700)) {}

}  // namespace varnel
