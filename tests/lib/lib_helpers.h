// lib_helpers.h - what the library's tests share: WDF files of every kind
// built with the block encoders (with damaged and truncated variants), what
// the IOProc's read path and the block walk make of a file, callbacks over
// memory and over MMIO storage systems, and a handle that frees itself.
#ifndef WDF_TESTS_LIB_HELPERS_H
#define WDF_TESTS_LIB_HELPERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "mmio.h"
#include "wdf.h"
#include "wdf_builders.h"

namespace wdflibtest {

using wdftest::Bytes;

// A handle from wdf_new(), deleted at the end of the scope.
class Handle {
public:
    Handle() : p_(wdf_new()) {}
    ~Handle() { wdf_delete(p_); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    wdf_file *get() const { return p_; }
    operator wdf_file *() const { return p_; }

private:
    wdf_file *p_;
};

// One block of a test file and what the read path makes of it.
struct BlockPlan {
    Bytes bytes;              // header and payload as stored
    wdf_block_kind kind;
    uint64_t deliveredBytes;  // PCM the read path delivers from it
};

// A test file: its bytes, and what a correct reader reports of it.
struct TestFile {
    std::string name;
    uint16_t channels = 2;
    uint16_t headerBits = 16;  // as the header gives them
    uint16_t bits = 16;        // of the samples delivered
    std::vector<BlockPlan> blocks;
    Bytes tail;                // bytes behind the last whole block (a cut-short block or header)
    bool damaged = false;
    Bytes bytes;               // the whole file
    uint32_t FrameBytes() const { return static_cast<uint32_t>(channels) * (bits / 8u); }
};

// A block of PCM coded as "PACK" (8-bit or 16-bit) or "PAC2".
Bytes PackBlock(const Bytes &pcm, uint16_t channels, uint16_t bits);
Bytes Pac2Block(const Bytes &pcm, uint16_t channels);

// The files the read and seek tests go through: every kind of block, damaged
// blocks, files cut short, a width other than 8 or 16, three channels.
std::vector<TestFile> ReadCases();

// The file with its blocks (not its tail) repeated, for a longer file.
TestFile Repeat(const TestFile &file, int times);

// What the IOProc's read path delivers for a file, read with mmioRead
// through "MEM " to the end (past the stops at blocks it cannot deliver).
Bytes ReadPathPcm(const Bytes &file);

// The block walk over a file: the blocks and the PCM bytes they deliver.
struct WalkSummary {
    size_t blocks = 0;
    uint64_t deliveredBytes = 0;
    bool damaged = false;
};
WalkSummary WalkFile(const Bytes &file);

// Reads every frame through the library as file PCM, in calls of the
// given frame counts (cycled); fails the test on any error.
Bytes ReadAllPcm(wdf_file *file, const std::vector<size_t> &callFrames);

// Callbacks over bytes in memory, seekable or not; also a sink for writes.
struct MemoryIo {
    Bytes data;
    int64_t position = 0;
    int closes = 0;
    int closeAnswer = 0;  // what the close callback answers
    static wdf_io Callbacks(bool fSeekable);
};

// Callbacks over a file opened on an MMIO storage system (for the fault
// storage): read, write, seek and close go to mmioRead, mmioWrite, mmioSeek
// and mmioClose.
struct MmioIo {
    HMMIO hmmio = nullptr;
    bool fClosed = false;
    static wdf_io Callbacks(bool fSeekable);
};

// Threads of this process, from /proc; -1 where /proc does not tell.
int ThreadCount();

// Slices of byte vectors.
Bytes Slice(const Bytes &bytes, size_t from, size_t n);

// Encodes PCM as recording through mmioWrite does: one mmioWrite per piece
// of blockBytes bytes through the WDF IOProc onto "MEM ", with encoder
// level in aulInfo[0]. The file's bytes.
Bytes RecordThroughMmio(const Bytes &pcm, uint16_t channels, uint32_t rate, uint16_t bits, size_t blockBytes,
                        uint32_t level);

}  // namespace wdflibtest

#endif
