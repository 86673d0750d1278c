#include "ui/main_frame.h"

#include <wx/notebook.h>

namespace varnel {

void MainFrame::make_convert_tab(wxNotebook* notebook) {
    convert_panel = new wxPanel(notebook);
}

}  // namespace varnel
