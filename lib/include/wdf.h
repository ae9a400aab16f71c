/*
 * wdf.h - libwdf: reading and writing WDF compressed audio.
 *
 * libwdf reads and writes WDF files through the MMIO layer with the WDF
 * IOProc, so the audio it delivers is exactly what any application of the
 * system gets from mmioRead, and the files it writes are those that
 * recording through mmioWrite makes. It adds what the MMIO calls lack:
 * files by path, from memory or through callbacks (pipes, standard input,
 * the file objects of language bindings); exact frame counts; reads of any
 * frame count as 16-bit, 32-bit or float samples; sample-accurate seeks to
 * 64-bit frame positions, also in files longer than the MMIO interface's
 * signed 32-bit positions reach; the list of the blocks with what became
 * of each; and writes of any frame count, gathered into whole blocks.
 *
 * Use
 *   A handle comes from wdf_new() and goes with wdf_delete(). One file at a
 *   time is open on it: wdf_open_path(), wdf_open_memory() or wdf_open_io()
 *   open a file for reading; wdf_create_path() or wdf_create_io() create
 *   one for writing; wdf_close() closes it, after which the handle may open
 *   another file.
 *
 * Errors
 *   Calls that can fail answer a wdf_status (WDF_OK is 0) or -1. Every call
 *   on a handle, except wdf_last_error(), wdf_last_message() and
 *   wdf_tell(), sets the handle's last error: WDF_OK when it succeeds, else
 *   the cause, with a message that names it in words (for a file that is not
 *   a WDF file, for instance "is a plain RIFF WAVE file, not a WDF file (its
 *   form type is "WAVE", not "WDF ")"; the message does not repeat the
 *   file's name). wdf_strerror() gives the general text of a status.
 *
 * Damaged files
 *   A WDF file is a header followed by independently decodable blocks. The
 *   read path skips a block it cannot deliver (a wrong marker, a payload
 *   too short for its codes, a channel count other than 1 or 2, a size
 *   that overflows) and goes on behind it, and delivers nothing of a block
 *   cut short by the end of the file. libwdf reads as the read path does:
 *   the frames of a skipped block are not delivered, so the frames that
 *   follow move up (frame positions count delivered frames only).
 *   wdf_get_info() says whether the file is damaged and wdf_get_block()
 *   names each block and its fate. A damaged file opens and reads as far as
 *   it can; it is never an error by itself.
 *
 * Threads
 *   Handles are independent: different handles may be used by different
 *   threads at the same time. One handle must not be used by two threads
 *   at once. The library keeps no global state that two threads could race
 *   on: its one storage-system IOProc is installed with the MMIO layer once
 *   per process, safely from any thread, at the first open or create.
 *   wdf_version(), wdf_version_string(), wdf_strerror(), wdf_judge_block()
 *   and wdf_decode_block() may be called from any thread at any time. A
 *   handle starts threads of its own only when asked (wdf_format.threads
 *   for a recording, wdf_set_read_threads() for the walk of the blocks);
 *   they never call the caller's callbacks.
 *
 * Limits
 *   Channels: 1 or 2 (a file of more channels opens, and every block of it
 *   is reported as rejected). Samples: 8-bit unsigned or 16-bit signed
 *   little-endian; a file whose header gives another width is read as
 *   8-bit, as the read path decodes it, and reported damaged. A recording
 *   ends at 2^31 - 1 bytes of file (about ten hours of 44.1 kHz stereo):
 *   the write that would pass it fails with WDF_ERR_TOO_LARGE and the file
 *   stays valid up to there. A file to read holds at most 2^45 - 1 bytes
 *   (32 TiB; a larger one fails to open with WDF_ERR_IO): the block list
 *   keeps 12 bytes per block. The library is built for little-endian hosts.
 */
#ifndef WDF_H
#define WDF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WDF_VERSION_MAJOR 1
#define WDF_VERSION_MINOR 2
#define WDF_VERSION_PATCH 0

/* ---- Version --------------------------------------------------------------- */

