/*
 * mmio.h - the multimedia file services (MMIO) of this host.
 *
 * A small stand-in for the platform's MMIO layer. Applications open, read,
 * write and seek files through IOProcs, which are installed by FOURCC and
 * receive one message per operation. Two storage-system IOProcs are built
 * in: "DOS " over plain host files and "MEM " over memory. File-format
 * IOProcs (such as the WDF IOProc) are installed by the application with
 * mmioInstallIOProc and usually drive a storage-system file of their own,
 * the child, through the very calls declared here.
 *
 * This header is all an IOProc writer needs: the records, the messages
 * with their parameters and expected answers, and every call.
 *
 * Conventions
 *
 *  - Records keep their fixed-width fields; handles and pointers are
 *    native. The two message parameters carry addresses, so they are
 *    pointer-sized signed integers (intptr_t).
 *  - Calls that return LONG answer -1 (MMIO_ERROR) on failure; calls that
 *    return ULONG (or USHORT) answer 0 on success and an error number
 *    (MMIOERR_*) otherwise.
 *  - Threads: the IOProc registry and memory files may be used from any
 *    thread at any time. A handle is not locked: the calls on one handle
 *    must not overlap, while different handles may be used on different
 *    threads at once. A handle must not be used after mmioClose.
 *  - The calls do no buffering of their own: every mmioRead, mmioWrite
 *    and mmioSeek becomes exactly one message to the file's IOProc (what
 *    the "DOS " storage system then does with it: see Storage systems).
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

/**
 * The shape of every IOProc, file-format or storage-system.
 *
 * \param pmmioinfo  the MMIOINFO of the open file the message concerns, or
 *                   null for the messages that concern no open file
 *                   (MMIOM_IDENTIFYFILE, MMIOM_GETFORMATINFO,
 *                   MMIOM_GETFORMATNAME when the stand-in sends them).
 * \param usMsg      one of the MMIOM_* messages below, or a message of the
 *                   application's own sent with mmioSendMessage.
 * \param lParam1, lParam2  as each message describes.
 * \return           as each message describes; -1 (MMIO_ERROR) for a
 *                   message the IOProc does not handle.
 */
typedef LONG (*PMMIOPROC)(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2);

/* A FOURCC's first character is its lowest byte, so that it reads in order
 * when stored little-endian. */
#define mmioFOURCC(a, b, c, d)                                                                   \
    ((FOURCC)(BYTE)(a) | ((FOURCC)(BYTE)(b) << 8) | ((FOURCC)(BYTE)(c) << 16) |                  \
     ((FOURCC)(BYTE)(d) << 24))

/* The built-in storage systems: host files and memory files. */
#define FOURCC_DOS mmioFOURCC('D', 'O', 'S', ' ')
#define FOURCC_MEM mmioFOURCC('M', 'E', 'M', ' ')

/* Answers of IOProcs and of the LONG calls. */
#define MMIO_SUCCESS 0L
#define MMIO_ERROR (-1L)

/* ---- Open flags ------------------------------------------------------------
 * MMIOINFO.ulFlags and the flags argument of mmioOpen. Access: MMIO_READWRITE,
 * or MMIO_READ with MMIO_WRITE, reads and writes; MMIO_WRITE alone only
 * writes; anything else only reads. */

/* Create the file, or empty it when it exists. */
#define MMIO_CREATE 0x00000001UL
/* Open for reading. */
#define MMIO_READ 0x00000004UL
/* Open for writing. */
#define MMIO_WRITE 0x00000008UL
/* Open for reading and writing. */
#define MMIO_READWRITE 0x00000010UL
/* Remove the file instead of opening it (see mmioOpen). */
#define MMIO_DELETE 0x00000800UL
/* Ask no file-format IOProc: open the file with its storage system alone.
 * A file-format IOProc sets it when it opens its child. */
#define MMIO_NOIDENTIFY 0x00040000UL

/* Seek origins (mmioSeek, MMIOM_SEEK lParam2). */
#define MMIO_SEEK_SET 0 /* from the start of the file */
#define MMIO_SEEK_CUR 1 /* from the current position */
#define MMIO_SEEK_END 2 /* from the end of the file */

/* mmioInstallIOProc flags; when several are given, the first of install,
 * remove, find in this order is done. */
