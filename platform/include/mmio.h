/*
 * mmio.h - the multimedia file services (MMIO) of this host.
 *
 * A small stand-in for the platform's MMIO subsystem: applications open,
 * read, write and seek files through IOProcs, which are installed by FOURCC.
 * Two storage-system IOProcs are built in: "DOS " over plain host files and
 * "MEM " over memory. File-format IOProcs (such as the WDF IOProc) are
 * installed by the application with mmioInstallIOProc.
 *
 * All records keep their fixed-width fields; handles and pointers are native.
 * The two message parameters of an IOProc carry addresses, so they are
 * pointer-sized signed integers.
 */
#ifndef MMIO_H
#define MMIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char *PCHAR;
typedef void *PVOID;
typedef ULONG FOURCC;
typedef ULONG APIRET;

/* An open file of the MMIO layer; 0 (null) is "no file". */
typedef struct MmioFile *HMMIO;

/* Every IOProc, file-format or storage-system, has this shape. */
typedef LONG (*PMMIOPROC)(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);

/* A FOURCC's first character is its lowest byte. */
#define mmioFOURCC(a, b, c, d)                                                                   \
    ((FOURCC)(BYTE)(a) | ((FOURCC)(BYTE)(b) << 8) | ((FOURCC)(BYTE)(c) << 16) |                  \
     ((FOURCC)(BYTE)(d) << 24))

#define FOURCC_DOS mmioFOURCC('D', 'O', 'S', ' ')
#define FOURCC_MEM mmioFOURCC('M', 'E', 'M', ' ')

/* Results. */
#define MMIO_SUCCESS 0L
#define MMIO_ERROR (-1L)

/* Open flags (MMIOINFO.ulFlags and the flags argument of mmioOpen). */
#define MMIO_CREATE 0x00000001UL
#define MMIO_READ 0x00000004UL
#define MMIO_WRITE 0x00000008UL
#define MMIO_READWRITE 0x00000010UL
#define MMIO_DELETE 0x00000800UL
#define MMIO_NOIDENTIFY 0x00040000UL

/* Seek origins. */
#define MMIO_SEEK_SET 0
#define MMIO_SEEK_CUR 1
#define MMIO_SEEK_END 2

/* mmioInstallIOProc flags. */
#define MMIO_INSTALLPROC 0x00000001UL
#define MMIO_REMOVEPROC 0x00000002UL
#define MMIO_FINDPROC 0x00000004UL

/* IOProc kinds and media types (MMFORMATINFO). */
#define MMIO_IOPROC_STORAGESYSTEM 1UL
#define MMIO_IOPROC_FILEFORMAT 2UL
#define MMIO_MEDIATYPE_AUDIO 2UL

/* Messages. */
#define MMIOM_CLOSE 0x0E03
#define MMIOM_OPEN 0x0E04
#define MMIOM_READ 0x0E05
#define MMIOM_SEEK 0x0E06
#define MMIOM_WRITE 0x0E07
#define MMIOM_IDENTIFYFILE 0x0E08
#define MMIOM_GETHEADER 0x0E09
#define MMIOM_SETHEADER 0x0E0A
#define MMIOM_QUERYHEADERLENGTH 0x0E0B
#define MMIOM_GETFORMATNAME 0x0E0C
#define MMIOM_GETFORMATINFO 0x0E0D

/* Error numbers of the stand-in itself (returned by the ULONG calls and
 * left in ulErrorRet by the built-in storage systems). */
#define MMIOERR_BASE 5000UL
#define MMIOERR_INVALID_HANDLE (MMIOERR_BASE + 1)
#define MMIOERR_INVALID_PARAMETER (MMIOERR_BASE + 2)
#define MMIOERR_OPEN_FAILED (MMIOERR_BASE + 3)
#define MMIOERR_NO_IOPROC (MMIOERR_BASE + 4)
#define MMIOERR_READ_FAILED (MMIOERR_BASE + 5)
#define MMIOERR_WRITE_FAILED (MMIOERR_BASE + 6)
#define MMIOERR_SEEK_FAILED (MMIOERR_BASE + 7)
#define MMIOERR_UNSUPPORTED_MESSAGE (MMIOERR_BASE + 8)
#define MMIOERR_NOT_IDENTIFIED (MMIOERR_BASE + 9)
#define MMIOERR_OUT_OF_MEMORY (MMIOERR_BASE + 10)
/* The IOProc refused a call and left no reason in ulErrorRet. */
#define MMIOERR_IOPROC_FAILED (MMIOERR_BASE + 11)
/* No such memory file, or no such host file. */
#define MMIOERR_FILE_NOT_FOUND (MMIOERR_BASE + 12)

