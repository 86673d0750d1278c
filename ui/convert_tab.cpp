/*
 * Builds the conversion page, a folder picker above a centred button. A click passes the picked
 * path as UTF-8, together with the fixed replacement file name "infos.txt", to run_conversion, and
 * the outcome picks which message box is shown.
 */
#include "ui/convert_tab.h"

#include <wx/filepicker.h>
#include <wx/notebook.h>

#include "ui/accessibility.h"
#include "ui/string_bridge.h"

namespace varnel {

ConvertTab::ConvertTab(wxNotebook* notebook, const TabContext& context)
    : wxPanel(notebook), log(context.log) {
    auto* vbox = new wxBoxSizer(wxVERTICAL);
    dir_picker = new wxDirPickerCtrl(this, wxID_ANY, wxEmptyString, "Select Directory");
    dir_picker->SetName("dir_picker");
    make_folder_picker_accessible(dir_picker);
    start_btn = new wxButton(this, wxID_ANY, "Start Conversion");
    start_btn->SetName("start_btn");
    // Through bind_guarded, an exception from the handler becomes an ERROR log record and an
    // "Error" box instead of leaving the main loop.
    bind_guarded(start_btn, wxEVT_BUTTON, log, this, &ConvertTab::on_start_conversion);
    vbox->Add(dir_picker, 0, wxALL | wxEXPAND, 5);
    vbox->Add(start_btn, 0, wxALL | wxCENTER, 5);
    SetSizer(vbox);
}

void ConvertTab::on_start_conversion(wxCommandEvent&) {
    const std::string dir_path = to_engine(dir_picker->GetPath());
    const ConversionResult result = run_conversion(dir_path, "infos.txt", log);
    // Each failure outcome shows its own box and returns; only complete falls through to the
    // summary.
    switch (result.outcome) {
        case ConversionOutcome::not_a_folder:
            wxMessageBox("Select a valid directory.", "Error", wxOK | wxICON_ERROR);
            return;
        case ConversionOutcome::nothing_renamed:
            wxMessageBox("No .bgt files found to rename.", "Info", wxOK | wxICON_INFORMATION);
            return;
        case ConversionOutcome::no_replacements:
            wxMessageBox("Replacement file 'infos.txt' not found or invalid.", "Error",
                         wxOK | wxICON_ERROR);
            return;
        case ConversionOutcome::complete:
            break;
    }
    const ConversionTotals& totals = result.totals;
    // For example, 3 renamed, 5 processed, 12 lines and 40 words give "Renamed 3 files.",
    // "Processed 5 files.", "Lines changed: 12" and "Words replaced: 40" on four lines.
    const std::string summary = "Renamed " + std::to_string(result.renamed_count) +
                                " files.\nProcessed " + std::to_string(totals.files_done) +
                                " files.\nLines changed: " + std::to_string(totals.lines_changed) +
                                "\nWords replaced: " + std::to_string(totals.words_replaced);
    wxMessageBox(summary, "Conversion Complete", wxOK | wxICON_INFORMATION);
}

}  // namespace varnel
