#include "ui/accessibility.h"

#include <wx/filename.h>
#include <wx/filepicker.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtk/gtk.h>

namespace varnel {

namespace {

void for_each_widget(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
    visit(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            for_each_widget(child, *static_cast<const std::function<void(GtkWidget*)>*>(data));
        },
        const_cast<std::function<void(GtkWidget*)>*>(&visit));
}

// Gives the name (and the description, unless empty) to control's own native widget and to every
// widget inside it that takes focus or is a combo box: a combo box hands its focus to an inner
// toggle button, and screen readers present it with the combo box around it.
void set_accessible_name(wxWindow* control, const wxString& name, const wxString& description) {
    auto* root = static_cast<GtkWidget*>(control->GetHandle());
    for_each_native_widget(control, [&](GtkWidget* widget) {
        if (widget != root && !gtk_widget_get_can_focus(widget) && !GTK_IS_COMBO_BOX(widget))
            return;
        AtkObject* accessible = gtk_widget_get_accessible(widget);
        atk_object_set_name(accessible, name.utf8_str());
        if (!description.empty()) atk_object_set_description(accessible, description.utf8_str());
    });
}

void name_picker_after_folder(wxDirPickerCtrl* picker) {
    // "(None)" is what the picker itself shows while no folder is chosen.
    const wxString path = picker->GetPath();
    const wxString name = "Select Directory: " + (path.empty() ? wxString("(None)") : path);
    set_accessible_name(picker, name, {});
    // The native picker (GTK's file chooser button) sits inside wx's own container.
    set_accessible_name(picker->GetPickerCtrl(), name, {});
}

// GTK's file chooser button makes its combo box insensitive while its folder dialog is open, which
// leaves its window with no focus at all once the dialog closes: the focus was on the combo box's
// toggle button, the one way to open the dialog from the keyboard.
void refocus_when_sensitive(GObject* combo, GParamSpec*, gpointer) {
    GtkWidget* widget = GTK_WIDGET(combo);
    if (!gtk_widget_get_sensitive(widget)) return;
    GtkWidget* window = gtk_widget_get_toplevel(widget);
    if (GTK_IS_WINDOW(window) && !gtk_window_get_focus(GTK_WINDOW(window)))
        gtk_widget_grab_focus(widget);
}

// Names a message box by its title, which wx sets from the caption before the box is mapped.
gboolean name_box_by_title(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_MESSAGE_DIALOG(object)) return TRUE;
    const gchar* title = gtk_window_get_title(GTK_WINDOW(object));
    if (title && *title) atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(object)), title);
    return TRUE;  // stay installed
}

// Turns GTK's line wrapping back off whenever wx turns it on (it does so each time it measures
// the label).
void unwrap_again(GObject* label, GParamSpec*, gpointer) {
    if (gtk_label_get_line_wrap(GTK_LABEL(label))) gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
}

}  // namespace

void for_each_native_widget(wxWindow* control, const std::function<void(GtkWidget*)>& visit) {
    for_each_widget(static_cast<GtkWidget*>(control->GetHandle()), visit);
}

void make_folder_picker_accessible(wxDirPickerCtrl* picker) {
    name_picker_after_folder(picker);
    for_each_native_widget(picker, [](GtkWidget* widget) {
        if (GTK_IS_COMBO_BOX(widget))
            g_signal_connect(widget, "notify::sensitive", G_CALLBACK(refocus_when_sensitive),
                             nullptr);
    });
    picker->Bind(wxEVT_DIRPICKER_CHANGED, [picker](wxFileDirPickerEvent& event) {
        name_picker_after_folder(picker);
        event.Skip();
    });
}

void name_file_list(wxListBox* list) {
    set_accessible_name(list, ".nvgt files in the working folder", {});
}

void name_editor(wxTextCtrl* editor, const wxString& loaded_file) {
    if (loaded_file.empty())
        set_accessible_name(editor, "Editor: no file loaded", {});
    else
        set_accessible_name(editor, "Editor: " + wxFileName(loaded_file).GetFullName(),
                            loaded_file);
}

void name_about_page(wxWindow* page) {
    set_accessible_name(page, "About", {});
}

void keep_unwrapped(wxStaticText* label) {
    auto* widget = static_cast<GtkWidget*>(label->GetHandle());
    gtk_label_set_line_wrap(GTK_LABEL(widget), FALSE);
    g_signal_connect(widget, "notify::wrap", G_CALLBACK(unwrap_again), nullptr);
}

void announce_boxes_by_caption() {
    // wx builds the GTK box only inside ShowModal, after any wxModalDialogHook has run, so the
    // box is named when GTK maps it. One hook for the whole process.
    static const bool installed = [] {
        g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist from here on; kept for good
        g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, name_box_by_title,
                                   nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace varnel