/* The per-file record of the MMIO layer, passed with every message. */
typedef struct MMIOINFO {
    ULONG ulFlags;
    FOURCC fccIOProc;
    PMMIOPROC pIOProc;
    ULONG ulErrorRet;
    LONG cchBuffer;
    PCHAR pchBuffer;
    PCHAR pchNext;
    PCHAR pchEndRead;
    PCHAR pchEndWrite;
    LONG lBufOffset;
    LONG lDiskOffset;
    ULONG aulInfo[4];
    LONG lLogicalFilePos;
    ULONG ulTranslate;
    FOURCC fccChildIOProc;
    PVOID pExtraInfoStruct;
    HMMIO hmmio;
} MMIOINFO;

/* The PCM format body of a RIFF WAVE format chunk (16 bytes). */
typedef struct WAVE_HEADER {
    USHORT usFormatTag;
    USHORT usChannels;
    ULONG ulSamplesPerSec;
    ULONG ulAvgBytesPerSec;
    USHORT usBlockAlign;
    USHORT usBitsPerSample;
} WAVE_HEADER;

typedef struct XWAV_HEADERINFO {
    ULONG ulAudioLengthInMS;
    ULONG ulAudioLengthInBytes;
    ULONG ulReserved;
} XWAV_HEADERINFO;

typedef struct MMXWAV_HEADER {
    WAVE_HEADER WAVEHeader;
    XWAV_HEADERINFO XWAVHeaderInfo;
} MMXWAV_HEADER;

/* The 40-byte audio header exchanged by get header and set header. */
typedef struct MMAUDIOHEADER {
    ULONG ulHeaderLength;
    ULONG ulContentType;
    ULONG ulMediaType;
    MMXWAV_HEADER mmXWAVHeader;
} MMAUDIOHEADER;

/* What an IOProc says about itself (MMIOM_GETFORMATINFO), 40 bytes. */
typedef struct MMFORMATINFO {
    ULONG ulStructLen;
    FOURCC fccIOProc;
    ULONG ulIOProcType;
    ULONG ulMediaType;
    ULONG ulFlags;
    CHAR szDefaultFormatExt[5];
    BYTE abAlignment[3];
    ULONG ulCodePage;
    ULONG ulLanguage;
    LONG lNameLength;
} MMFORMATINFO;

/* ---- Calls on files ---------------------------------------------------- */

/* Opens name. info may be null. The handle gets a record of its own: a copy
 * of *info (all zero when info is null) with ulFlags = flags and hmmio = the
 * handle; the IOProc is sent that record with every message.
 *
 * The IOProc: info->pIOProc when set; else the one installed under
 * info->fccIOProc when that is set (none installed: failure,
 * MMIOERR_NO_IOPROC); else, unless flags hold MMIO_NOIDENTIFY or
 * MMIO_CREATE (a new file has nothing to identify) or name is null or
 * empty, the installed file-format IOProcs are asked, newest first, with
 * MMIOM_IDENTIFYFILE (name, 0), and the first to answer 0 opens the file;
 * else the storage system (mmioIdentifyStorageSystem, or
 * mmioDetermineSSIOProc under MMIO_CREATE). The handle's fccIOProc names
 * the IOProc chosen by FOURCC. The file is opened with MMIOM_OPEN (name, 0);
 * it is open when the answer is 0.
 *
 * Returns 0 on failure; then info->ulErrorRet (when info is given) holds
 * the reason, MMIOERR_OPEN_FAILED when the IOProc gave none, and nothing is
 * left open. A delete request (MMIO_DELETE) that the IOProc carried out
 * returns a non-zero handle that owns nothing: mmioClose on it answers 0,
 * every other call on it fails. */