#define MMIO_INSTALLPROC 0x00000001UL
#define MMIO_REMOVEPROC 0x00000002UL
#define MMIO_FINDPROC 0x00000004UL

/* MMFORMATINFO.ulIOProcType: a storage system carries bytes; a file format
 * interprets them and is asked by identification. */
#define MMIO_IOPROC_STORAGESYSTEM 1UL
#define MMIO_IOPROC_FILEFORMAT 2UL

/* MMFORMATINFO.ulMediaType and MMAUDIOHEADER.ulMediaType: audio. */
#define MMIO_MEDIATYPE_AUDIO 2UL

/* MMAUDIOHEADER.ulContentType: the header describes PCM audio, as an
 * application reads and writes it. */
#define MMIO_CONTENTTYPE_PCM 2UL

/* WAVE_HEADER.usFormatTag of plain PCM. */
#define MMIO_WAVE_FORMAT_PCM 1

/* ---- Messages --------------------------------------------------------------
 * What the stand-in (or an application, through the calls named) sends to an
 * IOProc, what lParam1 and lParam2 carry, and the answer expected. "Record"
 * is the MMIOINFO of the open file; an IOProc keeps its per-file state in
 * the record's pExtraInfoStruct. On failure an IOProc may leave a reason in
 * the record's ulErrorRet, which the calls pass on. */

/* MMIOM_CLOSE (mmioClose): the file is closed.
 *   lParam1  the flags given to mmioClose (the built-in storage systems
 *            ignore them); lParam2  0.
 *   Answer   0 when closed; anything else is a failure (reason in
 *            ulErrorRet). Either way the record is released afterwards and
 *            no further message comes for it, so the IOProc frees everything
 *            it holds, its child included, whatever it answers. */
#define MMIOM_CLOSE 0x0E03
/* MMIOM_OPEN (mmioOpen): open the file named by lParam1 for the record.
 *   lParam1  const char *: the name as given to mmioOpen; may be null or
 *            empty (the "MEM " storage system then opens an anonymous
 *            memory file). lParam2  0.
 *   Record   ulFlags holds the open flags; the other fields are the
 *            caller's (see mmioOpen); pExtraInfoStruct is the caller's,
 *            normally null.
 *   Answer   0 when the file is open, or, for MMIO_DELETE, when it was
 *            removed (then no MMIOM_CLOSE follows). Anything else refuses:
 *            no MMIOM_CLOSE follows either, so the IOProc releases what it
 *            took before answering. */
#define MMIOM_OPEN 0x0E04
/* MMIOM_READ (mmioRead): read from the current position.
 *   lParam1  char *: the buffer; lParam2  the bytes wanted (the caller's
 *            LONG: it may be negative or 0).
 *   Answer   the bytes delivered, at most lParam2 and moving the position
 *            by as many; 0 at the end of the file; -1 on failure. A
 *            file-format IOProc counts the bytes the application sees (for
 *            WDF: decoded PCM). */
#define MMIOM_READ 0x0E05
/* MMIOM_SEEK (mmioSeek): move the position.
 *   lParam1  the offset, a signed LONG; lParam2  the origin, MMIO_SEEK_*.
 *   Answer   the new position, counted from the start of the file; -1 on
 *            failure (a bad origin, a target before the start or beyond
 *            what a LONG holds), the position unchanged. */
#define MMIOM_SEEK 0x0E06
/* MMIOM_WRITE (mmioWrite): write at the current position.
 *   lParam1  const char *: the bytes; lParam2  their count (may be
 *            negative or 0).
 *   Answer   the bytes written, moving the position by as many; -1 on
 *            failure. The answer is passed on to the application
 *            unchanged: the WDF IOProc answers the compressed bytes it
 *            wrote to its child. */
#define MMIOM_WRITE 0x0E07
/* MMIOM_IDENTIFYFILE (mmioOpen without an IOProc named, mmioIdentifyFile):
 * is this one of the IOProc's files?
 *   Record   null: no file is open for the IOProc.
 *   lParam1  const char *: the file's name, or 0; lParam2  an open HMMIO to
 *            read the file from instead of opening it by name, or 0. The
 *            stand-in always sends (name, 0).
 *   Answer   0: the file is the IOProc's; anything else: it is not. The
 *            IOProc opens the file itself (with MMIO_NOIDENTIFY, so that it
 *            is not asked again) and leaves nothing open; a handle given in
 *            lParam2 stays open. Identification may run on several threads
 *            at once. */
