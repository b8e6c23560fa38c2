// Identification string of the shared library, so that `strings` on a device
// image tells which build is installed.

namespace {
[[maybe_unused]] __attribute__((used)) const char kLibraryIdent[] = 
    "libMP4Writer_native " MP4W_LIBRARY_VERSION;
}