HMMIO mmioOpen(char *name, MMIOINFO *info, ULONG flags);
/* The IOProc's answer to MMIOM_READ (buf, n) / MMIOM_WRITE (buf, n): the
 * bytes moved, 0 at the end of the file, -1 on failure (and for a null
 * handle). */
LONG mmioRead(HMMIO h, char *buf, LONG n);
LONG mmioWrite(HMMIO h, const char *buf, LONG n);
/* MMIOM_SEEK (offset, origin): the new position, or -1. */
LONG mmioSeek(HMMIO h, LONG offset, LONG origin);
/* Sends MMIOM_CLOSE (flags, 0) and releases the handle whatever the answer.
 * 0 when the IOProc answered 0; else its ulErrorRet (MMIOERR_IOPROC_FAILED
 * when it left none). */
USHORT mmioClose(HMMIO h, USHORT flags);
/* Sends any message to the file's IOProc and hands back its answer. */
LONG mmioSendMessage(HMMIO h, USHORT msg, intptr_t lParam1, intptr_t lParam2);
/* The value stored in the file's ulErrorRet (MMIOERR_INVALID_HANDLE for a
 * handle without a file). */
ULONG mmioGetLastError(HMMIO h);

/* ---- Storage systems ---------------------------------------------------- */

/* The built-in storage systems answer MMIOM_OPEN, READ, WRITE, SEEK, CLOSE
 * and GETFORMATINFO; any other message gets -1 and
 * MMIOERR_UNSUPPORTED_MESSAGE. Access: MMIO_READWRITE (or MMIO_READ with
 * MMIO_WRITE) reads and writes, MMIO_WRITE only writes, anything else only
 * reads. MMIO_CREATE creates the file or empties it; MMIO_DELETE removes it
 * (open answers 0 when it did). Positions count bytes from 0; seeks may go
 * past the end (reads there give 0, writes fill the gap with zeros) but not
 * before the start. Per-file state lives in pExtraInfoStruct; aulInfo is
 * never touched. Errors leave an MMIOERR_* in ulErrorRet. "DOS " keeps a
 * read cache per handle and assumes no one else writes the file meanwhile. */

/* Which storage system carries an existing file: info->fccChildIOProc when
 * set, "MEM " for a name that names a memory file (or for a null or empty
 * name with info->pchBuffer set), "DOS " for an existing host file that is
 * not a directory. 0 on success; else MMIOERR_FILE_NOT_FOUND, or
 * MMIOERR_INVALID_PARAMETER for no name and no buffer. */
ULONG mmioIdentifyStorageSystem(char *name, MMIOINFO *info, FOURCC *fcc);
/* Which storage system will carry a file that is to be created:
 * info->fccChildIOProc when set, "MEM " when info->pchBuffer is set or the
 * name is a memory file, else "DOS ". 0 on success;
 * MMIOERR_INVALID_PARAMETER for a null or empty name without a buffer.
 * reserved may be null. */
ULONG mmioDetermineSSIOProc(char *name, MMIOINFO *info, FOURCC *fcc, char *reserved);

/* ---- IOProcs ------------------------------------------------------------ */

/* MMIO_INSTALLPROC installs proc under fcc (the newest installation wins)
 * and returns it; MMIO_FINDPROC returns the newest proc installed under
 * fcc; MMIO_REMOVEPROC removes the newest installation under fcc, bringing
 * back the one before it, and returns the proc removed. Null when nothing
 * fits. "DOS " and "MEM " are installed from the start.
 *
 * The stand-in asks a new IOProc for MMIOM_GETFORMATINFO (null record,
 * lParam1 = an MMFORMATINFO) to learn its kind: ulIOProcType
 * MMIO_IOPROC_FILEFORMAT makes it a file-format IOProc, which
 * identification asks; any other answer makes it a storage system. The
 * registry is shared by all threads; no IOProc is called while it is
 * locked, so IOProcs may open files themselves. */
PMMIOPROC mmioInstallIOProc(FOURCC fcc, PMMIOPROC proc, ULONG flags);

/* Header calls: send MMIOM_GETHEADER (hdr, len), MMIOM_SETHEADER (hdr, len)
 * or MMIOM_QUERYHEADERLENGTH (0, 0). 0 when the IOProc's answer is a
 * positive length, the answer stored in *got / *put / *len; otherwise (an
 * answer of 0 or -1) the handle's ulErrorRet, or MMIOERR_IOPROC_FAILED when
 * it holds none, and 0 stored. */
