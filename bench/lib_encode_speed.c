/*
 * lib_encode_speed - encodes a PCM WAV file to WDF through libwdf, as a
 * whole process does: reads the WAV in pieces of 64 Ki frames, hands each
 * to wdf_write_pcm() and closes the recording, with the thread count and
 * the encoder level of the format record. The benchmark of
 * bench/encode_threads.sh times it as a process.
 *
 *   lib_encode_speed IN.wav OUT.wdf THREADS LEVEL
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wdf.h"

static uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Finds the "fmt " and "data" chunks; leaves in at the first data byte.
 * 0 when the file is a PCM WAV of 8 or 16 bits. */
static int read_wav_header(FILE *in, wdf_format *format, uint64_t *data_bytes) {
    unsigned char riff[12], chunk[8], fmt[16];
    if (fread(riff, 1, 12, in) != 12 || memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) return -1;
    int have_fmt = 0;
    for (;;) {
        if (fread(chunk, 1, 8, in) != 8) return -1;
        const uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(fmt, 1, 16, in) != 16) return -1;
            if (le16(fmt) != 1) return -1;
            format->channels = le16(fmt + 2);
            format->rate = le32(fmt + 4);
            format->bits = le16(fmt + 14);
            have_fmt = 1;
            if (fseek(in, (long)(size - 16 + (size & 1)), SEEK_CUR) != 0) return -1;
        } else if (memcmp(chunk, "data", 4) == 0) {
            *data_bytes = size;
            return have_fmt ? 0 : -1;
        } else if (fseek(in, (long)(size + (size & 1)), SEEK_CUR) != 0) {
            return -1;
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: lib_encode_speed IN.wav OUT.wdf THREADS LEVEL\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }
    wdf_format format;
    memset(&format, 0, sizeof format);
    format.struct_size = sizeof format;
    format.threads = (uint32_t)strtoul(argv[3], NULL, 10);
    format.encoder_level = (uint32_t)strtoul(argv[4], NULL, 10);
    uint64_t data_bytes = 0;
    if (read_wav_header(in, &format, &data_bytes) != 0) {
        fprintf(stderr, "lib_encode_speed: %s: not a PCM WAV file of 8 or 16 bits\n", argv[1]);
        return 1;
    }
    const size_t frame_bytes = (size_t)format.channels * format.bits / 8;
    const size_t piece_frames = 65536;
    unsigned char *piece = malloc(piece_frames * frame_bytes);
    wdf_file *file = wdf_new();
    if (piece == NULL || file == NULL) {
        fprintf(stderr, "lib_encode_speed: no memory\n");
        return 1;
    }
    if (wdf_create_path(file, argv[2], &format) != WDF_OK) {
        fprintf(stderr, "lib_encode_speed: %s: %s\n", argv[2], wdf_last_message(file));
        return 1;
    }
    uint64_t left = data_bytes / frame_bytes;
    while (left > 0) {
        const size_t want = left < piece_frames ? (size_t)left : piece_frames;
        const size_t got = fread(piece, frame_bytes, want, in);
        if (got == 0) break;
        if (wdf_write_pcm(file, piece, got) != (int64_t)got) {
            fprintf(stderr, "lib_encode_speed: %s: %s\n", argv[2], wdf_last_message(file));
            return 1;
        }
        left -= got;
    }
    if (wdf_close(file, NULL) != WDF_OK) {
        fprintf(stderr, "lib_encode_speed: %s: %s\n", argv[2], wdf_last_message(file));
        return 1;
    }
    wdf_delete(file);
    free(piece);
    fclose(in);
    return 0;
}
