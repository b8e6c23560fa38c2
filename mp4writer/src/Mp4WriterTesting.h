// Seam for the writer's own tests and benchmarks: which encoder InitMP4Engine
// asks libavcodec for. Not exported from the shared library.
#ifndef MP4WRITER_MP4WRITERTESTING_H
#define MP4WRITER_MP4WRITERTESTING_H

namespace mp4w {

// nullptr restores the default. The text must outlive the writers it serves.
void setEncoderNameForTesting(const char* name);

// Writers started from now on write a fragmented MP4 (the default) or a plain
// one with a single index at the end, for comparing the two.
void setFragmentedForTesting(bool fragmented);

}  // namespace mp4w

#endif  // MP4WRITER_MP4WRITERTESTING_H