#define MMIOM_IDENTIFYFILE 0x0E08
/* MMIOM_GETHEADER (mmioGetHeader): copy the file's header (for audio: an
 * MMAUDIOHEADER) to the caller.
 *   lParam1  void *: the buffer; lParam2  its length in bytes.
 *   Answer   the bytes of header copied, > 0. 0 or -1 is a failure (buffer
 *            null or too short: nothing is copied; reason in ulErrorRet). */
#define MMIOM_GETHEADER 0x0E09
/* MMIOM_SETHEADER (mmioSetHeader): take the header of a file being written.
 *   lParam1  const void *: the header, only read; lParam2  its length.
 *   Answer   the bytes of header taken, > 0; 0 or -1 is a failure. */
#define MMIOM_SETHEADER 0x0E0A
/* MMIOM_QUERYHEADERLENGTH (mmioQueryHeaderLength): how long is the header?
 *   lParam1, lParam2  0.
 *   Answer   the header's length in bytes, > 0 (40 for an MMAUDIOHEADER);
 *            0 or -1 is a failure. */
#define MMIOM_QUERYHEADERLENGTH 0x0E0B
/* MMIOM_GETFORMATNAME (mmioGetFormatName): the format's readable name.
 *   Record   null.
 *   lParam1  char *: the buffer; lParam2  its length in bytes.
 *   Answer   the bytes written, > 0, never more than lParam2 (the WDF
 *            IOProc counts the terminating zero); 0 or -1 when nothing was
 *            written. */
#define MMIOM_GETFORMATNAME 0x0E0C
/* MMIOM_GETFORMATINFO (mmioInstallIOProc, mmioIdentifyFile): what the
 * IOProc is.
 *   Record   null.
 *   lParam1  MMFORMATINFO *: zeroed by the stand-in, ulStructLen set;
 *            lParam2  0.
 *   Answer   0 with the record filled in (ulIOProcType decides whether
 *            identification asks the IOProc); -1 when lParam1 is null. An
 *            IOProc that answers anything but 0 counts as a storage
 *            system. */
#define MMIOM_GETFORMATINFO 0x0E0D

/* ---- Error numbers ---------------------------------------------------------
 * Returned by the ULONG calls and left in ulErrorRet by the built-in storage
 * systems. IOProcs may leave numbers of their own (the WDF IOProc does). */
#define MMIOERR_BASE 5000UL
/* A null handle, or one that has no open file. */
#define MMIOERR_INVALID_HANDLE (MMIOERR_BASE + 1)
/* A required pointer or name is missing, or a count is negative. */
#define MMIOERR_INVALID_PARAMETER (MMIOERR_BASE + 2)
/* The file could not be opened (and the IOProc gave no other reason). */
#define MMIOERR_OPEN_FAILED (MMIOERR_BASE + 3)
/* No IOProc is installed under the FOURCC asked for. */
#define MMIOERR_NO_IOPROC (MMIOERR_BASE + 4)
/* A read failed, or the file is not open for reading. */
#define MMIOERR_READ_FAILED (MMIOERR_BASE + 5)
/* A write (or the close that ends writing) failed, or the file is not open
 * for writing. */
#define MMIOERR_WRITE_FAILED (MMIOERR_BASE + 6)
/* A bad origin, or a target before the start or past 2^31 - 1. */
#define MMIOERR_SEEK_FAILED (MMIOERR_BASE + 7)
/* A storage system was sent a message it does not answer. */
#define MMIOERR_UNSUPPORTED_MESSAGE (MMIOERR_BASE + 8)
/* No file-format IOProc claims the file. */
#define MMIOERR_NOT_IDENTIFIED (MMIOERR_BASE + 9)
/* The stand-in ran out of memory. */
#define MMIOERR_OUT_OF_MEMORY (MMIOERR_BASE + 10)
/* The IOProc refused a call and left no reason in ulErrorRet. */
#define MMIOERR_IOPROC_FAILED (MMIOERR_BASE + 11)
/* No such memory file, or no such host file. */
#define MMIOERR_FILE_NOT_FOUND (MMIOERR_BASE + 12)

/* ---- Records ------------------------------------------------------------- */