ULONG mmioGetHeader(HMMIO h, void *hdr, LONG len, LONG *got, ULONG reserved, ULONG flags);
ULONG mmioSetHeader(HMMIO h, void *hdr, LONG len, LONG *put, ULONG reserved, ULONG flags);
ULONG mmioQueryHeaderLength(HMMIO h, LONG *len, ULONG reserved, ULONG flags);
/* Sends MMIOM_GETFORMATNAME (name, *len) with a null record to the IOProc
 * named by fmt->fccIOProc; *len holds the buffer length on entry and the
 * answer on return (0 when the answer is not positive, which fails with
 * MMIOERR_IOPROC_FAILED). */
ULONG mmioGetFormatName(MMFORMATINFO *fmt, char *name, LONG *len, ULONG reserved, ULONG flags);
/* Asks each installed file-format IOProc, newest first, with
 * MMIOM_IDENTIFYFILE (name, 0) and a null record whether name is one of its
 * files. 0 when one claims it (answers 0): *fmt (when given) holds its
 * MMIOM_GETFORMATINFO answer and *storage (when given) the storage system
 * (mmioIdentifyStorageSystem, "DOS " when that fails). Else
 * MMIOERR_NOT_IDENTIFIED. info may be null. */
ULONG mmioIdentifyFile(char *name, MMIOINFO *info, MMFORMATINFO *fmt, FOURCC *storage,
                       ULONG reserved, ULONG flags);

/* ---- Memory files ("MEM ") ---------------------------------------------- */

/* A memory file lives under its name until removed. Opening a name through
 * "MEM " with info->pchBuffer set replaces its contents by a copy of the
 * cchBuffer bytes there (creating the file when needed); otherwise
 * MMIO_CREATE creates or empties it, and an unknown name does not open. A
 * null or empty name opens an anonymous memory file, starting with a copy
 * of pchBuffer/cchBuffer, that lives as long as its handle. Handles open on
 * one file share its contents (safely across threads), each with its own
 * position; a file removed while open lives on for its handles.
 *
 * mmioMemFileSet creates the named file or replaces its contents by a copy
 * of len bytes at data; 0, or MMIOERR_INVALID_PARAMETER. */
ULONG mmioMemFileSet(const char *name, const void *data, LONG len);
/* Copies up to len bytes of the named memory file to buf (buf may be null)
 * and returns its whole size, or -1 when there is no such file. */
LONG mmioMemFileGet(const char *name, void *buf, LONG len);
/* 0, or MMIOERR_FILE_NOT_FOUND. */
ULONG mmioMemFileRemove(const char *name);

#ifdef __cplusplus
}
static_assert(sizeof(WAVE_HEADER) == 16, "WAVE_HEADER is 16 bytes");
static_assert(sizeof(MMAUDIOHEADER) == 40, "MMAUDIOHEADER is 40 bytes");
static_assert(offsetof(MMAUDIOHEADER, mmXWAVHeader) == 12, "format body at 12");
static_assert(offsetof(MMAUDIOHEADER, mmXWAVHeader.WAVEHeader.usBitsPerSample) == 26, "bits at 26");
static_assert(offsetof(MMAUDIOHEADER, mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInMS) == 28, "ms at 28");
static_assert(offsetof(MMAUDIOHEADER, mmXWAVHeader.XWAVHeaderInfo.ulReserved) == 36, "reserved at 36");
static_assert(sizeof(MMFORMATINFO) == 40, "MMFORMATINFO is 40 bytes");
static_assert(offsetof(MMFORMATINFO, szDefaultFormatExt) == 20, "extension at 20");
static_assert(offsetof(MMFORMATINFO, ulCodePage) == 28, "code page at 28");
static_assert(offsetof(MMFORMATINFO, lNameLength) == 36, "name length at 36");
#else
_Static_assert(sizeof(MMAUDIOHEADER) == 40, "MMAUDIOHEADER is 40 bytes");
_Static_assert(sizeof(MMFORMATINFO) == 40, "MMFORMATINFO is 40 bytes");
#endif

#endif /* MMIO_H */