/* The library's version as (major << 16) | (minor << 8) | patch, which may
 * differ from the WDF_VERSION_* of the header a program was built with.
 * Always succeeds. */
uint32_t wdf_version(void);

/* The same as text, "1.2.0"; a static string. Always succeeds. */
const char *wdf_version_string(void);

/* ---- Errors ------------------------------------------------------------------ */

typedef enum wdf_status {
    WDF_OK = 0,
    /* A null pointer where one is needed, a value out of range, a record
     * whose struct_size is too small. Nothing was changed. */
    WDF_ERR_INVALID_ARGUMENT = 1,
    /* A call that the handle's state does not allow: reading a file opened
     * for writing or nothing, writing a file opened for reading, opening a
     * handle that has a file open. Nothing was changed. */
    WDF_ERR_BAD_STATE = 2,
    /* Memory ran short. A read or seek may be tried again. */
    WDF_ERR_NO_MEMORY = 3,
    /* No such file. */
    WDF_ERR_NOT_FOUND = 4,
    /* The host would not open or create the file (a directory, no access);
     * the message gives the reason. */
    WDF_ERR_OPEN = 5,
    /* Not a WDF file: empty, another format, or a RIFF file of another
     * form; the message says which. */
    WDF_ERR_NOT_WDF = 6,
    /* A RIFF file of form "WDF " whose header is cut short, lacks its
     * "fmt " or "data" chunk, or has a format tag other than 761. */
    WDF_ERR_BAD_HEADER = 7,
    /* The file's storage failed: a host read or write error, a callback
     * that answered -1, a write or a close that the storage refused. */
    WDF_ERR_IO = 8,
    /* A seek on a stream that cannot seek (a pipe), or a stream that lost
     * its place: it cannot go back to where the read path needs it. */
    WDF_ERR_NOT_SEEKABLE = 9,
    /* A recording would grow past 2^31 - 1 bytes. */
    WDF_ERR_TOO_LARGE = 10,
    /* The MMIO layer or the WDF IOProc refused a call; the message gives
     * the MMIO error number. */
    WDF_ERR_MMIO = 11
} wdf_status;

/* The general text of a status ("not a WDF file", ...); a static string,
 * also for values that are no status ("unknown status"). Always succeeds. */
const char *wdf_strerror(int status);

/* ---- Handles ------------------------------------------------------------------ */

/* An open WDF file, or a handle with nothing open. Opaque. */
typedef struct wdf_file wdf_file;

/* A new handle with nothing open. Returns NULL only when memory is short. */
wdf_file *wdf_new(void);

/* Closes the file open on the handle, if any (as wdf_close() does, whose
 * answer is then lost: call wdf_close() first to learn it), and frees the
 * handle. NULL is allowed and does nothing. */
void wdf_delete(wdf_file *file);

/* The status of the handle's last call (see "Errors" above); WDF_OK for a
 * new handle; WDF_ERR_INVALID_ARGUMENT for NULL. */
int wdf_last_error(const wdf_file *file);

/* A message about the handle's last call: the cause of a failure in words,
 * "" after a success. The string belongs to the handle and stays valid
 * until the next call on it. Never NULL ("no handle" for NULL). */
const char *wdf_last_message(const wdf_file *file);

/* Added in 1.2. The most threads the handle may use to walk the block
 * headers of a file opened for reading from a path or from memory, when
 * something walks them all (wdf_get_info(), a seek near the end): the
 * file is cut into pieces walked at once and joined in order, so the
 * blocks, totals and failures are those of a walk on one thread. A stream
 * of callbacks, one read forward only, or a file of less than 8 MB is
 * walked on the calling thread, and so is the rest of a walk whose
 * threads ran short of memory. The threads end before the call that
 * started them returns.
 *
 * threads: 0 or 1 (the default) walk on the calling thread; more than 64
 * count as 64. May be called at any time; it holds for this handle's
 * later walks, across opens, until set again. Returns WDF_OK, or
 * WDF_ERR_INVALID_ARGUMENT for a NULL handle. */
