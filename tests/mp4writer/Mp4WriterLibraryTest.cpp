// The shared library as the engine links it: its dynamic symbol table, its
// SONAME, and a short capture through it. The library carries its own copy of
// the logging layer, so its lines reach its own default sink; this program
// points that sink at a file before anything logs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "MP4Writer_native.h"
#include "support/Mp4Probe.h"
#include "Nv21Pan.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Set during static initialisation, before the library's first log line.
struct LogFileEnvironment {
    LogFileEnvironment()
    {
        const char* base = getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/mp4writer_library_test." +
               std::to_string(getpid()) + ".log";
        setenv("DRIFTSCAPE_LOG_FILE", path.c_str(), 1);
    }
    ~LogFileEnvironment() { unlink(path.c_str()); }
    std::string path;
};
const LogFileEnvironment gLogFile;

std::string commandOutput(const std::string& cmd)
{
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return "";
    std::string out = dstest::readStream(pipe);
    pclose(pipe);
    return out;
}

TEST(Mp4WriterLibrary, ExportsExactlyTheThreeEntryPoints)
{
    std::istringstream lines(
        commandOutput(std::string("nm -D --defined-only --format=posix ") + MP4W_SHARED_LIBRARY));
    std::set<std::string> exported;
    for (std::string line; std::getline(lines, line);)
        exported.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(exported, (std::set<std::string>{"DeInitMP4Engine", "EncodeFrame", "InitMP4Engine"}));
}

TEST(Mp4WriterLibrary, SonameIsVersioned)
{
    std::istringstream lines(commandOutput(std::string("objdump -p ") + MP4W_SHARED_LIBRARY));
    std::string soname;
    for (std::string key; lines >> key;)
        if (key == "SONAME")
            lines >> soname;
    EXPECT_EQ(soname, "libMP4Writer_native.so.1");
}

TEST(Mp4WriterLibrary, CaptureThroughTheLibraryLogsToItsOwnSink)
{
    dstest::TempDir dir;
    const std::string path = dir.sub("out.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const dstest::Nv21Pan pan(320, 240, dstest::PanContent::Textured);
    dstest::LogCapture ownSink;
    ASSERT_EQ(InitMP4Engine(nullptr, dir.sub("RW_LIB/").c_str(), 320, 240, MP4W_CODEC_H264,
                            16777216, 15, 30, MP4W_SPEED_REALTIME, MP4W_NO_HANDLE, out),
              MP4W_OK);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(EncodeFrame(pan.frame(i).data()), MP4W_OK);
    EXPECT_EQ(DeInitMP4Engine(), MP4W_OK);
    EXPECT_EQ(EncodeFrame(pan.frame(0).data()), MP4W_ERR_STATE);
    fclose(out);

    const dstest::Mp4Info info = dstest::probeMp4(path);
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.packets.size(), 4u);

    const std::string log = dstest::readFile(gLogFile.path);
    EXPECT_NE(log.find(" I MP4Writer_native: InitMP4Engine -- done: encoder libx264"),
              std::string::npos) << log;
    EXPECT_NE(log.find(" E MP4Writer_native: EncodeFrame -- refused: no active writer"),
              std::string::npos) << log;
    EXPECT_EQ(ownSink.countContaining("InitMP4Engine"), 0) << "the library shares our log state";
}

}  // namespace
