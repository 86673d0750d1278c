// The Edit Files tab in a real window: the list of .nvgt names, loading a file into the editor
// and saving it back as Latin-1.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform.h"
#include "tests/ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace varnel::test {
namespace {

// The confirmation every successful save shows.
const ShownBox SAVED{"Success", "Changes saved successfully!", wxICON_INFORMATION};

// The names the system lists for folder, in its own order.
std::vector<std::string> readdir_order(const fs::path& folder) {
    // Gives the order the tab's list is expected to follow; "." and ".." come back too but never
    // end in .nvgt.
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        ADD_FAILURE() << "cannot list " << folder;
        return names;
    }
    while (const dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

std::vector<std::string> items_of(const wxListBox& list) {
    std::vector<std::string> items;
    for (unsigned i = 0; i < list.GetCount(); ++i)
        items.push_back(list.GetString(i).utf8_string());
    return items;
}

// Turns each LF into PLATFORM_LINE_END, the form a saved file is expected to take on disk.
std::string with_platform_line_ends(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += PLATFORM_LINE_END;
        else
            out += c;
    }
    return out;
}

// Code points, so that a failure prints U+0080 and friends readably.
std::wstring text_of(const wxTextCtrl& editor) {
    return editor.GetValue().ToStdWstring();
}

// Each byte becomes the code point of the same value, as Latin-1 decoding does, e.g. byte 0x80
// becomes U+0080.
std::wstring latin1_wide(std::string_view bytes) {
    std::wstring out;
    for (const char c : bytes)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

class edit_tab_test : public frame_test {
protected:
    wxListBox& file_list() { return control<wxListBox>(frame->edit_tab(), "file_list"); }
    wxTextCtrl& edit_area() { return control<wxTextCtrl>(frame->edit_tab(), "edit_area"); }
    wxButton& save_btn() { return control<wxButton>(frame->edit_tab(), "save_btn"); }
    const std::optional<std::string>& selected_file_path() {
        return frame->edit_tab().selected_file_path();
    }

    // Selects the item shown as name, as a click on it would.
    void select(const wxString& name) {
        // Case-sensitive lookup, so an item differing only in case is never picked by mistake.
        const int index = file_list().FindString(name, true);
        ASSERT_NE(index, wxNOT_FOUND) << name.utf8_string();
        file_list().SetSelection(index);
        // SetSelection sends no event, so the list command is sent by hand to run the tab's
        // handler.
        send_command(&file_list(), wxEVT_LISTBOX, index, name);
    }
    void save() { send_command(&save_btn(), wxEVT_BUTTON); }
};

TEST_F(edit_tab_test, lists_nvgt_entries_of_the_working_folder_in_listing_order) {
    // Only top-level names ending exactly in lower-case .nvgt count: the bare .nvgt and the folder
    // x.nvgt are listed; X.NVGT, Mixed.Nvgt, a.nvgt.bak and sub/deep.nvgt are not.
    for (const char* name : {"b.nvgt", "a.nvgt", "X.NVGT", "Mixed.Nvgt", "a.nvgt.bak", ".nvgt",
                             "note.txt", "\xC3\xBC.nvgt", "z.bgt"})
        write_bytes(work() / name, "text\n");
    fs::create_directory(work() / "x.nvgt");
    write_bytes(work() / "sub" / "deep.nvgt", "below\n");

    make_frame();

    std::vector<std::string> expected;
    for (const std::string& name : readdir_order(work()))
        if (name.ends_with(".nvgt")) expected.push_back(name);
    // The list follows the system's listing order, not a sorted one.
    EXPECT_EQ(items_of(file_list()), expected);
    // Sorted only to compare the set of names apart from that order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected,
              (std::vector<std::string>{".nvgt", "a.nvgt", "b.nvgt", "x.nvgt", "\xC3\xBC.nvgt"}));

    // Nothing is selected or loaded until the user picks an item.
    EXPECT_EQ(file_list().GetSelection(), wxNOT_FOUND);
    EXPECT_TRUE(edit_area().GetValue().empty());
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(edit_tab_test, tab_layout) {
    make_frame();
    EXPECT_EQ(frame->edit_tab().GetParent()->GetParent(), frame);
    // Unsorted and single-selection, so item order is the listing order and one file is open at a
    // time.
    EXPECT_FALSE(file_list().HasFlag(wxLB_SORT));
    EXPECT_FALSE(file_list().HasMultipleSelection());
    EXPECT_TRUE(edit_area().IsMultiLine());
    EXPECT_TRUE(edit_area().IsEditable());
    EXPECT_EQ(save_btn().GetLabel(), "Save Changes");

    wxSizer* vbox = frame->edit_tab().GetSizer();
    ASSERT_NE(vbox, nullptr);
    // Proportions 1 and 2 give the editor twice the list's share of stretched height, checked
    // below.
    const struct {
        wxWindow* control;
        int proportion;
        int flags;
    } rows[] = {{&file_list(), 1, wxALL | wxEXPAND},
                {&edit_area(), 2, wxALL | wxEXPAND},
                {&save_btn(), 0, wxALL | wxCENTER}};
    ASSERT_EQ(vbox->GetItemCount(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const wxSizerItem* item = vbox->GetItem(i);
        EXPECT_EQ(item->GetWindow(), rows[i].control) << i;
        EXPECT_EQ(item->GetProportion(), rows[i].proportion) << i;
        EXPECT_EQ(item->GetFlag(), rows[i].flags) << i;
        EXPECT_EQ(item->GetBorder(), 5) << i;
    }
    frame->edit_tab().Layout();
    const wxRect button = save_btn().GetRect();
    // The centre flag puts the button's middle within a pixel of the page's middle.
    EXPECT_NEAR(button.x + button.width / 2, frame->edit_tab().GetClientSize().x / 2, 1);
    EXPECT_GT(edit_area().GetSize().y, file_list().GetSize().y);
}

TEST_F(edit_tab_test, loads_and_saves_latin1_with_line_end_translation) {
    std::string high;
    // Every byte from 0x80 to 0xFF, each expected to show as the code point of the same value.
    for (int b = 0x80; b <= 0xFF; ++b)
        high += static_cast<char>(b);
    const struct {
        const char* name;
        std::string on_disk;
        std::string text;  // as Latin-1 bytes, LF line ends
    } cases[] = {
        {"mixed_ends.nvgt", "A\r\nB\rC\n", "A\nB\nC\n"},
        {"high_bytes.nvgt", high + "\n" + high, high + "\n" + high},
        {"bom.nvgt", "\xEF\xBB\xBFx = 1;\n", "\xEF\xBB\xBFx = 1;\n"},
        {"empty.nvgt", "", ""},
        {"no_final_end.nvgt", "one\ntwo", "one\ntwo"},
        {"cr_pairs.nvgt", "\r\r\n\r", "\n\n\n"},
        {"controls.nvgt", "\t\x01\x1B\x7F\x0B\x0C", "\t\x01\x1B\x7F\x0B\x0C"},
    };
    // All files exist before the frame is built, so each appears in the list.
    for (const auto& c : cases)
        write_bytes(work() / c.name, c.on_disk);
    make_frame();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading turns CRLF, lone CR and LF each into one LF, so cr_pairs.nvgt becomes three LFs;
        // all other bytes, the leading ones of bom.nvgt included, stay as they are.
        select(c.name);
        EXPECT_EQ(selected_file_path(), (work() / c.name).string());
        EXPECT_EQ(text_of(edit_area()), latin1_wide(c.text));
        save();
        // The save writes each LF back as the platform line end, so mixed_ends.nvgt ends up with
        // uniform line ends.
        EXPECT_EQ(read_bytes(work() / c.name), with_platform_line_ends(c.text));
        EXPECT_TRUE(boxes.one_box(SAVED));
        // The save leaves the editor's text as it was.
        EXPECT_EQ(text_of(edit_area()), latin1_wide(c.text));
    }
}

TEST_F(edit_tab_test, every_selection_reloads_from_disk_discarding_edits) {
    write_bytes(work() / "a.nvgt", "on disk\n");
    make_frame();
    select("a.nvgt");
    edit_area().SetValue("typed, not saved");
    write_bytes(work() / "a.nvgt", "changed meanwhile\n");
    // Selecting the same item again rereads the disk, dropping the typing without asking.
    select("a.nvgt");
    EXPECT_EQ(edit_area().GetValue(), "changed meanwhile\n");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(edit_tab_test, nothing_happens_without_a_selection) {
    write_bytes(work() / "a.nvgt", "A\n");
    make_frame();
    edit_area().SetValue("typed");

    save();  // before any selection: nothing to save to
    // A list event with no selection changes nothing, neither the path nor the editor text.
    send_command(&file_list(), wxEVT_LISTBOX, wxNOT_FOUND, "");
    EXPECT_FALSE(selected_file_path().has_value());
    EXPECT_EQ(edit_area().GetValue(), "typed");

    select("a.nvgt");
    edit_area().SetValue("edited");
    // Clearing the selection keeps the file already open and the edited text; nothing is written.
    file_list().SetSelection(wxNOT_FOUND);
    send_command(&file_list(), wxEVT_LISTBOX, wxNOT_FOUND, "");
    EXPECT_EQ(selected_file_path(), (work() / "a.nvgt").string());
    EXPECT_EQ(edit_area().GetValue(), "edited");

    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(read_bytes(work() / "a.nvgt"), "A\n");
}

TEST_F(edit_tab_test, selection_opens_the_name_in_the_current_working_folder) {
    write_bytes(work() / "a.nvgt", "listed folder\n");
    write_bytes(work() / "later" / "a.nvgt", "working folder now\n");
    make_frame();
    {
        // The name is resolved against the working folder at selection time, not the one listed at
        // start-up.
        ScopedCwd moved(work() / "later");
        select("a.nvgt");
    }
    EXPECT_EQ(selected_file_path(), (work() / "later" / "a.nvgt").string());
    EXPECT_EQ(edit_area().GetValue(), "working folder now\n");
}

TEST_F(edit_tab_test, deleted_file_fails_to_load_then_save_creates_it) {
    write_bytes(work() / "a.nvgt", "first\n");
    make_frame();
    select("a.nvgt");
    // Removed after loading, so the next selection fails.
    fs::remove(work() / "a.nvgt");

    select("a.nvgt");
    EXPECT_TRUE(boxes.one_error({"a.nvgt"}));
    EXPECT_EQ(selected_file_path(), (work() / "a.nvgt").string());
    // The failed load points the path at a.nvgt but keeps the text, which came from that same
    // file, so the save below may recreate it.
    EXPECT_EQ(edit_area().GetValue(), "first\n");

    save();
    EXPECT_EQ(read_bytes(work() / "a.nvgt"), with_platform_line_ends("first\n"));
    EXPECT_TRUE(boxes.one_box(SAVED));
}

// A file that may be written but not read: the editor still shows the earlier file's text, which
// must not replace this one. Run unprivileged, where the file really cannot be read.
TEST_F(edit_tab_test, save_after_a_failed_load_leaves_the_unread_file_alone) {
    if (rerun_current_test_as_nobody()) return;
    write_bytes(work() / "a.nvgt", "first\n");
    write_bytes(work() / "b.nvgt", "kept\n");
    // Write-only: the load fails with permission denied while a save could still succeed.
    fs::permissions(work() / "b.nvgt", fs::perms::owner_write);
    make_frame();
    select("a.nvgt");

    select("b.nvgt");
    EXPECT_TRUE(boxes.one_error({"b.nvgt", "Permission denied"}));
    EXPECT_EQ(selected_file_path(), (work() / "b.nvgt").string());
    // The editor still holds a.nvgt's text while the path names b.nvgt; the save below is refused
    // instead of writing it.
    EXPECT_EQ(edit_area().GetValue(), "first\n");

    save();
    EXPECT_TRUE(boxes.one_box({"Error",
                               "Changes not saved. '" + (work() / "b.nvgt").string() +
                                   "' could not be loaded, so the editor does not show its text; "
                                   "saving would replace that file with other text.",
                               wxICON_ERROR}));
    // Read permission is restored only so the test can check the bytes.
    fs::permissions(work() / "b.nvgt", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_bytes(work() / "b.nvgt"), "kept\n");
    EXPECT_EQ(read_bytes(work() / "a.nvgt"), "first\n");

    // Once loaded, the file takes the editor's text as usual.
    select("b.nvgt");
    edit_area().SetValue("edited\n");
    save();
    EXPECT_TRUE(boxes.one_box(SAVED));
    EXPECT_EQ(read_bytes(work() / "b.nvgt"), with_platform_line_ends("edited\n"));
}

TEST_F(edit_tab_test, listed_folder_fails_to_load_and_to_save) {
    write_bytes(work() / "a.nvgt", "kept\n");
    // A folder with a .nvgt name is listed, fails to load, and a save neither replaces it nor
    // writes into it.
    fs::create_directory(work() / "x.nvgt");
    make_frame();
    select("a.nvgt");

    select("x.nvgt");
    EXPECT_TRUE(boxes.one_error({"x.nvgt"}));
    EXPECT_EQ(selected_file_path(), (work() / "x.nvgt").string());
    EXPECT_EQ(edit_area().GetValue(), "kept\n");

    save();
    EXPECT_TRUE(boxes.one_error({"x.nvgt"}));
    EXPECT_TRUE(fs::is_directory(work() / "x.nvgt"));
    EXPECT_TRUE(fs::is_empty(work() / "x.nvgt"));
}

// The file cannot be opened for writing, root or not: the save fails before anything is written
// and shows no confirmation.
TEST_F(edit_tab_test, save_that_cannot_open_the_file_writes_nothing) {
    write_bytes(work() / "a.nvgt", "listed\n");
    // gone loses its whole folder; now_a_file has its folder replaced by a plain file, so the
    // stored path runs through a file.
    for (const char* folder : {"gone", "now_a_file"})
        write_bytes(work() / folder / "a.nvgt", "original\n");
    make_frame();

    for (const char* folder : {"gone", "now_a_file"}) {
        SCOPED_TRACE(folder);
        {
            // Selected from inside the folder, so the stored path points into it.
            ScopedCwd there(work() / folder);
            select("a.nvgt");
        }
        edit_area().SetValue("replacement\n");
        fs::remove_all(work() / folder);
        if (std::string_view(folder) == "now_a_file") write_bytes(work() / folder, "a file\n");

        save();
        EXPECT_TRUE(boxes.one_error({"a.nvgt"}));
    }
    // Neither the folder nor a new file appears, and the plain file keeps its bytes.
    EXPECT_FALSE(fs::exists(work() / "gone"));
    EXPECT_EQ(read_bytes(work() / "now_a_file"), "a file\n");
}

// Run unprivileged, where the read-only file really refuses the write.
TEST_F(edit_tab_test, read_only_file_is_left_unchanged_without_confirmation) {
    if (rerun_current_test_as_nobody()) return;
    write_bytes(work() / "a.nvgt", "original\r\n");
    fs::permissions(work() / "a.nvgt", fs::perms::owner_read | fs::perms::group_read);
    make_frame();
    select("a.nvgt");
    // CRLF on disk shows as LF in the editor.
    EXPECT_EQ(edit_area().GetValue(), "original\n");
    edit_area().SetValue("changed\n");
    save();
    EXPECT_TRUE(boxes.one_error({"a.nvgt"}));
    // The file keeps its CRLF bytes; the error box takes the place of the confirmation.
    EXPECT_EQ(read_bytes(work() / "a.nvgt"), "original\r\n");
}

// The text control drops everything when its text holds U+0000, so such a file is refused rather
// than shown empty, where a save would wipe it.
TEST_F(edit_tab_test, file_with_a_nul_byte_is_not_loaded) {
    write_bytes(work() / "a.nvgt", "shown\n");
    // The explicit length 9 keeps the NUL and what follows it; the literal alone would stop at the
    // NUL.
    write_bytes(work() / "nul.nvgt", std::string("one\ntw\0o\n", 9));
    make_frame();
    select("a.nvgt");

    select("nul.nvgt");
    EXPECT_TRUE(boxes.one_error({"NUL byte"}));
    EXPECT_EQ(edit_area().GetValue(), "shown\n");
    // A save then goes back to the file the text came from; the refused file stays intact.
    EXPECT_EQ(selected_file_path(), (work() / "a.nvgt").string());
    edit_area().SetValue("edited\n");
    save();
    EXPECT_TRUE(boxes.one_box(SAVED));
    EXPECT_EQ(read_bytes(work() / "a.nvgt"), "edited\n");
    EXPECT_EQ(read_bytes(work() / "nul.nvgt"), std::string("one\ntw\0o\n", 9));
}

TEST_F(edit_tab_test, text_beyond_latin1_is_not_saved_and_the_character_is_named) {
    write_bytes(work() / "a.nvgt", "old\r\ncontent\r\n");
    make_frame();
    select("a.nvgt");

    const struct {
        wxString text;
        std::string message;
    } cases[] = {
        {wxString::FromUTF8("price\n10 \xE2\x82\xAC\n"),
         "Changes not saved. The character U+20AC '\xE2\x82\xAC' on line 2 cannot be stored in "
         "Latin-1."},
        {wxString::FromUTF8("\xC3\xA9t\xC3\xA9\n\n\nsmile \xF0\x9F\x98\x80 \xE2\x82\xAC"),
         "Changes not saved. The character U+1F600 '\xF0\x9F\x98\x80' on line 4 cannot be "
         "stored in Latin-1."},
    };
    // Only the first character that does not fit is named, with its code point and its line
    // counted from 1.
    for (const auto& c : cases) {
        edit_area().SetValue(c.text);
        save();
        EXPECT_TRUE(boxes.one_box({"Error", c.message, wxICON_ERROR}));
        // The file keeps its old bytes and the editor keeps the rejected text for correcting.
        EXPECT_EQ(read_bytes(work() / "a.nvgt"), "old\r\ncontent\r\n");
        EXPECT_EQ(edit_area().GetValue(), c.text);
    }
}

TEST_F(edit_tab_test, name_that_is_not_utf8_is_shown_as_latin1_and_opens) {
    write_bytes(work() / "caf\xE9.nvgt", "latin-1 name\n");
    make_frame();
    // The non-UTF-8 byte shows in the list as its Latin-1 character, encoded as UTF-8.
    ASSERT_EQ(items_of(file_list()), std::vector<std::string>{"caf\xC3\xA9.nvgt"});
    select(wxString::FromUTF8("caf\xC3\xA9.nvgt"));
    // The stored path keeps the original bytes of the name, not the shown form.
    EXPECT_EQ(selected_file_path(), (work() / "caf\xE9.nvgt").string());
    EXPECT_EQ(edit_area().GetValue(), "latin-1 name\n");
    EXPECT_TRUE(boxes.shown.empty());
}

// "caf\xE9.nvgt" (Latin-1) and "café.nvgt" (UTF-8) are shown alike; each item opens its own file.
TEST_F(edit_tab_test, names_shown_alike_open_their_own_files) {
    write_bytes(work() / "caf\xE9.nvgt", "latin-1 name\n");
    write_bytes(work() / "caf\xC3\xA9.nvgt", "utf-8 name\n");
    make_frame();
    ASSERT_EQ(file_list().GetCount(), 2u);
    std::set<std::string> opened;
    // Selected by index, since FindString would return the first of the two items that look alike.
    for (int index = 0; index < 2; ++index) {
        file_list().SetSelection(index);
        send_command(&file_list(), wxEVT_LISTBOX, index, file_list().GetString(index));
        ASSERT_TRUE(selected_file_path());
        opened.insert(*selected_file_path());
        // Each item loads its own file, checked against that file's bytes.
        EXPECT_EQ(edit_area().GetValue(), wxString(read_bytes(*selected_file_path())));
    }
    EXPECT_EQ(opened, (std::set<std::string>{(work() / "caf\xE9.nvgt").string(),
                                             (work() / "caf\xC3\xA9.nvgt").string()}));
    EXPECT_TRUE(boxes.shown.empty());
}

// A working folder whose absolute path is longer than the system allows cannot be listed, not
// even by root; the window still comes up, with an empty list, and says why once it is shown.
TEST_F(edit_tab_test, unlistable_working_folder_gives_an_empty_list_and_an_error_box) {
    // Made one step at a time: the whole path is too long for a single call.
    ScopedCwd deep(work());
    // Each step adds a slash and 200 characters, 201 in all; the loop goes on while the absolute
    // length is at most PATH_MAX, so the deepest folder ends beyond it.
    const std::string step(200, 'd');
    for (std::size_t length = work().native().size(); length <= PATH_MAX;
         length += 1 + step.size()) {
        // Relative names keep each call short even as the absolute path grows.
        fs::create_directory(step);
        fs::current_path(step);
    }
    write_bytes("b.nvgt", "B\n");

    // Built directly with new, so the first check runs before any event is handled.
    frame = new MainFrame(nullptr, MAIN_TITLE);
    EXPECT_TRUE(boxes.shown.empty()) << "no box while the window is being built";
    // The error box comes only once pending events run.
    wxYield();
    EXPECT_TRUE(boxes.one_error({"Cannot list the working folder"}));
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(file_list().GetCount(), 0u);
}

}  // namespace
}  // namespace varnel::test