/* The per-file record of the MMIO layer. mmioOpen gives every handle one of
 * its own, a copy of the caller's, and passes its address with every message
 * for the file. The stand-in reads the fields marked "in", writes those
 * marked "out" and passes every other field on untouched: they are the
 * caller's and the IOProc's. */
typedef struct MMIOINFO {
    /* in: the open flags (MMIO_*); mmioOpen stores its flags argument here.
     * IOProcs read it and should not change it. */
    ULONG ulFlags;
    /* in/out: FOURCC of the file's IOProc. Given by the caller, it names the
     * IOProc to open with; mmioOpen stores the FOURCC of the IOProc it chose
     * (unchanged when the caller gave pIOProc). */
    FOURCC fccIOProc;
    /* in: an IOProc to open with directly, bypassing the registry; null to
     * choose by FOURCC or by identification. */
    PMMIOPROC pIOProc;
    /* out: the reason of the last failure, an MMIOERR_* or an IOProc's own
     * number; the caller's value (normally 0) until something fails.
     * IOProcs set it on failure and never clear it; mmioGetLastError reads
     * it, and a failed mmioOpen copies it to the caller's record. */
    ULONG ulErrorRet;
    /* in: length in bytes of pchBuffer ("MEM ": the bytes to start a memory
     * file with; negative is refused). */
    LONG cchBuffer;
    /* in: a buffer of the caller's. Set, it makes "MEM " the storage system
     * (mmioIdentifyStorageSystem, mmioDetermineSSIOProc) and gives a memory
     * file its first contents, which are copied at open. */
    PCHAR pchBuffer;
    /* Buffer state of an MMIO-level I/O buffer. The stand-in keeps no such
     * buffer: pchNext, pchEndRead, pchEndWrite, lBufOffset and lDiskOffset
     * are passed on untouched. */
    PCHAR pchNext;
    PCHAR pchEndRead;
    PCHAR pchEndWrite;
    LONG lBufOffset;
    LONG lDiskOffset;
    /* Settings and state of the IOProc, set by the caller before mmioOpen
     * (the WDF IOProc takes its encoder level from aulInfo[0]). The
     * built-in storage systems never touch them. */
    ULONG aulInfo[4];
    /* Passed on untouched: the stand-in does not track the position; the
     * IOProc's answers to MMIOM_SEEK do. */
    LONG lLogicalFilePos;
    /* Passed on untouched: the stand-in does no translation. */
    ULONG ulTranslate;
    /* in/out: FOURCC of the storage system that carries the file for a
     * file-format IOProc; 0 to let the IOProc choose one
     * (mmioIdentifyStorageSystem, mmioDetermineSSIOProc honour it when set). */
    FOURCC fccChildIOProc;
    /* out: the IOProc's per-file state, set by its MMIOM_OPEN and cleared by
     * its MMIOM_CLOSE; the stand-in never reads it. The built-in storage
     * systems keep their state here too. */
    PVOID pExtraInfoStruct;
    /* out: the handle this record belongs to; set by mmioOpen before
     * MMIOM_OPEN is sent. */
    HMMIO hmmio;
} MMIOINFO;

/* The PCM format body of a RIFF WAVE "fmt " chunk, 16 bytes. */
typedef struct WAVE_HEADER {
    USHORT usFormatTag;       /* MMIO_WAVE_FORMAT_PCM for plain PCM */
    USHORT usChannels;        /* channels per frame: 1 mono, 2 stereo */
    ULONG ulSamplesPerSec;    /* frames per second */
    ULONG ulAvgBytesPerSec;   /* ulSamplesPerSec x usBlockAlign */
    USHORT usBlockAlign;      /* bytes per frame: usChannels x usBitsPerSample / 8 */
    USHORT usBitsPerSample;   /* 8 (unsigned samples) or 16 (signed, little-endian) */
} WAVE_HEADER;

/* The lengths of the audio, 12 bytes. */
typedef struct XWAV_HEADERINFO {
    ULONG ulAudioLengthInMS;     /* length of the PCM in milliseconds */
    ULONG ulAudioLengthInBytes;  /* length of the PCM in bytes */
    ULONG ulReserved;            /* not used; kept as given */
} XWAV_HEADERINFO;

typedef struct MMXWAV_HEADER {
    WAVE_HEADER WAVEHeader;
    XWAV_HEADERINFO XWAVHeaderInfo;
} MMXWAV_HEADER;

/* The 40-byte audio header exchanged by MMIOM_GETHEADER and
 * MMIOM_SETHEADER. */
