/* libMP4Writer_native: writes NV21 frames as an H.264 video into an MP4 file
 * that the caller has opened. One writer is active in the process at a time;
 * its state is kept inside the library behind a lock.
 *
 * Threads: InitMP4Engine and every EncodeFrame may run on one thread and
 * DeInitMP4Engine on another, provided the caller orders them (for example by
 * joining the first thread before finishing). The calls are serialised, so
 * overlapping calls from several threads are safe but gain nothing.
 *
 * File form: a fragmented MP4. A header with the codec configuration (and no
 * samples) comes first, then one fragment (moof + mdat) per key-frame
 * interval, cut early when it has been open for half a second or while frames
 * come slower than the frame rate (an encoder behind the camera), each
 * written and flushed to the FILE* as soon as it is complete; the finishing
 * call adds the last fragment and an index of the key frames. So a process
 * killed during a capture leaves a file that plays up to its last complete
 * fragment: every frame taken more than keyInterval frames plus two before
 * the kill (0.57 s at the engine's 15 and 30 fps), and when frames come
 * slower every frame the encoder has passed on. The finished file has its
 * duration, every frame and seeking like any MP4; its header
 * declares no frame count (ffprobe's nb_frames reads N/A; -count_frames gives
 * the count). Only data the kernel has is kept: a power cut can still lose
 * what it had not written to storage (the writer does not fsync).
 *
 * Results: 1 is success, every failure a negative MP4W_ERR_* code. Failures
 * are logged at error priority with the tag "MP4Writer_native"; a writer that
 * failed logs the cause once and then only counts the frames it refuses. No
 * call crashes or blocks on bad use. */
#ifndef MP4WRITER_NATIVE_H
#define MP4WRITER_NATIVE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP4W_API __attribute__((visibility("default")))

enum {
    MP4W_OK = 1,
    MP4W_NOTHING_TO_FINISH = 0,  /* DeInitMP4Engine: no writer was active */
    MP4W_ERR_ARGUMENT = -1,      /* an argument is out of range or null */
    MP4W_ERR_STATE = -2,         /* no writer active, or one already is */
    MP4W_ERR_ENCODER = -3,       /* no usable H.264 encoder, or it refused the settings */
    MP4W_ERR_OUTPUT = -4,        /* output unusable or a write, seek or flush failed */
    MP4W_ERR_CODEC = -5,         /* encoding or muxing failed otherwise */
};

/* Fixed values the capture engine passes. */
#define MP4W_CODEC_H264 0        /* codec: H.264 is the only one */
#define MP4W_SPEED_REALTIME 7    /* speed level: the fastest, real-time setting */
#define MP4W_NO_HANDLE (-1)      /* integer handle: none, the FILE* is the output */

/* Starts a writer.
 *   outputPath  unused, may be null: the output is always `output`.
 *   workDir     the writer's directory for scratch files, created with its
 *               parents when missing (the call fails when it cannot be). The
 *               writer keeps no scratch files at present. Null or "" means
 *               none.
 *   width, height  frame size in pixels, positive, even (NV21 halves both
 *               for the chroma plane) and at most 8192.
 *   codec       MP4W_CODEC_H264 (0); any other value is refused.
 *   bitRate     average bit rate in bits per second, positive. Rate control
 *               keeps the average of a capture of ten seconds or more within
 *               15% of it (16777216 from the engine).
 *   keyInterval a key frame (IDR) every keyInterval frames, starting with the
 *               first; positive (15 from the engine: one every half second).
 *   frameRate   frames per second, positive: the file has this constant rate,
 *               frame n is shown at n / frameRate seconds (30 from the engine).
 *   speedLevel  0 to 7, encoder speed against compression: 7 (x264's
 *               ultrafast, on two threads) is the fastest, the one that keeps
 *               up with 1920x1080 at 30 frames per second on two cores with
 *               room to spare (the engine passes 7); each step down is one
 *               preset slower (6 superfast, 5 veryfast, 4 faster, 3 fast,
 *               2 medium, 1 slow, 0 slower). Values outside 0 to 7 are
 *               refused.
 *   handle      an integer handle of the output, MP4W_NO_HANDLE (-1) when
 *               none; the writer writes only through `output`, so any other
 *               value is logged and ignored.
 *   output      the opened, writable and seekable output, not in append mode,
 *               positioned where the MP4 is to begin (its offsets count from
 *               there). The caller keeps ownership and closes it after
 *               DeInitMP4Engine; the writer never closes it.
 * Returns 1 when the writer is ready; otherwise a negative MP4W_ERR_* code,
 * and nothing remains active (MP4W_ERR_STATE: the active writer goes on). */
MP4W_API int InitMP4Engine(const char* outputPath, const char* workDir, int width, int height,
                           int codec, int bitRate, int keyInterval, int frameRate,
                           int speedLevel, int handle, FILE* output);

/* Encodes one NV21 frame of width x height x 3 / 2 bytes (luma plane, then
 * the interleaved V/U plane, no row padding). The writer reads the frame only
 * during the call. Returns 1 when the frame was taken; MP4W_ERR_STATE without
 * an active writer, MP4W_ERR_ARGUMENT for a null frame (the writer goes on),
 * MP4W_ERR_OUTPUT or MP4W_ERR_CODEC when the frame could not be encoded or
 * written, after which the writer refuses further frames with the same code. */
MP4W_API int EncodeFrame(const unsigned char* nv21);

/* Finishes the active writer: encodes the frames the encoder still holds,
 * completes the MP4 and flushes `output`. Returns 1 when the file was finished
 * without error and holds every frame EncodeFrame took; MP4W_ERR_OUTPUT or
 * MP4W_ERR_CODEC when that or an earlier step failed (the file then holds as
 * much as could be written); 0 when no writer was active, which is harmless
 * (a second call, or one without a successful init). The writer is released
 * in every case, and a new one may be started. */
MP4W_API int DeInitMP4Engine(void);

#ifdef __cplusplus
}
#endif

#endif /* MP4WRITER_NATIVE_H */