int wdf_set_read_threads(wdf_file *file, unsigned threads);

/* ---- Opening a file for reading ------------------------------------------------- */

/* Opens the WDF file at path for reading. A regular file can be sought in;
 * a FIFO or a character device is read forward only, like any stream
 * that cannot seek (see wdf_open_io()).
 *
 * Needs a handle with nothing open (else WDF_ERR_BAD_STATE) and a path.
 * Reads the file's header only. The block headers are walked (no payload
 * is read) when something needs them: wdf_get_info() walks them all, for
 * the exact frame count; wdf_seek() and wdf_get_block() as far as they
 * need. Reading from the start needs no walk; the audio is decoded as it
 * is read.
 *
 * Returns WDF_OK, or: WDF_ERR_NOT_FOUND ("no such file"), WDF_ERR_OPEN
 * ("is a directory, not a file", "cannot be read: ..."), WDF_ERR_NOT_WDF
 * ("is empty, not a WDF file", "is a FLAC file, not a WDF file", "is a
 * plain RIFF WAVE file, not a WDF file (...)", ...), WDF_ERR_BAD_HEADER
 * ("ends inside its WDF header (30 of 44 bytes)", "has form type "WDF "
 * but format tag 1, not 761", ...), WDF_ERR_IO, WDF_ERR_NO_MEMORY,
 * WDF_ERR_MMIO. On failure nothing stays open. Damaged blocks do not make
 * the open fail. */
int wdf_open_path(wdf_file *file, const char *path);

/* Opens a WDF file held in memory: size bytes at data. The bytes are not
 * copied: they must stay valid and unchanged until wdf_close(). Otherwise
 * as wdf_open_path(); data may be NULL only when size is 0 (which gives
 * WDF_ERR_NOT_WDF, "is empty, not a WDF file"). */
int wdf_open_memory(wdf_file *file, const void *data, size_t size);

/* Positions for wdf_io.seek, as those of lseek() and fseek(). */
#define WDF_SEEK_SET 0
#define WDF_SEEK_CUR 1
#define WDF_SEEK_END 2

/* Callbacks through which the library reads or writes a file of the
 * caller's. user is handed to every callback.
 *
 *   read   moves up to bytes bytes (bytes > 0) to buffer; answers how many,
 *          0 at the end of the file, -1 on failure. May answer fewer than
 *          asked before the end; the library asks again.
 *   write  moves up to bytes bytes from buffer; answers how many were
 *          taken (the library hands the rest to further calls), 0 or -1
 *          on failure.
 *   seek   moves to offset from whence (WDF_SEEK_*); answers the new
 *          position from the start, or -1 when it cannot.
 *   tell   answers the position, or -1.
 *   close  when given, called once by wdf_close(), which reports a failure
 *          it answers (not 0); not called when an open or create fails.
 *
 * A stream can seek when seek and tell are given and work: reading, it is
 * then sought freely; the file starts where the stream stands at the open
 * (tell's answer), and the stream's end (seek to WDF_SEEK_END) is the
 * file's end. Without them, or when they answer -1 at the open, the stream
 * is read forward only: the file starts with the next byte read; nothing
 * of the file is known ahead, so wdf_get_info() gives no frame count until
 * the end has been read, wdf_get_block() is refused, wdf_seek() is refused
 * with WDF_ERR_NOT_SEEKABLE (except to the current position), and the
 * damaged flag stays 0. A failure of such a stream may leave the library
 * unable to go back to the block it was reading: reads then fail with
 * WDF_ERR_NOT_SEEKABLE. The callbacks are called only from calls on the
 * handle, on the calling thread. */
typedef struct wdf_io {
    uint32_t struct_size; /* sizeof(wdf_io) */
    int64_t (*read)(void *user, void *buffer, int64_t bytes);
    int64_t (*write)(void *user, const void *buffer, int64_t bytes);
    int64_t (*seek)(void *user, int64_t offset, int whence);
    int64_t (*tell)(void *user);
    int (*close)(void *user);
} wdf_io;