typedef struct MMAUDIOHEADER {
    ULONG ulHeaderLength;   /* sizeof(MMAUDIOHEADER), 40 */
    ULONG ulContentType;    /* MMIO_CONTENTTYPE_PCM */
    ULONG ulMediaType;      /* MMIO_MEDIATYPE_AUDIO */
    MMXWAV_HEADER mmXWAVHeader;
} MMAUDIOHEADER;

/* What an IOProc says about itself (MMIOM_GETFORMATINFO), 40 bytes. */
typedef struct MMFORMATINFO {
    ULONG ulStructLen;             /* sizeof(MMFORMATINFO), 40 */
    FOURCC fccIOProc;              /* the IOProc's FOURCC */
    ULONG ulIOProcType;            /* MMIO_IOPROC_STORAGESYSTEM or MMIO_IOPROC_FILEFORMAT */
    ULONG ulMediaType;             /* MMIO_MEDIATYPE_*; 0 for a storage system */
    ULONG ulFlags;                 /* the IOProc's capability bits; not interpreted here */
    CHAR szDefaultFormatExt[5];    /* default extension without the dot, zero-terminated */
    BYTE abAlignment[3];           /* padding; 0 */
    ULONG ulCodePage;              /* code page of the format name */
    ULONG ulLanguage;              /* language of the format name */
    LONG lNameLength;              /* bytes MMIOM_GETFORMATNAME needs for the name */
} MMFORMATINFO;

/* ---- Calls on files ------------------------------------------------------- */

/**
 * Opens a file through an IOProc.
 *
 * The handle gets a record of its own: a copy of *info (all zero when info is
 * null) with ulFlags = flags and hmmio = the handle. The IOProc chosen is
 *  1. info->pIOProc when set;
 *  2. else the newest one installed under info->fccIOProc when that is set
 *     (none installed: failure, MMIOERR_NO_IOPROC);
 *  3. else, unless flags hold MMIO_NOIDENTIFY or MMIO_CREATE (a new file has
 *     nothing to identify) or name is null or empty: the installed
 *     file-format IOProcs, asked newest first with MMIOM_IDENTIFYFILE
 *     (name, 0); the first to answer 0;
 *  4. else the storage system: mmioIdentifyStorageSystem, or
 *     mmioDetermineSSIOProc under MMIO_CREATE.
 * The record's fccIOProc names an IOProc chosen by FOURCC (2 to 4). The file
 * is then sent MMIOM_OPEN (name, 0) and is open when the answer is 0.
 *
 * \param name   the file's name, only read; null or empty only for an
 *               anonymous memory file.
 * \param info   settings for the open (see MMIOINFO), or null. The caller's
 *               record is not the handle's: only its ulErrorRet is written,
 *               on failure.
 * \param flags  MMIO_* open flags.
 * \return       the handle; 0 on failure, nothing left open, and
 *               info->ulErrorRet (when info is given) holding the reason:
 *               the IOProc's, MMIOERR_OPEN_FAILED when it refused and gave
 *               none, or the stand-in's own (MMIOERR_NO_IOPROC, those of
 *               mmioIdentifyStorageSystem and mmioDetermineSSIOProc,
 *               MMIOERR_OUT_OF_MEMORY).
 *
 * With MMIO_DELETE the IOProc removes the file instead; when it did, the
 * handle returned owns nothing: mmioClose on it answers 0, every other call
 * on it fails as for a null handle.
 *
 * May be called at any time, from any thread, and from inside an IOProc
 * (a file-format IOProc opens its child this way).
 */
HMMIO mmioOpen(const char *name, MMIOINFO *info, ULONG flags);

/**
 * Reads up to n bytes from the current position: sends MMIOM_READ (buf, n).
 *
 * \return the IOProc's answer: the bytes read, 0 at the end of the file,
 *         -1 on failure (reason: mmioGetLastError). -1 for a handle without a
 *         file; a null buf or negative n is the IOProc's to refuse (the
 *         built-in storage systems answer -1, MMIOERR_INVALID_PARAMETER).
 *
 * May be called on a handle from mmioOpen until it is closed, by one thread
 * at a time (see Conventions), also from inside an IOProc.
 */
LONG mmioRead(HMMIO h, char *buf, LONG n);

