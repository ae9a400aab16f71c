// decode_stream.h - reading the audio of a WDF file through the IOProc's
// read path, from a chosen place on the file's time line to another, past
// the blocks it skips.
#ifndef WDF_TOOLS_DECODE_STREAM_H
#define WDF_TOOLS_DECODE_STREAM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "lent_bytes.h"
#include "wdf_source.h"

namespace wdftool {

// Receives the audio piece by piece, in order: n bytes of PCM that stand at
// byte position on the file's time line (in which a skipped block keeps
// its place as a gap).
using PcmEmitter = std::function<void(uint64_t position, const uint8_t *pb, size_t n)>;
// The same for a piece held in a buffer of the decode's own, lent: the
// sink may keep it, uncopied, until it is done with it.
using LentPcmEmitter = std::function<void(uint64_t position, LentBytes piece)>;
// Receives the gaps of the time line, in order with the audio: n bytes
// at position that no audio fills (a block the read path skipped).
using GapEmitter = std::function<void(uint64_t position, uint64_t n)>;
// Sees every block of the range once, in file order, when the read path
// is done with it.
using BlockHandler = std::function<void(const BlockEntry &block)>;

// A range's end that is the end of the file: the decode goes on to the last
// block, so that damaged blocks that leave no gap are met as well.
constexpr uint64_t kToTheEnd = std::numeric_limits<uint64_t>::max();

struct DecodeSinks {
    PcmEmitter audio;                         // required
    LentPcmEmitter lent;                      // may be empty: audio then takes every piece
    GapEmitter gap;                           // may be empty
    BlockHandler block;                       // may be empty
    std::atomic<uint64_t> *pulProgress = nullptr;  // grows by the file bytes passed
};

struct DecodeOutcome {
    uint64_t bytesEmitted = 0;  // audio of the range
    uint64_t gapBytes = 0;      // gaps of the range
    uint64_t stops = 0;         // blocks the read path stopped at
    bool fReachedEnd = false;   // the walk met the last block
};

// Emits the bytes [startByte, endByte) of the time line of a source.
// Moves the read path to the block that holds startByte with libwdf's seek
// (64-bit, anywhere in the file) and discards up to it. A file without
// damage (after WdfSource::Measure), when no block or gap sink is given,
// is read without a walk of its blocks, on up to `threads` threads (each
// with a handle of its own on the file; the sinks are called on the
// calling thread, in order, as with one). Throws ToolError when the read
// path and the walk disagree. Memory does not grow with the number of blocks.
DecodeOutcome DecodeAudio(WdfSource &source, uint64_t startByte, uint64_t endByte, const DecodeSinks &sinks,
                          unsigned threads = 1);

// The damage a decode met: the header's and every block it handed over.
struct DamageMet {
    Findings findings;

    DamageMet(const WdfScan &scan, bool fAll, bool fRateReplaced);
    void Met(const WdfScan &scan, const BlockEntry &block);
    // "wdf: NAME: ..." lines: the listed problems and a count of the rest.
    std::string Lines(const std::string &name) const;
};

}  // namespace wdftool

#endif
