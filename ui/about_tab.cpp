#include "ui/main_frame.h"

#include <wx/notebook.h>

namespace varnel {

void MainFrame::make_about_tab(wxNotebook* notebook) {
    about_panel = new wxPanel(notebook);
}

}  // namespace varnel
