// Identification string of the shared library, so that `strings` on a device
// image tells which build is installed.

namespace {
[[maybe_unused]] __attribute__((used)) const char kLibraryIdent[] =
    "libDriftscapeEngine " DS_LIBRARY_VERSION;
}
