/*
 * library_tone - a program of libwdf (wdf.h): records two seconds of a
 * 440 Hz tone, 16-bit stereo at 22050 Hz, into a WDF file, then opens the
 * file, reports what it holds, seeks to a frame and reads from there.
 *
 *   library_tone FILE.wdf
 *
 * Exits 0 when the frames read back are the tone (within the codec's
 * error), 1 otherwise.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "wdf.h"

#define RATE 22050
#define FRAMES (2 * RATE + 123) /* not a whole number of blocks */

static int record(const char *path) {
    static int16_t tone[FRAMES * 2];
    for (int i = 0; i < FRAMES; ++i) {
        const double v = 12000.0 * sin(2.0 * 3.14159265358979 * 440.0 * i / RATE);
        tone[2 * i] = tone[2 * i + 1] = (int16_t)v;
    }
    wdf_format format = {.struct_size = sizeof format, .rate = RATE, .channels = 2, .bits = 16};
    wdf_file *f = wdf_new();
    if (f == NULL) return 1;
    int status = wdf_create_path(f, path, &format);
    /* Writes of any size: the library gathers them into whole blocks. */
    for (int at = 0; status == WDF_OK && at < FRAMES; at += 1000) {
        const int n = FRAMES - at < 1000 ? FRAMES - at : 1000;
        if (wdf_write_int16(f, tone + 2 * at, (size_t)n) < 0) status = wdf_last_error(f);
    }
    uint64_t padding = 0;
    if (status == WDF_OK) status = wdf_close(f, &padding);
    if (status != WDF_OK) fprintf(stderr, "library_tone: %s: %s\n", path, wdf_last_message(f));
    else printf("recorded %d frames, %llu added to fill the last block\n", FRAMES, (unsigned long long)padding);
    wdf_delete(f);
    return status == WDF_OK ? 0 : 1;
}

static int play(const char *path) {
    wdf_file *f = wdf_new();
    if (f == NULL) return 1;
    if (wdf_open_path(f, path) != WDF_OK) {
        fprintf(stderr, "library_tone: %s %s\n", path, wdf_last_message(f));
        wdf_delete(f);
        return 1;
    }
    wdf_info info = {.struct_size = sizeof info};
    wdf_get_info(f, &info);
    printf("%s: %u Hz, %u channels, %u bits, %llu frames in %llu blocks%s\n", path, info.rate, info.channels,
           info.bits, (unsigned long long)info.frames, (unsigned long long)info.blocks, info.damaged ? ", damaged" : "");
    /* Sample-accurate: the frame 1.5 s in, wherever its block begins. */
    const uint64_t start = RATE * 3 / 2;
    float samples[256 * 2];
    int64_t got = wdf_seek(f, start) < 0 ? -1 : wdf_read_float(f, samples, 256);
    double error = 0;
    for (int64_t i = 0; i < got; ++i) {
        const double expected = 12000.0 / 32768.0 * sin(2.0 * 3.14159265358979 * 440.0 * (double)(start + (uint64_t)i) / RATE);
        error = fmax(error, fabs(samples[2 * i] - expected));
    }
    printf("read %lld frames from frame %llu; largest error %.3f of full scale\n", (long long)got,
           (unsigned long long)start, error);
    wdf_close(f, NULL);
    wdf_delete(f);
    return got == 256 && error < 0.1 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: library_tone FILE.wdf\n");
        return 2;
    }
    if (record(argv[1]) != 0) return 1;
    return play(argv[1]);
}
