// What a screen reader is told, read from GTK's accessible objects (ATK), which GTK builds with
// no screen reader running.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filepicker.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtk/gtk.h>

#include "tests/ui/ui_test_support.h"
#include "ui/accessibility.h"

namespace varnel::test {
namespace {

namespace fs = std::filesystem;

// The controls under test, found by the names their tabs give them.
wxDirPickerCtrl* dir_picker(MainFrame& frame) {
    return &control<wxDirPickerCtrl>(frame.convert_tab(), "dir_picker");
}
wxButton* start_btn(MainFrame& frame) {
    return &control<wxButton>(frame.convert_tab(), "start_btn");
}
wxListBox* file_list(MainFrame& frame) {
    return &control<wxListBox>(frame.edit_tab(), "file_list");
}
wxTextCtrl* edit_area(MainFrame& frame) {
    return &control<wxTextCtrl>(frame.edit_tab(), "edit_area");
}
wxButton* save_btn(MainFrame& frame) {
    return &control<wxButton>(frame.edit_tab(), "save_btn");
}
wxCheckBox* backup_checkbox(MainFrame& frame) {
    return &control<wxCheckBox>(frame.settings_tab(), "backup_checkbox");
}

std::string text_of(const char* text) {
    // A null text becomes empty, so an unset name or description compares equal to "".
    return text ? text : "";
}

AtkObject* accessible_of(GtkWidget* widget) {
    return gtk_widget_get_accessible(widget);
}

// The widgets of control that are shown and take keyboard focus.
std::vector<GtkWidget*> focus_stops(wxWindow* control) {
    std::vector<GtkWidget*> stops;
    // A control built from several GTK widgets gives one stop for each visible, focusable widget
    // among them.
    for_each_native_widget(control, [&](GtkWidget* widget) {
        if (gtk_widget_get_visible(widget) && gtk_widget_get_can_focus(widget))
            stops.push_back(widget);
    });
    return stops;
}

// Picks the folder as the user does: the native picker has changed its path and sends its event.
void pick_folder(MainFrame& frame, const fs::path& folder) {
    // The path is set before the event is sent, so a handler that reads the picker sees the new
    // folder; the event comes from the native picker control, as a real choice would.
    dir_picker(frame)->SetPath(folder.string());
    wxWindow* native = dir_picker(frame)->GetPickerCtrl();
    wxFileDirPickerEvent event(wxEVT_DIRPICKER_CHANGED, native, native->GetId(), folder.string());
    native->ProcessWindowEvent(event);
}

void select_entry(MainFrame& frame, const std::string& name) {
    // SetSelection sends no event, so the list command is sent by hand with the index and text
    // that a click would carry.
    const int index = file_list(frame)->FindString(name);
    ASSERT_NE(index, wxNOT_FOUND) << name;
    file_list(frame)->SetSelection(index);
    send_command(file_list(frame), wxEVT_LISTBOX, index, name);
}

// One expected announcement: what labels failure messages, control is searched for focus stops,
// and each stop must tell name and description.
struct Named {
    const char* what;
    wxWindow* control;
    std::string name;
    std::string description;  // empty: none
};

void expect_named(const std::vector<Named>& table) {
    for (const Named& row : table) {
        const std::vector<GtkWidget*> stops = focus_stops(row.control);
        // An empty list is reported, and the loop below then checks nothing for that row.
        EXPECT_FALSE(stops.empty()) << row.what << " takes no focus";
        for (GtkWidget* stop : stops) {
            AtkObject* accessible = accessible_of(stop);
            EXPECT_EQ(text_of(atk_object_get_name(accessible)), row.name)
                << row.what << ", " << G_OBJECT_TYPE_NAME(stop);
            EXPECT_EQ(text_of(atk_object_get_description(accessible)), row.description)
                << row.what << ", " << G_OBJECT_TYPE_NAME(stop);
        }
    }
}

// One thing told: the role of the object that tells it, and the text.
struct Told {
    AtkRole role;
    std::string text;
};

// Every name and description that object and the objects inside it tell.
std::vector<Told> told_within(AtkObject* object) {
    std::vector<Told> told;
    const AtkRole role = atk_object_get_role(object);
    // Name first, then description; null and empty texts are dropped, and the role recorded is the
    // teller's own.
    for (const char* text : {atk_object_get_name(object), atk_object_get_description(object)})
        if (text && *text) told.push_back({role, text});
    for (int i = 0; i < atk_object_get_n_accessible_children(object); ++i) {
        // Each child comes back with its own reference, released once its subtree is walked; the
        // walk is depth-first, parents before children.
        AtkObject* child = atk_object_ref_accessible_child(object, i);
        for (Told& inner : told_within(child))
            told.push_back(std::move(inner));
        g_object_unref(child);
    }
    return told;
}

TEST_F(frame_test, every_focus_stop_tells_what_it_is_and_follows_the_folder_and_the_file) {
    // The .nvgt file exists before the frame is built, since the list is filled from the working
    // folder; project stays empty until it is picked.
    write_bytes(work() / "story.nvgt", "void main() {}\n");
    fs::create_directory(work() / "project");
    MainFrame& frame = make_frame();
    auto* about_label = find_child<wxStaticText>((&frame.about_tab()));
    ASSERT_NE(about_label, nullptr);
    const std::string about_text = about_label->GetLabel().utf8_string();

    // Names before any folder or file is chosen: the picker says (None) and the editor says no
    // file is loaded.
    expect_named({
        {"folder picker", dir_picker(frame), "Select Directory: (None)", ""},
        {"Start Conversion", start_btn(frame), "Start Conversion", ""},
        {"file list", file_list(frame), ".nvgt files in the working folder", ""},
        {"editor", edit_area(frame), "Editor: no file loaded", ""},
        {"Save Changes", save_btn(frame), "Save Changes", ""},
        {"Create Backups", backup_checkbox(frame), "Create Backups", ""},
        // The page holds no control that takes focus, so the page itself takes it.
        {"About page", (&frame.about_tab()), "About", ""},
    });
    // A screen reader reads the page's labels along with the page: the text is told there once,
    // by the label.
    const std::vector<Told> about_told =
        told_within(accessible_of(static_cast<GtkWidget*>(frame.about_tab().GetHandle())));
    // Exactly once: the page object must not also tell the label's whole text as its own name or
    // description.
    EXPECT_EQ(std::count_if(about_told.begin(), about_told.end(),
                            [&](const Told& told) { return told.text == about_text; }),
              1);
    // And that single telling comes from an object in the label role.
    EXPECT_TRUE(std::any_of(about_told.begin(), about_told.end(), [&](const Told& told) {
        return told.role == ATK_ROLE_LABEL && told.text == about_text;
    }));

    // The notebook's focus lands on the tab of the page shown, told by its caption.
    auto* notebook = find_child<wxNotebook>(&frame);
    // The notebook's accessible children are its tabs, one per page in page order, each named by
    // its caption.
    AtkObject* tabs = accessible_of(static_cast<GtkWidget*>(notebook->GetHandle()));
    std::vector<std::string> captions;
    for (int i = 0; i < atk_object_get_n_accessible_children(tabs); ++i) {
        AtkObject* tab = atk_object_ref_accessible_child(tabs, i);
        EXPECT_EQ(atk_object_get_role(tab), ATK_ROLE_PAGE_TAB);
        captions.push_back(text_of(atk_object_get_name(tab)));
        g_object_unref(tab);
    }
    EXPECT_EQ(captions,
              (std::vector<std::string>{"Convert Files", "Edit Files", "Settings", "About"}));

    // Nothing else in the window takes focus without a name.
    for (GtkWidget* stop : focus_stops(&frame)) {
        // The notebook itself is skipped: its focus is told through the page tabs checked above.
        if (GTK_IS_NOTEBOOK(stop)) continue;
        EXPECT_NE(text_of(atk_object_get_name(accessible_of(stop))), "")
            << G_OBJECT_TYPE_NAME(stop);
    }

    pick_folder(frame, work() / "project");
    select_entry(frame, "story.nvgt");
    // No box was shown, so the file loaded without error.
    ASSERT_TRUE(boxes.shown.empty());
    const std::string story = (work() / "story.nvgt").string();
    // After the choices the picker tells the full folder, and the editor tells the file name with
    // its full path as description.
    expect_named({
        {"folder picker", dir_picker(frame), "Select Directory: " + (work() / "project").string(),
         ""},
        {"editor", edit_area(frame), "Editor: story.nvgt", story},
    });
}

// Pumps events until done() holds or about two seconds have passed; returns done().
bool wait_until(const std::function<bool()>& done) {
    // Each pass yields to pending events and sleeps 10 ms; 200 passes give the two seconds.
    for (int i = 0; i < 200 && !done(); ++i) {
        wxYield();
        wxMilliSleep(10);
    }
    // Checked once more, so a condition met during the last pass still counts.
    return done();
}

// The folder dialog of the picker while it is shown, or nullptr.
GtkWidget* shown_folder_dialog() {
    GtkWidget* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // The list holds the toplevels without extra references, so only the list itself is freed;
    // with several visible dialogs the last one wins.
    for (GList* item = windows; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)))
            dialog = GTK_WIDGET(item->data);
    g_list_free(windows);
    return dialog;
}

