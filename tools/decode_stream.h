// decode_stream.h - reading the audio of a WDF file through the IOProc's
// read path, from a chosen byte to another, past rejected blocks.
#ifndef WDF_TOOLS_DECODE_STREAM_H
#define WDF_TOOLS_DECODE_STREAM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "wdf_source.h"

namespace wdftool {

// Receives the audio piece by piece, in order: n bytes of PCM that stand at
// byte position in the file's decoded stream (positions as the seek index
// counts them, so the span of a skipped block is a gap).
using PcmEmitter = std::function<void(uint64_t position, const uint8_t *pb, size_t n)>;

struct DecodeOutcome {
    uint64_t stops = 0;          // blocks at which the read path stopped (rejected, empty, truncated)
    uint64_t bytesEmitted = 0;
    uint64_t firstBlock = 0;     // blocks the range covers
    uint64_t endBlock = 0;       // one past the last
};

// Called for every block at which the read path stopped, checked with the
// codec, in file order.
using StopHandler = std::function<void(const BlockEntry &block)>;

// Emits the bytes [startByte, endByte) of the decoded stream (endByte is
// limited to the total) of a scanned source. Seeks to the block at or
// before startByte and discards up to it. Blocks at which the read path
// stops are checked with the codec and handed to onStop (may be empty).
// pulProgress (may be null) grows by the file bytes passed. Throws
// ToolError when the read path and the walk disagree. Memory does not grow
// with the number of blocks.
DecodeOutcome DecodeAudio(WdfSource &source, uint64_t startByte, uint64_t endByte, const PcmEmitter &emit,
                          std::atomic<uint64_t> *pulProgress, const StopHandler &onStop = {});

// The damage a decode met: the header's, every block the read path stopped
// at (each looked at once, as it is met), and a truncated tail when the
// decode reached the end.
struct DamageMet {
    Findings findings;

    explicit DamageMet(const WdfScan &scan);
    void Stopped(const WdfScan &scan, const BlockEntry &block);
    void Finished(const WdfScan &scan, const DecodeOutcome &outcome);
    // "wdf: NAME: ..." lines: the listed problems and a count of the rest.
    std::string Lines(const std::string &name) const;
};

}  // namespace wdftool

#endif
