/*
 * Checks a list of JSON files through the settings loader and saver. read_verdicts turns each
 * folder's expected.tsv into Verdict records, using decode_expected for the exact text expected
 * back. The test then copies each listed file in turn over SETTINGS_FILE inside a temporary
 * working folder. A file marked reject must make load_settings throw JsonError; a file marked
 * accept must load, save, and give back byte for byte the expected text.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/settings.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

// One row of expected.tsv: the file under the table's folder, whether the loader must take it, and
// for a taken file the text the save must produce.
struct Verdict {
    fs::path file;
    bool accept = false;
    std::string saved;  // the exact save output for an accepted file
};

// The third field is a JSON string in which only \n, \" and \\ occur.
std::string decode_expected(const std::string& field) {
    std::string text;
    // Anything not wrapped in double quotes is reported and gives an empty text, which then fails
    // the comparison in the test.
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') {
        ADD_FAILURE() << "malformed expected text: " << field.substr(0, 80);
        return text;
    }
    for (std::size_t i = 1; i + 1 < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        // The escape letter is the byte after the backslash, and the loop's ++i then steps past
        // it; for example "a\nb" in quotes decodes to a, newline, b.
        const char escaped = field[++i];
        if (escaped == 'n') text += '\n';
        else if (escaped == '"' || escaped == '\\') text += escaped;
        else ADD_FAILURE() << "unexpected escape \\" << escaped << " in expected text";
    }
    return text;
}

std::vector<Verdict> read_verdicts(const fs::path& folder) {
    std::vector<Verdict> verdicts;
    // Binary mode keeps the table's bytes unchanged, so every field arrives exactly as written.
    std::ifstream table(folder / "expected.tsv", std::ios::binary);
    EXPECT_TRUE(table) << "cannot read " << folder / "expected.tsv";
    std::string line;
    while (std::getline(table, line)) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        Verdict verdict;
        verdict.file = folder / line.substr(0, tab1);
        // The middle field lies between the two tabs; with no second tab it runs to the end of the
        // line.
        const std::string kind = line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
        verdict.accept = kind == "accept";
        // Only accepted rows carry a third field; any kind other than "accept" must be exactly
        // "reject", or the row is reported and still kept as a reject.
        if (verdict.accept) verdict.saved = decode_expected(line.substr(tab2 + 1));
        else EXPECT_EQ(kind, "reject") << line.substr(0, 80);
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

// Every file of the public suite and of our own cases, loaded as settings.json and saved back.
TEST(json_conformance, every_listed_file_loads_and_saves_as_expected) {
    const fs::path data = VARNEL_TESTDATA_DIR;
    std::vector<Verdict> verdicts = read_verdicts(data / "json-suite");
    const std::vector<Verdict> extra = read_verdicts(data / "json-extra");
    verdicts.insert(verdicts.end(), extra.begin(), extra.end());
    // A lower bound on the row count, so a missing or cut-off table cannot pass with few checks.
    ASSERT_GT(verdicts.size(), 318u);

    test::TempDir dir;
    // The working folder is the temporary one for the whole loop, so the copies and the saved file
    // stay out of the source tree.
    test::ScopedCwd cwd(dir.path());
    for (const Verdict& verdict : verdicts) {
        const std::string name = verdict.file.parent_path().filename().string() + "/" + verdict.file.filename().string();
        // copy_file with default options fails when the target exists, so the previous case's file
        // is removed first.
        fs::remove(SETTINGS_FILE);
        fs::copy_file(verdict.file, SETTINGS_FILE);
        if (!verdict.accept) {
            EXPECT_THROW(load_settings(), JsonError) << name;
            continue;
        }
        // Any exception from an accepted file is recorded against its name, and the loop goes on
        // to the next file.
        try {
            const Settings loaded = load_settings();
            save_settings(loaded);
            const std::string saved = test::read_bytes(SETTINGS_FILE);
            if (saved != verdict.saved)
                ADD_FAILURE() << name << ": saved\n" << saved.substr(0, 400) << "\nexpected\n"
                              << verdict.saved.substr(0, 400);
        } catch (const std::exception& error) {
            ADD_FAILURE() << name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace varnel
