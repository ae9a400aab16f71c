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
    std::vector<size_t> stops;   // blocks at which the read path stopped (rejected, empty, truncated)
    uint64_t bytesEmitted = 0;
    size_t firstBlock = 0;       // blocks the range covers
    size_t endBlock = 0;         // one past the last
};

// Emits the bytes [startByte, endByte) of the decoded stream (endByte is
// limited to the total). Seeks to the block at or before startByte and
// discards up to it. Blocks at which the read path stops are checked with
// the codec when the scan did not check them. pulProgress (may be null)
// grows by the file bytes passed. Throws ToolError when the read path and
// the walk disagree.
DecodeOutcome DecodeAudio(WdfSource &source, uint64_t startByte, uint64_t endByte, const PcmEmitter &emit,
                          std::atomic<uint64_t> *pulProgress);

// Blocks the read path stopped at although the codec decodes them: audio
// lost without damage in the file (a read path fault, or a file changed
// while it was read).
std::vector<Finding> ReadPathFindings(const WdfScan &scan, const DecodeOutcome &outcome);

// Bytes the read path will deliver for [startByte, endByte) after a checked
// scan: the good blocks' part of the range.
uint64_t GoodBytesInRange(const WdfScan &scan, uint64_t startByte, uint64_t endByte);

}  // namespace wdftool

#endif
