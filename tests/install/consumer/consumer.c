/* A program of someone else's: reads a WDF file through libwdf, prints its
 * frame count and a sum over its samples, then records one second of a
 * tone and reads it back. */
#include <stdio.h>
#include <wdf.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer IN.wdf OUT.wdf\n");
        return 2;
    }
    wdf_file *f = wdf_new();
    if (f == NULL || wdf_open_path(f, argv[1]) != WDF_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], f ? wdf_last_message(f) : "no memory");
        return 1;
    }
    wdf_info info = {.struct_size = sizeof info};
    wdf_get_info(f, &info);
    int16_t buffer[1000 * 2];
    long long sum = 0, frames = 0;
    int64_t got;
    while ((got = wdf_read_int16(f, buffer, 1000)) > 0) {
        for (int64_t i = 0; i < got * info.channels; ++i) sum += buffer[i];
        frames += got;
    }
    printf("%s: %llu frames, %u Hz, %u channels, read %lld, sum %lld\n", argv[1],
           (unsigned long long)info.frames, info.rate, info.channels, frames, sum);
    wdf_close(f, NULL);

    wdf_format format = {.struct_size = sizeof format, .rate = 8000, .channels = 1, .bits = 16};
    if (wdf_create_path(f, argv[2], &format) != WDF_OK) return 1;
    for (int i = 0; i < 1000; ++i) buffer[i] = (int16_t)((i % 40) * 800 - 16000);
    for (int k = 0; k < 8; ++k) {
        if (wdf_write_int16(f, buffer, 1000) != 1000) return 1;
    }
    uint64_t padding = 0;
    if (wdf_close(f, &padding) != WDF_OK) return 1;
    if (wdf_open_path(f, argv[2]) != WDF_OK) return 1;
    wdf_get_info(f, &info);
    printf("%s: %llu frames, padding %llu\n", argv[2], (unsigned long long)info.frames, (unsigned long long)padding);
    wdf_delete(f);
    printf("libwdf %s\n", wdf_version_string());
    return 0;
}