/* Opens a WDF file for reading through io->read (needed) and io->seek and
 * io->tell (for a stream that can seek); write is not used. io is copied.
 * Otherwise as wdf_open_path(). */
int wdf_open_io(wdf_file *file, const wdf_io *io, void *user);

/* ---- What a file holds --------------------------------------------------------- */

typedef struct wdf_info {
    uint32_t struct_size; /* set by the caller: sizeof(wdf_info) */
    uint32_t rate;        /* frames per second (a header's 0 reads as 11025) */
    uint16_t channels;    /* (a header's 0 reads as 1) */
    uint16_t bits;        /* of the samples reads deliver: 8 or 16 */
    uint64_t frames;      /* frames that reads deliver, from the first to the end */
    uint64_t blocks;      /* blocks in the file, whatever their fate */
    int damaged;          /* 1 when a block is rejected or truncated, or the header's width is not 8 or 16 */
    int seekable;         /* 1 when wdf_seek() and wdf_get_block() work */
    int length_known;     /* 1 when frames is known: always where the stream seeks; read forward only, at the end (blocks stays 0) */
    int writing;          /* 1 for a file opened for writing: frames counts the frames written */
    /* Added in 1.1; filled when struct_size covers it. The sample width as
     * the IOProc reads the header (its 0 reads as 16; other values as they
     * stand, while bits gives what reads deliver); for a recording, bits. */
    uint16_t header_bits;
    /* Added in 1.1, as header_bits. The PCM bytes reads deliver from the
     * first to the end (frames in bytes, before rounding down to whole
     * frames: a damaged file's audio may end inside a frame); the bytes
     * taken, for a recording. 0 while the length is not known. */
    uint64_t pcm_bytes;
    /* Added in 1.2, as header_bits. For a file opened for reading, the
     * blocks listed so far (all of them once length_known is 1) by kind,
     * indexed by wdf_block_kind (WDF_BLOCK_PACK8 ... WDF_BLOCK_TRUNCATED);
     * the rejected ones by reason, indexed by wdf_block_reason (the
     * WDF_REASON_NONE entry stays 0); and silent_blocks, the blocks of a
     * decoding kind whose codes give no audio. A program that wants these
     * totals needs no wdf_get_block() call. 0 for a recording. */
    uint64_t blocks_of_kind[6];
    uint64_t rejected_for[6];
    uint64_t silent_blocks;
} wdf_info;

/* Fills *info for the open file. info->struct_size must be set to the size
 * of the caller's record: only that many bytes are filled (so a program
 * built with an older, shorter wdf_info keeps working), at least up to and
 * including bits (else WDF_ERR_INVALID_ARGUMENT).
 *
 * For a file opened for reading, frames is exact: the frames the read path
 * delivers, counted from the block headers, which the first call walks to
 * the end of the file (the headers only, no audio is decoded); the read
 * position does not move. For a file opened for writing, rate, channels
 * and bits are those of the recording, frames counts the frames taken so
 * far (written or waiting for a whole block) and blocks the blocks written.
 *
 * Returns WDF_OK, WDF_ERR_BAD_STATE with nothing open,
 * WDF_ERR_INVALID_ARGUMENT, or a failure of the walk (WDF_ERR_IO,
 * WDF_ERR_NO_MEMORY, WDF_ERR_MMIO; a later call goes on from where it
 * stopped). */
int wdf_get_info(wdf_file *file, wdf_info *info);

/* Added in 1.1. As wdf_get_info(), but walks no block: rate, channels,
 * bits, header_bits, seekable and writing as wdf_get_info() gives them;
 * for a file opened for reading, blocks and damaged as far as the blocks
 * are listed so far (by seeks, wdf_get_block() or an earlier
 * wdf_get_info()), and frames and pcm_bytes only once length_known is 1.
 * For programs that go through the blocks with wdf_get_block() and want
 * the format first: each block header is then read once. Returns as
 * wdf_get_info() (never a failure of the walk). */