/**
 * Writes n bytes at the current position: sends MMIOM_WRITE (buf, n).
 *
 * \return the IOProc's answer: the bytes written, -1 on failure; as
 *         mmioRead for bad arguments.
 *
 * May be called on a handle from mmioOpen until it is closed, by one thread
 * at a time (see Conventions), also from inside an IOProc.
 */
LONG mmioWrite(HMMIO h, const char *buf, LONG n);

/**
 * Moves the position: sends MMIOM_SEEK (offset, origin).
 *
 * \param origin  MMIO_SEEK_SET, MMIO_SEEK_CUR or MMIO_SEEK_END.
 * \return the new position, or -1 (also for a handle without a file). The
 *         built-in storage systems allow positions past the end (reads there
 *         give 0, writes fill the gap with zeros) but not before the start.
 *
 * May be called on a handle from mmioOpen until it is closed, by one thread
 * at a time (see Conventions), also from inside an IOProc.
 */
LONG mmioSeek(HMMIO h, LONG offset, LONG origin);

/**
 * Closes the file: sends MMIOM_CLOSE (flags, 0), then releases the handle
 * whatever the answer. h must not be used again.
 *
 * \param flags  passed to the IOProc; the built-in storage systems and the
 *               WDF IOProc take 0.
 * \return 0 when the IOProc answered 0; else its ulErrorRet cut to 16 bits
 *         (MMIOERR_IOPROC_FAILED when that leaves 0). MMIOERR_INVALID_HANDLE
 *         for a null handle; 0 for the handle of a carried-out delete.
 *
 * May be called on a handle from mmioOpen until it is closed, by one thread
 * at a time (see Conventions), also from inside an IOProc.
 */
USHORT mmioClose(HMMIO h, USHORT flags);

/**
 * Sends any message to the file's IOProc, parameters unchanged.
 *
 * \return the IOProc's answer unchanged; -1 for a handle without a file.
 *
 * May be called on a handle from mmioOpen until it is closed, by one thread
 * at a time (see Conventions), also from inside an IOProc.
 */
LONG mmioSendMessage(HMMIO h, USHORT msg, intptr_t lParam1, intptr_t lParam2);

/**
 * The reason of the file's last failure.
 *
 * \return the value in the file's ulErrorRet (0 when nothing failed yet);
 *         MMIOERR_INVALID_HANDLE for a handle without a file.
 *
 * May be called on a handle from mmioOpen until it is closed, by one thread
 * at a time (see Conventions), also from inside an IOProc.
 */
ULONG mmioGetLastError(HMMIO h);

/* ---- Storage systems --------------------------------------------------------
 * The built-in storage systems answer MMIOM_OPEN, READ, WRITE, SEEK, CLOSE
 * and GETFORMATINFO; any other message gets -1 and
 * MMIOERR_UNSUPPORTED_MESSAGE. Access follows the open flags (see there);
 * a read on a file open only for writing fails with MMIOERR_READ_FAILED, a
 * write on one open only for reading with MMIOERR_WRITE_FAILED.
 * MMIO_CREATE creates the file or empties it; MMIO_DELETE removes it (open
 * answers 0 when it did, MMIOERR_FILE_NOT_FOUND when there was none).
 * Positions count bytes from 0 and stay within 0 .. 2^31 - 1. Per-file
 * state lives in pExtraInfoStruct; aulInfo is never touched. Errors leave an
 * MMIOERR_* in ulErrorRet. "DOS " keeps a read cache per handle and assumes
 * that no one else writes the file while it is open.
 *
 * "DOS " gathers writes of less than 256 KiB in a buffer. A full buffer
 * goes to the host file on a thread of the stand-in's own while the next
 * one fills; every read, every seek (also a position query) and the close
 * first leave every byte written in the file. Positions and SEEK_END count
 * the gathered bytes; another reader of the host file sees them once a
 * read, seek or close has sent them. When the host takes only part of them
 * or none (a full disk), the first message that waits for them answers -1
 * with MMIOERR_WRITE_FAILED: a read, a seek, the close, or the write that
 * finds the following buffer full. The bytes not taken are lost, the
 * position and the size become those of the file as the host left it, and
 * every later write and the close fail with MMIOERR_WRITE_FAILED. A close
 * that answers 0 left every byte written in the file. A handle must not be
 * used in a child of fork(). */