TEST_F(frame_test,
       the_folder_dialog_gives_the_focus_back_to_the_picker_which_tells_the_new_folder) {
    const fs::path project = work() / "project";
    fs::create_directory(project);
    MainFrame& frame = make_frame();
    auto* window = GTK_WINDOW(frame.GetHandle());
    // Focus arrives through the event loop, so the test waits for GTK to report a focused widget
    // before reading its name.
    dir_picker(frame)->GetPickerCtrl()->SetFocus();
    ASSERT_TRUE(wait_until([&] { return gtk_window_get_focus(window) != nullptr; }));
    GtkWidget* focused = gtk_window_get_focus(window);
    ASSERT_EQ(text_of(atk_object_get_name(accessible_of(focused))), "Select Directory: (None)");

    // "Other…" in the picker's list opens the dialog, as Enter on it does.
    GtkComboBox* combo = nullptr;
    // The last combo box among the picker's GTK widgets is the one used.
    for_each_native_widget(dir_picker(frame), [&](GtkWidget* widget) {
        if (GTK_IS_COMBO_BOX(widget)) combo = GTK_COMBO_BOX(widget);
    });
    ASSERT_NE(combo, nullptr);
    // Looked up in GTK's own translations, so the match holds in whatever language GTK shows its
    // rows.
    const std::string other = g_dgettext("gtk30", "Other…");
    GtkTreeModel* rows = gtk_combo_box_get_model(combo);
    GtkTreeIter row;
    bool found = false;
    for (bool more = gtk_tree_model_get_iter_first(rows, &row); more;
         more = gtk_tree_model_iter_next(rows, &row)) {
        gchar* shown = nullptr;
        gtk_tree_model_get(rows, &row, 1, &shown, -1);  // the text column
        // A row whose text column is unset gives null and cannot match.
        found = shown && other == shown;
        g_free(shown);
        if (found) break;
    }
    ASSERT_TRUE(found) << "no row \"" << other << "\"";
    gtk_combo_box_set_active_iter(combo, &row);
    ASSERT_TRUE(wait_until([] { return shown_folder_dialog() != nullptr; }));

    GtkWidget* dialog = shown_folder_dialog();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), project.c_str());
    // Accept only once the chooser reports project as its current folder, so the accepted answer
    // is that folder.
    ASSERT_TRUE(wait_until([&] {
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        const bool there = folder && project == folder;
        g_free(folder);
        return there;
    }));
    // Accepting closes the dialog; the checks below then see where the focus went and what the
    // picker holds.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(wait_until([] { return shown_folder_dialog() == nullptr; }));

    // The same widget pointer as before the dialog, now telling the chosen folder.
    EXPECT_EQ(gtk_window_get_focus(window), focused);
    EXPECT_EQ(dir_picker(frame)->GetPath().utf8_string(), project.string());
    EXPECT_EQ(text_of(atk_object_get_name(accessible_of(focused))),
              "Select Directory: " + project.string());
}