int wdf_get_format(wdf_file *file, wdf_info *info);

/* ---- Reading ------------------------------------------------------------------------ */

/* Read up to frames frames, interleaved (left, right for stereo), from the
 * current position on, and move the position past them. The calls differ
 * in the samples they deliver:
 *
 *   wdf_read_int16  16-bit files as they are; 8-bit files as (x - 128) << 8
 *   wdf_read_int32  16-bit x << 16; 8-bit (x - 128) << 24
 *   wdf_read_float  16-bit x / 32768; 8-bit (x - 128) / 128 (from -1 to
 *                   just below 1)
 *   wdf_read_pcm    the file's own samples: unsigned 8-bit, or signed
 *                   16-bit little-endian; frames * channels * bits / 8 bytes
 *
 * (the conversions of libsndfile). Any frame count is allowed; frames may
 * be 0 (samples may then be NULL).
 *
 * Returns the frames delivered. Fewer than asked means the end of the audio
 * (the last error is WDF_OK; the next read answers 0) or a failure after
 * some frames (the last error says which). -1 when nothing was delivered
 * because of a failure: WDF_ERR_BAD_STATE (nothing open for reading),
 * WDF_ERR_INVALID_ARGUMENT (samples NULL), WDF_ERR_IO, WDF_ERR_NO_MEMORY,
 * WDF_ERR_NOT_SEEKABLE, WDF_ERR_MMIO. After a failure the position is
 * after the last frame delivered, and a later read tries again from there
 * (the library opens the file through the IOProc again at that frame): no
 * frame is lost, repeated or changed by a failure that goes away. Blocks
 * that the read path skips (damaged, empty) are passed over without a
 * failure. */
int64_t wdf_read_int16(wdf_file *file, int16_t *samples, size_t frames);
int64_t wdf_read_int32(wdf_file *file, int32_t *samples, size_t frames);
int64_t wdf_read_float(wdf_file *file, float *samples, size_t frames);
int64_t wdf_read_pcm(wdf_file *file, void *pcm, size_t frames);

/* Added in 1.1. As wdf_read_pcm(), but counted in bytes, not frames: up
 * to bytes bytes of what the read path delivers, the file's own samples,
 * so that a block whose audio ends inside a frame (a damaged file) is
 * delivered byte for byte as the MMIO layer delivers it. The position
 * then stands inside a frame: wdf_tell() counts the whole frames before
 * it, and a later frame read starts there. Returns the bytes delivered,
 * with the end and failures as for the frame reads (-1 when nothing was
 * delivered because of a failure). */
int64_t wdf_read_bytes(wdf_file *file, void *buffer, size_t bytes);

/* Moves the read position to frame (0 is the first frame; the frame count
 * of wdf_get_info() is the end, where reads answer 0), sample-accurately:
 * the next read decodes the block that holds the frame from its start and
 * drops the frames before it, so a seek costs one block's decode more than
 * the MMIO layer's seek to a block's start. Works at any 64-bit position,
 * also in files longer than 2^31 bytes. The blocks up to the target are
 * walked (headers only) if they were not yet.
 *
 * Returns the new position (frame). -1 on failure, the position unchanged:
 * WDF_ERR_BAD_STATE (nothing open for reading), WDF_ERR_INVALID_ARGUMENT
 * (frame past the end), WDF_ERR_NOT_SEEKABLE (a stream read forward only,
 * unless frame is the current position), or a failure of the walk
 * (WDF_ERR_IO, WDF_ERR_NO_MEMORY, WDF_ERR_MMIO). A failure to decode up to
 * the target is one of the next read, which a later read tries again. */
int64_t wdf_seek(wdf_file *file, uint64_t frame);

/* The current position in frames: of reading (frames delivered since the
 * start or the last seek target), or of writing (frames taken). -1 with
 * nothing open or for NULL. Does not change the last error. */
int64_t wdf_tell(const wdf_file *file);

/* ---- Blocks -------------------------------------------------------------------------- */

