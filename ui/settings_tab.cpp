#include "ui/main_frame.h"

#include <wx/notebook.h>

namespace varnel {

void MainFrame::make_settings_tab(wxNotebook* notebook) {
    settings_panel = new wxPanel(notebook);
}

}  // namespace varnel
