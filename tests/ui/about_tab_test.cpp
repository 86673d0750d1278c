#include <algorithm>

#include <gtest/gtest.h>
#include <wx/notebook.h>
#include <wx/stattext.h>

#include <gtk/gtk.h>

#include "tests/ui/ui_test_support.h"

namespace varnel::test {
namespace {

TEST_F(frame_test, about_tab_shows_the_thirteen_lines_at_the_top_centred) {
    const std::string expected =
        "Varnel Converter\n"
        "Version 1.0\n"
        "Developed by: Orlisk\n"
        "\n"
        "Hello everyone!\n"
        "I'm Orlisk, a blind game developer dedicated to creating unique and accessible "
        "experiences for all.\n"
        "Beyond crafting innovative games, I pour my passion into music\xE2\x80\x94writing lyrics, "
        "creating beats, and mastering the art of audio production.\n"
        "\n"
        "Stay connected and explore my work:\n"
        "\xF0\x9F\x8C\x90 Website: https://orlisk.example.com\n"
        "\xF0\x9F\x93\xA2 Telegram Channel: https://t.me/orlisk_news\n"
        "\n"
        "Thank you for using Varnel Converter. Your support inspires me to push boundaries and "
        "continue developing tools that make a difference!";

    MainFrame& frame = make_frame();
    ASSERT_EQ(frame.about_tab().GetChildren().size(), 1u);
    auto* label = dynamic_cast<wxStaticText*>(frame.about_tab().GetChildren().front());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetLabel().utf8_string(), expected);

    // wx turns GTK's line wrapping on whenever it measures the label; it must stay off.
    label->InvalidateBestSize();
    label->GetBestSize();
    EXPECT_FALSE(gtk_label_get_line_wrap(GTK_LABEL(label->GetHandle())));

    // Shown, and after a resize: at the top, centred across the page, never wrapped (the
    // longest line is a little wider than the page at the first size), no line cut off below.
    find_child<wxNotebook>(&frame)->SetSelection(3);
    for (const wxSize size : {wxSize(900, 700), wxSize(1200, 800)}) {
        frame.SetSize(size);
        for (int i = 0; i < 50 && frame.GetSize() != size; ++i) {
            wxYield();
            wxMilliSleep(10);
        }
        ASSERT_EQ(frame.GetSize(), size);
        const wxRect page = frame.about_tab().GetClientRect();
        const wxRect rect = label->GetRect();
        EXPECT_EQ(rect.y, 5);
        EXPECT_NEAR(rect.x, (page.width - rect.width) / 2, 1);
        EXPECT_EQ(rect.height, label->GetBestSize().y);
        EXPECT_EQ(rect.width, std::min(label->GetBestSize().x, page.width - 10)) << page.width;
        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label->GetHandle()));
        EXPECT_EQ(pango_layout_get_line_count(layout), 13) << page.width;
        int text_height = 0;
        pango_layout_get_pixel_size(layout, nullptr, &text_height);
        EXPECT_LE(text_height, rect.height) << page.width;
    }
}

}  // namespace
}  // namespace varnel::test
