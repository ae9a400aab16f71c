// handle.h - what a wdf_file holds: the stream, the file's format, and the
// state of reading (the block list, the window the IOProc reads, the
// position) or of writing (the window the IOProc records into, the block
// being gathered), with the last error.
#ifndef WDF_LIB_HANDLE_H
#define WDF_LIB_HANDLE_H

#include <cstddef>
#include <cstdint>

#include "block_walk.h"
#include "byte_stream.h"
#include "lib_memory.h"
#include "mmio.h"
#include "wdf.h"
#include "window_storage.h"

namespace wdflib {

// One block of the file, as the block walk found it, in 12 bytes: a file
// of small blocks may hold a hundred million. Its end is the next block's
// offset (the last one's is where the walk goes on) and its audio the
// difference of the first bytes; its kind and verdict follow again from
// its header and where it stands in the file.
struct BlockEntry {
    static constexpr uint64_t kFieldMask = (uint64_t{1} << 48) - 1;
    // The file offset of its header and the PCM bytes reads deliver before
    // it, 48 bits each.
    uint32_t aulWords[3];

    uint64_t offset() const { return aulWords[0] | uint64_t{aulWords[1] & 0xFFFFU} << 32; }
    uint64_t firstByte() const { return (aulWords[1] >> 16) | uint64_t{aulWords[2]} << 16; }
    static BlockEntry Make(uint64_t ullOffset, uint64_t ullFirstByte) {
        BlockEntry entry{};
        entry.aulWords[0] = static_cast<uint32_t>(ullOffset);
        entry.aulWords[1] = static_cast<uint32_t>((ullOffset >> 32) & 0xFFFFU) | static_cast<uint32_t>(ullFirstByte << 16);
        entry.aulWords[2] = static_cast<uint32_t>(ullFirstByte >> 16);
        return entry;
    }
};
static_assert(sizeof(BlockEntry) == 12, "the block list keeps 12 bytes per block");

// The largest file the block list addresses: no payload byte decodes to
// more than 8 PCM bytes, so the PCM before any block stays within 48 bits.
constexpr uint64_t kMaxListedFileBytes = (uint64_t{1} << 45) - 1;
static_assert(kMaxListedFileBytes * 8 <= BlockEntry::kFieldMask, "first bytes fit the list");

// The blocks in chunks of memory objects that never move: growing the list
// copies nothing, so it never holds more than its blocks and one chunk.
struct BlockList {
    static constexpr size_t kChunkShift = 16;
    static constexpr size_t kChunkItems = size_t{1} << kChunkShift;
    GrowableArray<BlockEntry *> chunks;
    size_t count = 0;

    BlockEntry &operator[](size_t i) { return chunks.pItems[i >> kChunkShift][i & (kChunkItems - 1)]; }
    const BlockEntry &operator[](size_t i) const { return chunks.pItems[i >> kChunkShift][i & (kChunkItems - 1)]; }
    bool Append(const BlockEntry &entry) {
        if (!Reserve(1)) return false;
        (*this)[count++] = entry;
        return true;
    }
    // Room for `more` blocks past count, so that appending them cannot
    // fail; false when memory is short (what was taken stays).
    bool Reserve(size_t more) {
        const size_t chunksNeeded = (count + more + kChunkItems - 1) >> kChunkShift;
        while (chunks.count < chunksNeeded) {
            auto *pChunk = static_cast<BlockEntry *>(AllocMemory(kChunkItems * sizeof(BlockEntry)));
            if (pChunk == nullptr) return false;
            if (!chunks.Append(pChunk)) {
                FreeMemory(pChunk);
                return false;
            }
        }
        return true;
    }
    void Release() {
        for (size_t i = 0; i < chunks.count; ++i) FreeMemory(chunks.pItems[i]);
        chunks.Release();
        count = 0;
    }
};

// A window onto the file from a block on, opened through the WDF IOProc.
// It ends before block endBlock, or, with SIZE_MAX, at the end of the file.
struct ReadView {
    Window *pWindow = nullptr;
    HMMIO hmmio = nullptr;
    size_t endBlock = SIZE_MAX;
};

// Where reading stands: the IOProc has delivered ullIoBytes bytes of the
// file's PCM through the views so far; the carry holds the last of them
// that were not handed out yet.
struct ReadState {
    ReadView view;
    uint64_t ullIoBytes = 0;
    uint8_t abCarry[8] = {};
    size_t cbCarry = 0;
    bool fReopen = false;  // the view must be opened again at the position before the next read
    bool fAtEnd = false;
    bool fLost = false;    // a stream that cannot seek could not go back where the read path needed it
};

// The block walk, made as far as seeking or the caller need it (reading
// from the start needs none). It goes on where it stopped.
struct Walker {
    uint64_t ullNext = 44;        // where the walk goes on: the end of the last block listed
    bool fDone = false;
};

// A block as the read path meets it where it stands in the file.
struct StandingBlock {
    uint8_t kind;
    uint8_t verdict;
    bool fTooLong;         // more than a window holds
    uint32_t ulDelivered;  // PCM bytes reads deliver from it
};

// The listed blocks counted by their fate, as wdf_info reports them.
struct BlockTally {
    uint64_t aullOfKind[6] = {};    // by wdf_block_kind
    uint64_t aullRejectedFor[6] = {};  // by wdf_block_reason
    uint64_t ullSilent = 0;         // of a decoding kind, delivering no audio

