/*
 * lib_read_speed - libwdf's own read speed, the yardstick of
 * bench/python_read.py: opens a WDF file by path and reads all of it as
 * 16-bit samples into one buffer, as wdf.read(path, dtype='int16') does,
 * several times; prints the best time in seconds and the frames read. The
 * buffer is allocated and touched once, before the timings, so they hold
 * the library's work alone (the module's include its array's allocation).
 *
 *   lib_read_speed FILE.wdf [REPEATS]
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "wdf.h"

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* One whole read into samples (room for samples_room samples): open, read,
 * close; the frames read, or -1. */
static int64_t read_whole_file(const char *path, int16_t *samples, uint64_t samples_room, double *seconds) {
    const double start = now_seconds();
    wdf_file *file = wdf_new();
    if (file == NULL || wdf_open_path(file, path) != WDF_OK) {
        fprintf(stderr, "lib_read_speed: %s: %s\n", path, file ? wdf_last_message(file) : "no memory");
        wdf_delete(file);
        return -1;
    }
    wdf_info info = {0};
    info.struct_size = sizeof info;
    wdf_get_info(file, &info);
    int64_t got = info.frames * info.channels <= samples_room ? wdf_read_int16(file, samples, (size_t)info.frames) : -1;
    if (got != (int64_t)info.frames) {
        fprintf(stderr, "lib_read_speed: %s: read %lld of %llu frames: %s\n", path, (long long)got,
                (unsigned long long)info.frames, wdf_last_message(file));
        got = -1;
    }
    wdf_close(file, NULL);
    wdf_delete(file);
    *seconds = now_seconds() - start;
    return got;
}

/* The samples of the file (frames times channels), or 0. */
static uint64_t samples_of(const char *path) {
    wdf_file *file = wdf_new();
    uint64_t samples = 0;
    if (file != NULL && wdf_open_path(file, path) == WDF_OK) {
        wdf_info info = {0};
        info.struct_size = sizeof info;
        if (wdf_get_info(file, &info) == WDF_OK) samples = info.frames * info.channels;
    }
    wdf_delete(file);
    return samples;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: lib_read_speed FILE.wdf [REPEATS]\n");
        return 2;
    }
    const int repeats = argc == 3 ? atoi(argv[2]) : 5;
    /* One buffer for every read, touched before the first: the library's
     * own time, without the cost of fresh memory. */
    const uint64_t samples_count = samples_of(argv[1]);
    int16_t *samples = calloc(samples_count + 1, sizeof *samples);
    if (samples == NULL) return 1;
    for (uint64_t i = 0; i < samples_count; ++i) samples[i] = 1;
    double best = 0;
    int64_t frames = 0;
    for (int i = 0; i < (repeats > 0 ? repeats : 1); ++i) {
        double seconds = 0;
        frames = read_whole_file(argv[1], samples, samples_count, &seconds);
        if (frames < 0) return 1;
        if (i == 0 || seconds < best) best = seconds;
    }
    free(samples);
    printf("%.6f %lld\n", best, (long long)frames);
    return 0;
}
