#pragma once

#include <functional>

#include <wx/defs.h>
#include <wx/string.h>

class wxDirPickerCtrl;
class wxListBox;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace varnel {

// What a screen reader is told (over GTK's accessibility objects) where GTK's defaults say
// nothing useful. Nothing visible changes.

// Names the folder picker "Select Directory: " and the folder chosen now, on every widget of it
// that takes focus, and keeps the name current as the user picks another folder. Gives the
// keyboard focus back to the picker when its "Other…" folder dialog closes.
void make_folder_picker_accessible(wxDirPickerCtrl* picker);

// Names the Edit Files list after what it lists.
void name_file_list(wxListBox* list);

// Names the editor after the file whose text it holds (its full path as description); an empty
// path: no file loaded yet.
void name_editor(wxTextCtrl* editor, const wxString& loaded_file);

// Names the About page, which takes focus itself since it holds no control that does, by its
// caption. No description: a screen reader reads the page's label along with the page already.
void name_about_page(wxWindow* page);

// Keeps the label's lines unbroken at any width. wx turns GTK's line wrapping on and sizes the
// label for its unwrapped text, so a label narrower than its longest line would lose its last
// lines at the bottom.
void keep_unwrapped(wxStaticText* label);

// Calls visit on control's own native widget and on every GTK widget inside it, GTK's internal
// children included (a combo box's toggle button is one).
void for_each_native_widget(wxWindow* control, const std::function<void(GtkWidget*)>& visit);

// From the first call on, every message box of the process is announced by its caption: GTK
// names a box after its kind ("Information", "Error") instead.
void announce_boxes_by_caption();

}  // namespace varnel