    void Count(const StandingBlock &block);  // block_list.cpp
    void Add(const BlockTally &other) {
        for (size_t i = 0; i < 6; ++i) {
            aullOfKind[i] += other.aullOfKind[i];
            aullRejectedFor[i] += other.aullRejectedFor[i];
        }
        ullSilent += other.ullSilent;
    }
    // Takes away blocks counted in this tally too.
    void Remove(const BlockTally &counted) {
        for (size_t i = 0; i < 6; ++i) {
            aullOfKind[i] -= counted.aullOfKind[i];
            aullRejectedFor[i] -= counted.aullRejectedFor[i];
        }
        ullSilent -= counted.ullSilent;
    }
};


struct BatchCoder;

struct Recording {
    Window *pWindow = nullptr;
    HMMIO hmmio = nullptr;
    uint32_t ulBlockBytes = 0;
    uint32_t ulLevel = 0;
    uint8_t *pbBlock = nullptr;  // ulBlockBytes, and a group for the padding
    size_t cbPending = 0;
    uint64_t ullFramesTaken = 0;
    uint64_t ullBlocksWritten = 0;
    // With more than one thread: the blocks are gathered into its batches
    // (pbBlock is not used), and ullProjectedSize is the file's size once
    // every block handed to it is written.
    BatchCoder *pCoder = nullptr;
    uint64_t ullProjectedSize = 0;
    int failure = WDF_OK;        // the first failure; the recording ends with it
    char szFailure[300] = {};
};

}  // namespace wdflib

struct wdf_file {
    enum class Mode { kNothingOpen, kReading, kWriting };

    uint32_t ulMagic = 0;
    int lastError = WDF_OK;
    char szMessage[512] = {};
    Mode mode = Mode::kNothingOpen;

    wdflib::ByteStream stream;
    uint8_t abHeader[44] = {};
    MMAUDIOHEADER audio{};  // as the IOProc reports it (reading) or was set (writing)
    uint32_t ulRate = 0;
    uint16_t usChannels = 0;
    uint16_t usBits = 0;        // of the samples delivered: 8 or 16
    uint16_t usHeaderBits = 0;  // as the header gives them
    uint32_t ulFrameBytes = 0;

    // Reading.
    wdflib::BlockList blocks;
    uint64_t ullTotalBytes = 0;  // PCM bytes reads deliver from the whole file
    bool fDamaged = false;
    bool fLengthKnown = false;
    wdflib::Walker walker;
    wdflib::BlockTally tally;   // of the blocks listed
    unsigned readThreads = 0;   // wdf_set_read_threads(); kept across opens
    wdflib::ReadState read;
    uint8_t *pbScratch = nullptr;

    // Writing.
    wdflib::Recording rec;
};

