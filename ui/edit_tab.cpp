#include "ui/main_frame.h"

#include <wx/notebook.h>

namespace varnel {

void MainFrame::make_edit_tab(wxNotebook* notebook) {
    edit_panel = new wxPanel(notebook);
}

}  // namespace varnel