/* What becomes of a block when the read path meets it. */
typedef enum wdf_block_kind {
    WDF_BLOCK_PACK8 = 0,   /* an 8-bit "PACK" block */
    WDF_BLOCK_PACK16 = 1,  /* a 16-bit "PACK" block */
    WDF_BLOCK_PAC2 = 2,    /* a 16-bit "PAC2" block (half rate, doubled) */
    WDF_BLOCK_EMPTY = 3,   /* no payload: delivers nothing, not damage */
    WDF_BLOCK_REJECTED = 4,/* refused by the decoder (reason says why): skipped */
    WDF_BLOCK_TRUNCATED = 5/* the file ends inside it (or inside its header): delivers nothing */
} wdf_block_kind;

/* Why a block is rejected. */
typedef enum wdf_block_reason {
    WDF_REASON_NONE = 0,
    WDF_REASON_BAD_MARKER = 1,    /* not "PACK" (8-bit), not "PACK" or "PAC2" (16-bit) */
    WDF_REASON_BAD_CHANNELS = 2,  /* the file's channel count is not 1 or 2 */
    WDF_REASON_SHORT_PAYLOAD = 3, /* fewer payload bytes than its codes need */
    WDF_REASON_TOO_LARGE = 4,     /* its PCM would not fit 32 bits */
    WDF_REASON_TOO_LONG = 5       /* it spans more than the MMIO interface can carry (2^31 - 61 bytes) */
} wdf_block_reason;

typedef struct wdf_block {
    uint32_t struct_size;  /* set by the caller: sizeof(wdf_block) */
    int kind;              /* a wdf_block_kind */
    int reason;            /* a wdf_block_reason; WDF_REASON_NONE unless rejected */
    uint64_t offset;       /* file offset of its header (0 from wdf_judge_block()) */
    uint64_t bytes;        /* header and payload as its header gives them (truncated: as the file holds them) */
    uint64_t first_frame;  /* its first frame's position (of those reads deliver) */
    uint64_t frames;       /* frames reads deliver from it */
    char message[200];     /* what it is, in words: "block 5 at offset 6524 is rejected: ..." */
    /* Frames of silence that keep a rejected or truncated block's place in
     * the file's time line (what `wdf decode --fill-gaps` writes there): its
     * decoded size by the header, bounded by what the payload bytes present
     * could decode to, so a header that claims gigabytes in a small file
     * leaves no such gap. 0 for every other block. (Filled when struct_size
     * reaches it.) */
    uint64_t gap_frames;
    /* Added in 1.1; filled when struct_size covers them (wdf_get_block()
     * only; wdf_judge_block() and wdf_decode_block() leave them 0). For
     * programs that name a block's fault in words of their own. */
    uint8_t header[16];      /* its header bytes as the file holds them (those past header_bytes 0) */
    uint32_t header_bytes;   /* 16, or 1 to 15 when the file ends inside the header */
    uint32_t payload_bytes;  /* the payload length its header gives (code and extra bytes, a 32-bit sum) */
    uint64_t pcm_bytes;      /* PCM bytes reads deliver from it (frames in bytes) */
    uint64_t gap_bytes;      /* gap_frames in bytes, before rounding down to whole frames */
} wdf_block;

/* Fills *block for the block at index (0 is the first, wdf_info.blocks the
 * count) of the file open for reading, as the read path treats it.
 * block->struct_size must be set; only that many bytes are filled (at
 * least up to and including frames). May be called at any time while the
 * file is open, between reads; does not move the read position.
 *
 * Returns WDF_OK, or WDF_ERR_INVALID_ARGUMENT (index past the last block,
 * NULL, a struct_size too small), WDF_ERR_BAD_STATE (nothing open for
 * reading), WDF_ERR_NOT_SEEKABLE (a stream read forward only), or a
 * failure of the walk as far as the block or of reading its header again
 * for the message (WDF_ERR_IO, WDF_ERR_NO_MEMORY, WDF_ERR_MMIO). */
int wdf_get_block(wdf_file *file, uint64_t index, wdf_block *block);