// One message box as a screen reader gets it.
struct ToldBox {
    std::string name;
    std::vector<std::string> labels;  // the names of the labels inside it, in order
};

// While alive, lets every message box really show and, once GTK has mapped it, reads what its
// accessible object tells and closes it with OK.
class BoxReader {
public:
    // GLib calls read_and_close about every 10 ms whenever the default main context is iterated,
    // until the destructor removes the source.
    BoxReader() : timer_(g_timeout_add(10, &BoxReader::read_and_close, this)) {}
    ~BoxReader() { g_source_remove(timer_); }
    BoxReader(const BoxReader&) = delete;
    BoxReader& operator=(const BoxReader&) = delete;

    std::vector<ToldBox> told;

private:
    // Depth-first, so labels come in the order of the accessible tree; labels with an empty name
    // are skipped.
    static void collect_labels(AtkObject* object, std::vector<std::string>& labels) {
        if (atk_object_get_role(object) == ATK_ROLE_LABEL) {
            const std::string name = text_of(atk_object_get_name(object));
            if (!name.empty()) labels.push_back(name);
        }
        for (int i = 0; i < atk_object_get_n_accessible_children(object); ++i) {
            AtkObject* child = atk_object_ref_accessible_child(object, i);
            collect_labels(child, labels);
            g_object_unref(child);
        }
    }

