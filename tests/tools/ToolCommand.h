// The command line that starts the driftscape binary from a test: a cross
// build prefixes its emulator (qemu-user), so no binfmt set-up of the machine
// is needed. DRIFTSCAPE_TOOL_PATH and DRIFTSCAPE_TOOL_EMULATOR come from the
// build (tests/tools/CMakeLists.txt).
#ifndef DRIFTSCAPE_TESTS_TOOLS_TOOLCOMMAND_H
#define DRIFTSCAPE_TESTS_TOOLS_TOOLCOMMAND_H

#include <sstream>
#include <string>
#include <vector>

namespace dstest {

inline std::vector<std::string> toolCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    std::istringstream emulator(DRIFTSCAPE_TOOL_EMULATOR);
    for (std::string word; std::getline(emulator, word, ';');)
        if (!word.empty())
            words.push_back(word);
    words.push_back(DRIFTSCAPE_TOOL_PATH);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// argv for exec: pointers into `words`, which must outlive the call.
inline std::vector<char*> argvOf(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_TOOLS_TOOLCOMMAND_H
