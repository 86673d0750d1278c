// The line reader on any bytes with any block size: the lines it hands out are the lines of the
// whole text with its line ends translated. The first two input bytes choose the block size
// (1 to 4096), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/line_ends.h"
#include "engine/text_file.h"
#include "fuzz/fuzz_support.h"
#include "reference/plain_rewrite.h"

using varnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Small blocks are where the joins go wrong, so most choices give a block of a few bytes.
    const unsigned choice = data[0] | (data[1] << 8);
    const std::size_t block_size = choice < 0xF000 ? choice % 17 + 1 : choice - 0xF000 + 1;
    const std::string_view bytes = varnel::fuzz::as_text(data + 2, size - 2);

    static const std::string path = varnel::fuzz::scratch_path("lines.txt");
    varnel::fuzz::put_file(path, bytes);

    std::vector<std::string> lines;
    {
        varnel::LineReader reader(path, block_size);
        std::string line;
        while (reader.next(line))
            lines.push_back(line);
        check(!reader.next(line), "the reader went on after its end");
    }
    const std::vector<std::string> expected =
        varnel::split_lines(varnel::translate_line_ends(bytes));
    check(lines == expected, "the reader's lines differ from the whole text's lines",
          "block size " + std::to_string(block_size) + ", " + std::to_string(lines.size()) +
              " lines read, " + std::to_string(expected.size()) + " expected");
    check(varnel::read_text_file(path) == varnel::translate_line_ends(bytes),
          "the whole-file read differs from the translated bytes");
    return 0;
}