/* Added in 1.1. Copies the first bytes of the file open for reading, as
 * the file holds them (the 44-byte WDF header; fewer only when the file is
 * shorter), to header, which holds size bytes: min(size, 44) are copied.
 * *header_bytes (when not NULL) receives how many bytes the file's header
 * holds (44, or the file's length below that). Reads nothing: the header
 * was read by the open. For programs that examine the header's fields
 * (the sizes it announces, a width the read path replaces).
 *
 * Returns WDF_OK, WDF_ERR_INVALID_ARGUMENT (header NULL with size > 0) or
 * WDF_ERR_BAD_STATE (nothing open for reading). */
int wdf_get_file_header(wdf_file *file, void *header, size_t size, size_t *header_bytes);

/* For programs that frame blocks themselves (from a stream or a container):
 * judges the block whose 16 header bytes are at header, in a stream of
 * channels (1 to 65535) and bits (8 or 16) as the file header gives them.
 * Fills *block: kind (never WDF_BLOCK_TRUNCATED), reason, bytes (16 plus
 * the payload length its header gives: what to collect before calling
 * wdf_decode_block()), frames, first_frame and offset 0, message.
 * struct_size as for wdf_get_block(). Reads 16 bytes at header.
 * Returns WDF_OK or WDF_ERR_INVALID_ARGUMENT. */
int wdf_judge_block(const void *header, unsigned channels, unsigned bits, wdf_block *block);

/* Decodes one whole block, block_bytes bytes at block (its header and
 * payload), of a stream of channels and bits as for wdf_judge_block(), by
 * the read path's rules: a block shorter than its header says is truncated,
 * an empty or rejected block delivers nothing. The PCM (the file's own
 * samples, as wdf_read_pcm() delivers them) goes to pcm, which holds
 * pcm_capacity bytes; *pcm_bytes receives how many bytes the block
 * delivers. judgement may be NULL; else it is filled as by
 * wdf_judge_block() (kind WDF_BLOCK_TRUNCATED for a short block).
 *
 * block may be NULL only when block_bytes is 0; pcm only when the block
 * delivers nothing.
 *
 * Returns WDF_OK (*pcm_bytes may be 0: see the judgement's kind),
 * WDF_ERR_INVALID_ARGUMENT (NULL, bad channels or bits, or pcm_capacity
 * smaller than the PCM: then *pcm_bytes holds the size needed and pcm is
 * not touched), WDF_ERR_NO_MEMORY. Never reads outside block_bytes. */
int wdf_decode_block(const void *block, size_t block_bytes, unsigned channels, unsigned bits, void *pcm,
                     size_t pcm_capacity, size_t *pcm_bytes, wdf_block *judgement);

/* ---- Writing ------------------------------------------------------------------------ */

typedef struct wdf_format {
    uint32_t struct_size;   /* sizeof(wdf_format) */
    uint32_t rate;          /* frames per second, 1 or more */
    uint16_t channels;      /* 1 or 2 */
    uint16_t bits;          /* 8 or 16 */
    uint32_t block_bytes;   /* PCM bytes per block: a multiple of 16 from 16 to 16777216; 0 for 4096 */
    uint32_t encoder_level; /* 0: the standard encoder; 1 to 4: the search encoder, slower, smaller error */
    /* Added in 1.1; read only when struct_size covers it (a 1.0 record, which
     * ends before it, records as 0). The most threads that may code blocks of
     * this recording at once (at most 64 are used): 0 or 1 codes every block
     * on the calling thread as it fills. With 2 or more, the blocks are
     * gathered into batches of about 256 KB of PCM that threads of the library
     * code while the caller goes on writing; the calling thread still makes
     * every call of the storage (the callbacks of wdf_create_io() included),
     * appending the coded batches in order. At most two batches more than the
     * threads are in flight (a write waits for room), so memory does not grow
     * with the recording. The file is byte for byte the same whatever the
     * count. What changes: a write returns once its blocks are handed over, so
     * wdf_info.blocks counts the blocks written so far (behind the frames
     * taken by up to those batches), and a failure of the storage or of memory
     * while a batch is coded or written is reported by the next write or by
     * wdf_close() (which then waits for every batch); it ends the recording as
     * any failure does. wdf_close() and wdf_delete() stop the threads and free
     * their memory, also after a failure. */
    uint32_t threads;
} wdf_format;

