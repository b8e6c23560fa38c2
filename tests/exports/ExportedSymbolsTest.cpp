/*
 * Checks the built shared library from outside by parsing what nm and objdump print about it. One
 * test compares the dynamic symbol table with a list file in both directions, so a lost export and
 * an unintended one each fail. The other pins the SONAME.
 */
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> expectedSymbols()
{
    std::set<std::string> out;
    std::ifstream in(DS_EXPECTED_SYMBOLS);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.insert(line);
    return out;
}

// Symbols the library defines in its dynamic symbol table, read with nm.
std::set<std::string> exportedSymbols()
{
    std::set<std::string> out;
    const std::string cmd = std::string("nm -D --defined-only --format=posix ") + DS_SHARED_LIBRARY;
    FILE* pipe = popen(cmd.c_str(), "r");
    // popen starts a shell, so it succeeds even when nm is absent; both failures end as an empty
    // set, which the caller rejects.
    if (!pipe)
        return out;
    char line[4096];
    while (fgets(line, sizeof(line), pipe)) {
        std::istringstream fields(line);
        std::string name;
        // The posix format puts the name first: "initDriftscape T 1a40 5c" yields
        // "initDriftscape".
        fields >> name;
        if (!name.empty())
            out.insert(name);
    }
    pclose(pipe);
    return out;
}

TEST(ExportedSymbols, ExactlyTheInterface)
{
    const std::set<std::string> expected = expectedSymbols();
    // Two empty sets would pass both loops below, so an unreadable list must stop the test here.
    ASSERT_FALSE(expected.empty());
    const std::set<std::string> actual = exportedSymbols();
    ASSERT_FALSE(actual.empty()) << "nm found nothing in " << DS_SHARED_LIBRARY;
    for (const std::string& name : expected)
        EXPECT_TRUE(actual.count(name)) << "missing export: " << name;
    for (const std::string& name : actual)
        EXPECT_TRUE(expected.count(name)) << "unintended export: " << name;
}

TEST(ExportedSymbols, SonameIsVersioned)
{
    const std::string cmd = std::string("objdump -p ") + DS_SHARED_LIBRARY;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string soname;
    char line[1024];
    while (fgets(line, sizeof(line), pipe)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        // Extraction skips the indentation, so the key compares exactly and the next field is the
        // value.
        if (key == "SONAME")
            fields >> soname;
    }
    pclose(pipe);
    EXPECT_EQ(soname, "libDriftscapeEngine.so.0");
}

}  // namespace
