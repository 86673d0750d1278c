#include "tests/ui/ui_test_support.h"

#include <ostream>

namespace varnel::test {

void PrintTo(const ShownBox& box, std::ostream* os) {
    *os << "{caption \"" << box.caption << "\", message \"" << box.message << "\", icon 0x"
        << std::hex << box.icon << std::dec << "}";
}

BoxRecorder::BoxRecorder() { Register(); }

BoxRecorder::~BoxRecorder() { Unregister(); }

int BoxRecorder::Enter(wxDialog* dialog) {
    auto* box = dynamic_cast<wxMessageDialog*>(dialog);
    if (!box) {
        ADD_FAILURE() << "unexpected dialog: " << dialog->GetTitle().utf8_string();
        return wxID_CANCEL;
    }
    shown.push_back({box->GetCaption().utf8_string(), box->GetMessage().utf8_string(),
                     box->GetMessageDialogStyle() & wxICON_MASK});
    return wxID_OK;
}

void send_command(wxWindow* control, wxEventType type, int number, const wxString& text) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(number);
    event.SetString(text);
    control->ProcessWindowEvent(event);
}

FrameTest::FrameTest() : cwd_(std::make_unique<ScopedCwd>(work_.path())) {}

FrameTest::~FrameTest() {
    if (frame) {
        frame->Destroy();
        wxYield();  // runs the deferred delete, closing app.log before the folder goes
    }
    cwd_.reset();
}

MainFrame& FrameTest::make_frame() {
    frame = new MainFrame(nullptr, MAIN_TITLE);
    wxYield();
    return *frame;
}

std::string FrameTest::app_log() const { return read_bytes(work_.path() / "app.log"); }

}  // namespace varnel::test