/* Creates (or empties) the file at path and starts a recording of format.
 * A FIFO or character device is written forward only, as a stream that
 * cannot seek (see wdf_create_io()).
 *
 * Needs a handle with nothing open. Writes the 44-byte header at once.
 * Every level writes blocks of the same sizes, which any standard decoder
 * reads. Returns WDF_OK, or WDF_ERR_INVALID_ARGUMENT (a format field out of
 * range, NULL), WDF_ERR_BAD_STATE, WDF_ERR_OPEN, WDF_ERR_IO,
 * WDF_ERR_NO_MEMORY, WDF_ERR_MMIO. On failure nothing stays open (a file
 * the call created stays, holding what was written). */
int wdf_create_path(wdf_file *file, const char *path, const wdf_format *format);

/* As wdf_create_path(), through io->write (needed), io->seek and io->tell
 * (read is not used). A stream that can seek gets its header rewritten at
 * wdf_close() with the sizes of the blocks; one that cannot keeps the
 * header written first (which gives no data size: readers, the read path
 * included, take the blocks up to the end of the file). */
int wdf_create_io(wdf_file *file, const wdf_io *io, void *user, const wdf_format *format);

/* Take frames frames of interleaved samples for the recording:
 *
 *   wdf_write_int16  16-bit samples; for an 8-bit recording converted as
 *                    (x >> 8) + 128 (as libsndfile converts)
 *   wdf_write_pcm    the recording's own samples: unsigned 8-bit, or
 *                    signed 16-bit little-endian
 *
 * Any frame count is allowed. The frames are gathered into blocks of
 * block_bytes PCM bytes; each whole block is coded and written as soon as
 * it is complete, so no audio is lost whatever the sizes of the writes.
 * The frames of the last, partial block are written by wdf_close().
 *
 * Returns frames (all were taken), or -1: WDF_ERR_BAD_STATE (nothing open
 * for writing), WDF_ERR_INVALID_ARGUMENT (samples NULL with frames > 0),
 * WDF_ERR_IO, WDF_ERR_TOO_LARGE, WDF_ERR_NO_MEMORY, WDF_ERR_MMIO. A
 * failure ends the recording: every later write answers -1 with the same
 * status, and wdf_close() reports it. The file then holds the blocks
 * written before the failure. */
int64_t wdf_write_int16(wdf_file *file, const int16_t *samples, size_t frames);
int64_t wdf_write_pcm(wdf_file *file, const void *pcm, size_t frames);

/* ---- Closing ------------------------------------------------------------------------ */

/* Closes the file open on the handle; the handle stays, with nothing open.
 *
 * Writing, it first codes the last partial block. The encoder codes whole
 * groups of 16 bytes (16-bit) or 8 bytes (8-bit) only, so that block is
 * padded to a whole group by repeating its last frame; *padding_frames
 * (when padding_frames is not NULL) receives the number of frames added
 * (0 to 7). Then the header is rewritten with the sizes of the blocks (for
 * a stream that can seek) and the file is closed.
 *
 * Returns WDF_OK, or the first failure of the recording: a failed write
 * earlier, the last block, the header rewrite, or the close of the file
 * itself (WDF_ERR_IO, WDF_ERR_TOO_LARGE, WDF_ERR_NO_MEMORY, WDF_ERR_MMIO).
 * Never WDF_OK after a failure. Everything is released either way.
 * Reading, it returns WDF_OK, or WDF_ERR_IO when the close callback
 * failed. WDF_ERR_BAD_STATE with nothing open. */
int wdf_close(wdf_file *file, uint64_t *padding_frames);

#ifdef __cplusplus
}
#endif

#endif /* WDF_H */