namespace wdflib {

constexpr uint32_t kHandleMagic = 0x46445757U;
// Converting reads take whole frames through the scratch: it holds the
// largest frame a header can give (65535 channels of 16-bit samples).
constexpr size_t kScratchBytes = 128 * 1024;
static_assert(kScratchBytes >= size_t{0xFFFF} * 2, "a frame of 65535 16-bit samples fits the scratch");

// Sets the handle's last error and message; returns status.
int Fail(wdf_file *pFile, int status, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
// Sets WDF_OK and an empty message.
void Succeed(wdf_file *pFile);
// True for a handle from wdf_new().
bool IsHandle(const wdf_file *pFile);

// Scratch memory of kScratchBytes, taken at the first need; null when
// memory is short.
uint8_t *Scratch(wdf_file *pFile);

// A new window in memory objects, or null; FreeWindow releases it.
Window *NewWindow();
void FreeWindow(Window *pWindow);

// Opens pWindow through the WDF IOProc with the window storage as its child.
// Null on failure, with *pulError the MMIO error.
HMMIO OpenThroughIOProc(Window *pWindow, ULONG ulFlags, ULONG ulEncoderLevel, ULONG *pulError);

// Reading (reader.cpp): after the stream is open, everything else of an open.
int OpenReading(wdf_file *pFile);
void CloseReading(wdf_file *pFile);
// The position of reading in PCM bytes.
uint64_t ReadPosition(const wdf_file *pFile);
void CloseView(ReadView *pView);

// The block list (block_list.cpp). Each extends the list until it holds
// more than count blocks / blocks that deliver byte ullByte / a block that
// ends past file offset ullOffset, or the walk is done; WDF_OK, or the
// failure that stopped the walk (a later call goes on from there).
int ListBlocks(wdf_file *pFile, size_t count);
int ListBlocksPast(wdf_file *pFile, uint64_t ullByte);
int ListBlocksEndingPast(wdf_file *pFile, uint64_t ullOffset);
// Lists every block: with more than one read thread, a file (host or
// memory) of many blocks is walked in pieces at once (parallel_walk.cpp).
int ListAllBlocks(wdf_file *pFile);
// Ends the walk.
void StopWalk(wdf_file *pFile);
// Judges the block whose first cbHeader bytes (16, or fewer where the file
// ends inside the header) are at pbHeader, at ullOffset, where it stands
// in the file. Reads nothing and changes nothing: any thread may call it.
StandingBlock JudgeStanding(const wdf_file *pFile, const uint8_t *pbHeader, size_t cbHeader, uint64_t ullOffset);
// Where the block at ullOffset whose header that is ends (the file's end
// for a truncated one).
uint64_t NextBlockOffset(const wdf_file *pFile, const uint8_t *pbHeader, const StandingBlock &block, uint64_t ullOffset);
// The header bytes of the block at ullOffset (as many as the file holds,
// up to 16) into abHeader, through the stream; their count, or -1 when the
// stream failed.
int ReadBlockHeader(wdf_file *pFile, uint64_t ullOffset, uint8_t (&abHeader)[WDF_BLOCK_HEADER_SIZE]);
// One more block of the walk, listed and counted; WDF_OK or its failure.
int WalkStep(wdf_file *pFile);
// The reason of the public interface for a verdict.
int ReasonOf(uint8_t verdict, bool fTooLong);
// The file offset where block i ends (a truncated block: the file's end).
uint64_t BlockEnd(const wdf_file *pFile, size_t i);
// The PCM bytes reads deliver from block i.
uint64_t BlockDelivered(const wdf_file *pFile, size_t i);
// Describes a block in words.
void DescribeBlock(char *szOut, size_t cbOut, const char *pszWhich, const uint8_t *pbHeader, uint32_t ulHeaderBytes,
                   uint8_t kind, uint8_t verdict, bool fTooLong, uint64_t ullBytesInFile, uint64_t ullFrames,
                   unsigned channels, unsigned headerBits);

// Writing (writer.cpp).
int StartRecording(wdf_file *pFile, const wdf_format &format);
int FinishRecording(wdf_file *pFile, uint64_t *pullPadding);

// The text that the storage gives for its failure, or a general one.
const char *StreamFailureText(const ByteStream &stream);

}  // namespace wdflib

#endif
