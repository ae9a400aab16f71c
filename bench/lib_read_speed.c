/*
 * lib_read_speed - libwdf's own read speed, the yardstick of
 * bench/python_read.py: opens a WDF file by path and reads all of it as
 * 16-bit samples into one buffer, as wdf.read(path, dtype='int16') does,
 * several times; prints the best time in seconds and the frames read.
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

/* One whole read; the frames read, or -1. */
static int64_t read_whole_file(const char *path, double *seconds) {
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
    /* Allocated per read, as the Python module allocates its array. */
    int16_t *samples = malloc((size_t)info.frames * info.channels * sizeof *samples + 1);
    int64_t got = samples ? wdf_read_int16(file, samples, (size_t)info.frames) : -1;
    if (got != (int64_t)info.frames) {
        fprintf(stderr, "lib_read_speed: %s: read %lld of %llu frames: %s\n", path, (long long)got,
                (unsigned long long)info.frames, wdf_last_message(file));
        got = -1;
    }
    wdf_close(file, NULL);
    wdf_delete(file);
    free(samples);
    *seconds = now_seconds() - start;
    return got;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: lib_read_speed FILE.wdf [REPEATS]\n");
        return 2;
    }
    const int repeats = argc == 3 ? atoi(argv[2]) : 5;
    double best = 0;
    int64_t frames = 0;
    for (int i = 0; i < (repeats > 0 ? repeats : 1); ++i) {
        double seconds = 0;
        frames = read_whole_file(argv[1], &seconds);
        if (frames < 0) return 1;
        if (i == 0 || seconds < best) best = seconds;
    }
    printf("%.6f %lld\n", best, (long long)frames);
    return 0;
}
