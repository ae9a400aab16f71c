/*
 * embedding_probe FILE.wdf - installs the WDF IOProc, lets the MMIO layer
 * identify FILE.wdf, and reads it to the end. Exit status 0 when the file
 * opened as a WDF file and delivered PCM.
 */
#include <stdio.h>
#include <string.h>

#include "mmio.h"

LONG MMIOENTRY(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: embedding_probe FILE.wdf\n");
        return 2;
    }
    const FOURCC fccWdf = mmioFOURCC('W', 'D', 'F', ' ');
    if (mmioInstallIOProc(fccWdf, MMIOENTRY, MMIO_INSTALLPROC) != MMIOENTRY) return 1;
    MMIOINFO info;
    memset(&info, 0, sizeof info);
    HMMIO h = mmioOpen(argv[1], &info, MMIO_READ);
    if (h == NULL) {
        fprintf(stderr, "embedding_probe: cannot open %s (error %lu)\n", argv[1], (unsigned long)info.ulErrorRet);
        return 1;
    }
    MMAUDIOHEADER header;
    LONG got = 0;
    const int fHeader = mmioGetHeader(h, &header, sizeof header, &got, 0, 0) == 0 && got == sizeof header;
    char buffer[4096];
    long total = 0;
    LONG n;
    while ((n = mmioRead(h, buffer, sizeof buffer)) > 0) total += n;
    mmioClose(h, 0);
    mmioInstallIOProc(fccWdf, NULL, MMIO_REMOVEPROC);
    printf("%s: header %s, %ld bytes of PCM\n", argv[1], fHeader ? "read" : "missing", total);
    return fHeader && header.mmXWAVHeader.WAVEHeader.usFormatTag == MMIO_WAVE_FORMAT_PCM && total > 0 ? 0 : 1;
}