    static gboolean read_and_close(gpointer data) {
        auto* reader = static_cast<BoxReader*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            auto* window = static_cast<GtkWidget*>(item->data);
            // Skips windows that are not message dialogs, not yet mapped, or already marked, so a
            // box still open on a later tick is not told twice.
            if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_mapped(window) ||
                g_object_get_data(G_OBJECT(window), "varnel-read"))
                continue;
            // Any non-null pointer serves as the mark; the window itself is used.
            g_object_set_data(G_OBJECT(window), "varnel-read", window);
            ToldBox box;
            AtkObject* accessible = accessible_of(window);
            box.name = text_of(atk_object_get_name(accessible));
            collect_labels(accessible, box.labels);
            reader->told.push_back(box);
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
        }
        g_list_free(windows);
        // Continuing keeps the timer alive for later boxes, such as the second one in the start-up
        // case.
        return G_SOURCE_CONTINUE;
    }

    // Destroyed after the destructor body has removed the timer, so no read runs once for_real_ is
    // gone.
    DialogsShownForReal for_real_;
    guint timer_;
};

// What a box must tell: its caption as the dialog's name and a label whose text starts with
// message_start.
struct ExpectedBox {
    std::string caption;
    std::string message_start;
};

struct BoxCase {
    const char* what;
    // prepare runs before the reader and the frame exist, so start-up already sees what it lays
    // out.
    std::function<void(const fs::path& work)> prepare;
    std::function<void(MainFrame&, const fs::path& work)> act;  // after the frame is up
    std::vector<ExpectedBox> boxes;
};

// gtest prints a parameter through PrintTo, so failures name the row by its what text.
void PrintTo(const BoxCase& row, std::ostream* os) {
    *os << row.what;
}

void press(wxWindow* button) {
    send_command(button, wxEVT_BUTTON);
}

// Converts the folder "tree" of the working folder.
void convert_tree(MainFrame& frame, const fs::path& work) {
    pick_folder(frame, work / "tree");
    press(start_btn(frame));
}

