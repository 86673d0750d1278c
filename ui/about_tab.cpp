/*
 * Builds the About page as a single label holding about_text, kept unwrapped and centred in a
 * vertical sizer with a 5-pixel border, on a panel named for screen readers.
 */
#include "ui/about_tab.h"

#include <wx/notebook.h>

#include "ui/accessibility.h"

namespace varnel {

namespace {

// UTF-8; the em dash and the two pictographs are the only characters outside ASCII.
constexpr const char* about_text =
    "Varnel Converter\n"
    "Version 1.0\n"
    "Developed by: Orlisk\n"
    "\n"
    "Hello everyone!\n"
    "I'm Orlisk, a blind game developer dedicated to creating unique and accessible experiences "
    "for all.\n"
    "Beyond crafting innovative games, I pour my passion into music\u2014writing lyrics, creating "
    "beats, and mastering the art of audio production.\n"
    "\n"
    "Stay connected and explore my work:\n"
    "\U0001F310 Website: https://orlisk.example.com\n"
    "\U0001F4E2 Telegram Channel: https://t.me/orlisk_news\n"
    "\n"
    "Thank you for using Varnel Converter. Your support inspires me to push boundaries and "
    "continue developing tools that make a difference!";

}  // namespace

AboutTab::AboutTab(wxNotebook* notebook) : wxPanel(notebook) {
    auto* vbox = new wxBoxSizer(wxVERTICAL);
    // FromUTF8 decodes the non-ASCII characters correctly, independent of the locale's encoding.
    auto* about_label = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(about_text));
    keep_unwrapped(about_label);
    name_about_page(this);
    // Proportion 0 keeps the label at its natural height. wxCENTER centres it across the page's
    // width.
    vbox->Add(about_label, 0, wxALL | wxCENTER, 5);
    SetSizer(vbox);
}

}  // namespace varnel