/**
 * Which storage system carries an existing file.
 *
 * \param name  the file's name, only read; may be null or empty.
 * \param info  may be null; its fccChildIOProc and pchBuffer are read.
 * \param fcc   receives the FOURCC; left unchanged on failure.
 * \return 0 with *fcc = info->fccChildIOProc when that is set; else "MEM "
 *         for a name that names a memory file (or for a null or empty name
 *         with info->pchBuffer set); else "DOS " for an existing host file
 *         that is not a directory. Otherwise MMIOERR_FILE_NOT_FOUND, or
 *         MMIOERR_INVALID_PARAMETER for a null fcc or for no name and no
 *         buffer; MMIOERR_OUT_OF_MEMORY.
 *
 * May be called at any time, from any thread.
 */
ULONG mmioIdentifyStorageSystem(const char *name, MMIOINFO *info, FOURCC *fcc);

/**
 * Which storage system will carry a file that is to be created.
 *
 * \param name      the file's name, only read; may be null or empty.
 * \param info      may be null; its fccChildIOProc and pchBuffer are read.
 * \param fcc       receives the FOURCC; left unchanged on failure.
 * \param reserved  not used; may be null.
 * \return 0 with *fcc = info->fccChildIOProc when that is set; else "MEM "
 *         when info->pchBuffer is set or the name is a memory file; else
 *         "DOS " (also for an empty name, which "DOS " then refuses to
 *         open). MMIOERR_INVALID_PARAMETER for a null fcc or a null name
 *         without a buffer; MMIOERR_OUT_OF_MEMORY.
 *
 * May be called at any time, from any thread.
 */
ULONG mmioDetermineSSIOProc(const char *name, MMIOINFO *info, FOURCC *fcc, char *reserved);

/* ---- IOProcs ---------------------------------------------------------------- */

/**
 * Installs, removes or finds an IOProc by FOURCC.
 *
 * MMIO_INSTALLPROC installs proc under fcc (the newest installation wins);
 * MMIO_FINDPROC finds the newest proc installed under fcc; MMIO_REMOVEPROC
 * removes the newest installation under fcc, bringing back the one before
 * it. "DOS " and "MEM " are installed from the start; they can be hidden by
 * a newer installation under their FOURCC, and removed like any other.
 *
 * To learn an IOProc's kind, install sends it MMIOM_GETFORMATINFO (null
 * record, lParam1 = an MMFORMATINFO): ulIOProcType MMIO_IOPROC_FILEFORMAT
 * makes it a file-format IOProc, which identification asks; any other
 * answer makes it a storage system.
 *
 * \param proc   the IOProc to install; ignored by find and remove.
 * \param flags  one of MMIO_INSTALLPROC, MMIO_REMOVEPROC, MMIO_FINDPROC.
 * \return the proc installed, found or removed; null when nothing fits:
 *         fcc 0 or proc null for install, no installation under fcc, no
 *         flag given, or no memory to install.
 *
 * May be called at any time, from any thread and from inside an IOProc: no
 * IOProc is called while the registry is locked. An IOProc must stay
 * callable until it is removed and no file opened through it is open.
 */
PMMIOPROC mmioInstallIOProc(FOURCC fcc, PMMIOPROC proc, ULONG flags);

/**
 * Header calls: mmioGetHeader sends MMIOM_GETHEADER (hdr, len),
 * mmioSetHeader sends MMIOM_SETHEADER (hdr, len), mmioQueryHeaderLength
 * sends MMIOM_QUERYHEADERLENGTH (0, 0).
 *
 * \param hdr       the caller's header buffer (get) or the header to set,
 *                  only read (set); passed to the IOProc, which refuses null.
 * \param len       the length of hdr in bytes.
 * \param got, put  receive the IOProc's answer on success, 0 on failure; may
 *                  be null.
 * \param reserved, flags  not used.
 * \return 0 when the IOProc's answer is a positive length; otherwise (an
 *         answer of 0 or -1) the handle's ulErrorRet, or
 *         MMIOERR_IOPROC_FAILED when it holds none. MMIOERR_INVALID_HANDLE
 *         for a handle without a file.
 *
 * May be called on a handle from mmioOpen until it is closed, by one thread
 * at a time (see Conventions), also from inside an IOProc.
 */