// Each row lists its boxes in the order they are shown; only the start of each message is fixed,
// since the rest of some messages is not pinned here.
const BoxCase box_cases[] = {
    {"no folder picked",
     [](const fs::path&) {},
     [](MainFrame& frame, const fs::path&) { press(start_btn(frame)); },
     {{"Error", "Select a valid directory."}}},
    {"nothing to rename",
     [](const fs::path& work) { fs::create_directory(work / "tree"); },
     convert_tree,
     {{"Info", "No .bgt files found to rename."}}},
    {"no replacement file",
     [](const fs::path& work) {
         // A .bgt file to rename, but no infos.txt in the working folder.
         fs::create_directory(work / "tree");
         write_bytes(work / "tree" / "a.bgt", "x\n");
     },
     convert_tree,
     {{"Error", "Replacement file 'infos.txt' not found or invalid."}}},
    {"conversion complete",
     [](const fs::path& work) {
         fs::create_directory(work / "tree");
         write_bytes(work / "tree" / "a.bgt", "x\n");
         // One line, x becoming y, in one renamed and processed file: every count in the expected
         // text is 1.
         write_bytes(work / "infos.txt", "a=x b=y\n");
     },
     convert_tree,
     {{"Conversion Complete",
       "Renamed 1 files.\nProcessed 1 files.\nLines changed: 1\nWords replaced: 1"}}},
    {"editor saved",
     [](const fs::path& work) { write_bytes(work / "a.nvgt", "x\n"); },
     [](MainFrame& frame, const fs::path&) {
         select_entry(frame, "a.nvgt");
         press(save_btn(frame));
     },
     {{"Success", "Changes saved successfully!"}}},
    {"error out of a handler",
     [](const fs::path& work) { fs::create_directory(work / "d.nvgt"); },
     [](MainFrame& frame, const fs::path&) { select_entry(frame, "d.nvgt"); },
     {{"Error", "Cannot "}}},
    {"start-up problem, then a setting that cannot be saved",
     [](const fs::path& work) { fs::create_directory(work / "settings.json"); },
     [](MainFrame& frame, const fs::path&) {
         // settings.json is a folder: one box comes at start-up and another when the changed
         // setting cannot be saved.
         backup_checkbox(frame)->SetValue(true);
         send_command(backup_checkbox(frame), wxEVT_CHECKBOX, 1);
     },
     {{"Error", "The settings in settings.json cannot be used"}, {"Error", "Cannot "}}},
};

class message_box_test : public frame_test, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(message_box_test, is_announced_by_its_caption_then_its_text) {
    const BoxCase& row = GetParam();
    row.prepare(work());
    // The reader is made before the frame, so a box shown while the frame comes up is read too.
    BoxReader reader;
    MainFrame& frame = make_frame();
    row.act(frame, work());
    // One reading per box shown, in the order shown.
    ASSERT_EQ(reader.told.size(), row.boxes.size());
    for (std::size_t i = 0; i < row.boxes.size(); ++i) {
        const ToldBox& told = reader.told[i];
        EXPECT_EQ(told.name, row.boxes[i].caption) << "box " << i;
        const std::string& start = row.boxes[i].message_start;
        // Any label may hold the text, so all collected labels are searched, not only the first.
        EXPECT_TRUE(std::any_of(told.labels.begin(), told.labels.end(),
                                [&](const std::string& label) { return label.starts_with(start); }))
            << "box " << i << " tells no text starting with \"" << start << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(every_box, message_box_test, ::testing::ValuesIn(box_cases),
                         [](const ::testing::TestParamInfo<BoxCase>& info) {
                             std::string name;
                             // Test names allow only letters, digits and underscores: "no folder
                             // picked" becomes no_folder_picked; the unsigned cast keeps isalnum
                             // defined for bytes above 127.
                             for (const char c : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
}  // namespace varnel::test
