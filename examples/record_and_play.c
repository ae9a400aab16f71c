/*
 * record_and_play - an application of the MMIO layer that records a WDF file
 * and plays it back through the WDF IOProc.
 *
 *   record_and_play FILE.wdf
 *
 * It installs the IOProc, records one second of a 440 Hz tone (16-bit
 * stereo, 22050 Hz) by naming "WDF " in the MMIOINFO, then opens the file
 * with a plain mmioOpen(name, NULL, MMIO_READ), which lets the MMIO layer
 * identify the file, reports its audio header and reads it to the end.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "mmio.h"

/* The IOProc's one exported entry point (libwdfioproc.so), and the FOURCC
 * it is installed under. */
LONG MMIOENTRY(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);
#define FOURCC_WDF mmioFOURCC('W', 'D', 'F', ' ')

#define RATE 22050
#define BLOCK_FRAMES 1024

/* PCM bytes that the blocks hold: each write is coded in whole groups of
 * 16 bytes, so the tail of a write that is not a multiple of 16 is left out. */
static long g_expectedPcm = 0;

static int record(const char *name) {
    MMIOINFO info;
    memset(&info, 0, sizeof info);
    info.fccIOProc = FOURCC_WDF;
    HMMIO h = mmioOpen(name, &info, MMIO_CREATE | MMIO_WRITE);
    if (h == NULL) {
        fprintf(stderr, "record_and_play: cannot create %s (error %lu)\n", name, (unsigned long)info.ulErrorRet);
        return 1;
    }
    MMAUDIOHEADER header;
    memset(&header, 0, sizeof header);
    header.ulHeaderLength = sizeof header;
    header.ulContentType = MMIO_CONTENTTYPE_PCM;
    header.ulMediaType = MMIO_MEDIATYPE_AUDIO;
    header.mmXWAVHeader.WAVEHeader.usFormatTag = MMIO_WAVE_FORMAT_PCM;
    header.mmXWAVHeader.WAVEHeader.usChannels = 2;
    header.mmXWAVHeader.WAVEHeader.ulSamplesPerSec = RATE;
    header.mmXWAVHeader.WAVEHeader.usBitsPerSample = 16;
    header.mmXWAVHeader.WAVEHeader.usBlockAlign = 4;
    header.mmXWAVHeader.WAVEHeader.ulAvgBytesPerSec = RATE * 4;
    LONG put = 0;
    if (mmioSetHeader(h, &header, sizeof header, &put, 0, 0) != 0) {
        fprintf(stderr, "record_and_play: cannot set the header of %s\n", name);
        mmioClose(h, 0);
        return 1;
    }
    unsigned char pcm[BLOCK_FRAMES * 4];
    long compressed = 0;
    for (int frame = 0; frame < RATE;) {
        int frames = RATE - frame < BLOCK_FRAMES ? RATE - frame : BLOCK_FRAMES;
        for (int i = 0; i < frames; ++i, ++frame) {
            double t = (double)frame / RATE;
            short left = (short)(12000.0 * sin(2.0 * 3.14159265358979 * 440.0 * t));
            short right = (short)(8000.0 * sin(2.0 * 3.14159265358979 * 660.0 * t));
            pcm[4 * i + 0] = (unsigned char)(left & 0xFF);
            pcm[4 * i + 1] = (unsigned char)((left >> 8) & 0xFF);
            pcm[4 * i + 2] = (unsigned char)(right & 0xFF);
            pcm[4 * i + 3] = (unsigned char)((right >> 8) & 0xFF);
        }
        LONG written = mmioWrite(h, (const char *)pcm, frames * 4);
        if (written <= 0) {
            fprintf(stderr, "record_and_play: write failed on %s\n", name);
            mmioClose(h, 0);
            return 1;
        }
        compressed += written;
        g_expectedPcm += (frames * 4) / 16 * 16;
    }
    mmioClose(h, 0);
    printf("recorded %s: %ld bytes of blocks\n", name, compressed);
    return 0;
}

static int play(const char *name) {
    HMMIO h = mmioOpen(name, NULL, MMIO_READ);
    if (h == NULL) {
        fprintf(stderr, "record_and_play: cannot open %s\n", name);
        return 1;
    }
    MMAUDIOHEADER header;
    LONG got = 0;
    if (mmioGetHeader(h, &header, sizeof header, &got, 0, 0) != 0 || got != (LONG)sizeof header) {
        fprintf(stderr, "record_and_play: %s was not opened by the WDF IOProc\n", name);
        mmioClose(h, 0);
        return 1;
    }
    const WAVE_HEADER *wave = &header.mmXWAVHeader.WAVEHeader;
    printf("format tag %u, %u channel(s), %lu Hz, %u bits\n", (unsigned)wave->usFormatTag,
           (unsigned)wave->usChannels, (unsigned long)wave->ulSamplesPerSec, (unsigned)wave->usBitsPerSample);
    char buffer[4096];
    long total = 0;
    LONG n;
    while ((n = mmioRead(h, buffer, sizeof buffer)) > 0) total += n;
    LONG length = mmioSeek(h, 0, MMIO_SEEK_END);
    mmioClose(h, 0);
    printf("played %ld bytes of PCM (length by seeking to the end: %ld)\n", total, (long)length);
    return total == g_expectedPcm && length == total ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: record_and_play FILE.wdf\n");
        return 2;
    }
    if (mmioInstallIOProc(FOURCC_WDF, MMIOENTRY, MMIO_INSTALLPROC) == NULL) {
        fprintf(stderr, "record_and_play: cannot install the WDF IOProc\n");
        return 1;
    }
    int status = record(argv[1]);
    if (status == 0) status = play(argv[1]);
    mmioInstallIOProc(FOURCC_WDF, NULL, MMIO_REMOVEPROC);
    return status;
}