ULONG mmioGetHeader(HMMIO h, void *hdr, LONG len, LONG *got, ULONG reserved, ULONG flags);
ULONG mmioSetHeader(HMMIO h, const void *hdr, LONG len, LONG *put, ULONG reserved, ULONG flags);
/** As the header calls; \p len receives the header's length. */
ULONG mmioQueryHeaderLength(HMMIO h, LONG *len, ULONG reserved, ULONG flags);

/**
 * The readable name of a format: sends MMIOM_GETFORMATNAME (name, *len),
 * with a null record, to the IOProc installed under fmt->fccIOProc.
 *
 * \param fmt   only fccIOProc is read (an MMFORMATINFO from
 *              mmioIdentifyFile or MMIOM_GETFORMATINFO will do).
 * \param name  the buffer, passed to the IOProc (which refuses null).
 * \param len   the buffer's length on entry; on return the IOProc's answer,
 *              or 0 on failure.
 * \param reserved, flags  not used.
 * \return 0 on success; MMIOERR_INVALID_PARAMETER for a null fmt or len
 *         (nothing is stored); MMIOERR_NO_IOPROC when none is installed
 *         under the FOURCC; MMIOERR_IOPROC_FAILED when the answer is not
 *         positive.
 *
 * May be called at any time, from any thread.
 */
ULONG mmioGetFormatName(MMFORMATINFO *fmt, char *name, LONG *len, ULONG reserved, ULONG flags);

/**
 * Which file-format IOProc claims a file, without opening it for the
 * caller: each installed file-format IOProc is asked, newest first, with
 * MMIOM_IDENTIFYFILE (name, 0) and a null record.
 *
 * \param name     the file's name, only read.
 * \param info     may be null; read as by mmioIdentifyStorageSystem.
 * \param fmt      when not null, receives on success the claiming IOProc's
 *                 MMIOM_GETFORMATINFO answer (or, when it gives none, its
 *                 FOURCC and kind only).
 * \param storage  when not null, receives on success the storage system of
 *                 the file (mmioIdentifyStorageSystem; "DOS " when that
 *                 fails).
 * \param reserved, flags  not used.
 * \return 0 when an IOProc claims the file (answers 0);
 *         MMIOERR_NOT_IDENTIFIED when none does; MMIOERR_INVALID_PARAMETER
 *         for a null or empty name; MMIOERR_OUT_OF_MEMORY.
 *
 * May be called at any time, from any thread.
 */
ULONG mmioIdentifyFile(const char *name, MMIOINFO *info, MMFORMATINFO *fmt, FOURCC *storage,
                       ULONG reserved, ULONG flags);

/* ---- Memory files ("MEM ") -------------------------------------------------
 * A memory file lives under its name until removed. Opening a name through
 * "MEM " with info->pchBuffer set replaces its contents by a copy of the
 * cchBuffer bytes there (creating the file when needed); otherwise
 * MMIO_CREATE creates or empties it, and an unknown name does not open
 * (MMIOERR_OPEN_FAILED). A null or empty name opens an anonymous memory
 * file, starting with a copy of pchBuffer/cchBuffer, that lives as long as
 * its handle. Handles open on one file share its contents (safely across
 * threads), each with its own position; a file removed while open lives on
 * for its handles. Names are compared byte for byte. */

/**
 * Creates the named memory file, or replaces its contents, with a copy of
 * len bytes at data.
 *
 * \return 0; MMIOERR_INVALID_PARAMETER for a null or empty name, a negative
 *         len or a null data with len > 0 (nothing changes);
 *         MMIOERR_OUT_OF_MEMORY.
 *
 * May be called at any time, from any thread.
 */
ULONG mmioMemFileSet(const char *name, const void *data, LONG len);

/**
 * Copies up to len bytes of the named memory file to buf.
 *
 * \param buf  may be null (with len <= 0 or buf null nothing is copied), to
 *             learn the size.
 * \return the file's whole size (which may exceed len); -1 for a null or
 *         empty name, no such file, or no memory.
 *
 * May be called at any time, from any thread.
 */
LONG mmioMemFileGet(const char *name, void *buf, LONG len);

/**
 * Removes the named memory file; handles open on it keep its contents.
 *
 * \return 0; MMIOERR_FILE_NOT_FOUND when there is no such file;
 *         MMIOERR_INVALID_PARAMETER for a null or empty name;
 *         MMIOERR_OUT_OF_MEMORY.
 *
 * May be called at any time, from any thread.
 */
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
