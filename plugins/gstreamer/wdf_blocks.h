// wdf_blocks.h - everything the GStreamer elements ask of the WDF core: the
// file header, the judgement and decoding of one block, the gap a skipped
// block leaves in the time line, and the recording of blocks through the
// IOProc. It is the one file of the plugin that calls into the core, so
// that the elements can move to another library's per-block calls by a
// change of wdf_blocks.cpp alone; nothing of the core shows here.
#ifndef WDF_GST_WDF_BLOCKS_H
#define WDF_GST_WDF_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace wdfgst {

inline constexpr size_t kFileHeaderBytes = 44;
inline constexpr size_t kBlockHeaderBytes = 16;

// The stream a file holds, as reads take it: a rate, channel count or width
// of 0 in the header reads as 11025 Hz, 1 channel, 16 bits.
struct StreamFormat {
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    // The header's own sizes: notes, never trusted (blocks run to the end
    // of the file whatever they say).
    uint32_t riffSize = 0;
    uint32_t dataSize = 0;

    // Bytes per frame of decoded PCM; 0 for a width the blocks cannot
    // decode to whole frames of.
    uint32_t FrameBytes() const;
    // 8 or 16 bits, mono or stereo: what the decoders give PCM for.
    bool Decodable() const;
};

// True when the n bytes at pbHeader begin with a WDF file header: "RIFF" at
// 0, "WDF " at 8, "fmt " at 12, format tag 761 at 20, "data" at 36 (n at
// least 44). *pFormat then receives the stream.
bool ReadFileHeader(const uint8_t *pbHeader, size_t n, StreamFormat *pFormat);

enum class BlockKind {
    kPack8,      // an 8-bit "PACK" block
    kPack16,     // a 16-bit "PACK" block
    kPac2,       // a 16-bit "PAC2" block
    kEmpty,      // no payload: delivers nothing and keeps no place
    kRejected,   // the decoders refuse it; reads skip it
    kTruncated,  // the file ends inside it; reads never deliver it
};

// A block judged as the read path judges it.
struct BlockJudgement {
    BlockKind kind = BlockKind::kTruncated;
    uint64_t pcmBytes = 0;  // PCM reads deliver from it
    uint64_t gapBytes = 0;  // for a skipped block: the silence that keeps its place
    const char *why = "";   // for a skipped block: why reads skip it
};

// Bytes of the whole block whose 16-byte header is at pbHeader: the header
// and the payload it claims.
uint64_t ClaimedBlockBytes(const uint8_t *pbHeader);

// Judges a block from its header alone: bytesInFile is what the file holds
// of it (header and payload; fewer than ClaimedBlockBytes for a block cut
// short by the end of the file, fewer than 16 for a partial header, whose
// first bytes are at pbHeader).
BlockJudgement JudgeBlock(const uint8_t *pbHeader, uint64_t bytesInFile, const StreamFormat &format);

// Frames of the time line a block takes: what it delivers, or the gap a
// skipped block leaves.
uint64_t TimelineFrames(const BlockJudgement &judgement, const StreamFormat &format);

// Frees the PCM of DecodeBlock; a null pointer is allowed. Its shape is
// that of a GDestroyNotify.
void FreeBlockPcm(void *pPcm);

enum class DecodeResult {
    kPcm,       // *ppPcm and *pPcmBytes hold what the block decodes to (possibly nothing)
    kNothing,   // an empty, rejected or truncated block: see the judgement
    kNoMemory,  // the memory for the block could not be had
};

// Decodes the n bytes at pbBlock, one whole block as the file holds it (or
// what the file holds of it), by the read path's rules. *pJudgement always
// receives the judgement. With kPcm, *ppPcm (freed with FreeBlockPcm, null
// for 0 bytes) and *pPcmBytes are set. The block is copied once.
DecodeResult DecodeBlock(const uint8_t *pbBlock, uint64_t n, const StreamFormat &format, void **ppPcm,
                         size_t *pPcmBytes, BlockJudgement *pJudgement);

// A recording: blocks made by the WDF IOProc's write path, one write of
// PCM to one block, byte for byte the blocks that `wdf encode` makes.
struct Recorder {
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t level = 0;  // the encoder: 0 standard, 1 to 4 the search levels
    uint8_t startHeader[kFileHeaderBytes] = {};
    char memoryFileName[64] = {};
};

inline constexpr uint32_t kMaxEncoderLevel = 4;
// The largest WDF file the readers take; a recording stops before it.
inline constexpr uint64_t kMaxFileBytes = 0x7FFFFFFFULL;

// Starts a recording of 16-bit (signed) or 8-bit (unsigned) PCM, mono or
// stereo. False when the IOProc refuses the format. The recording lives in
// *pRecorder; nothing needs releasing.
bool BeginRecording(Recorder *pRecorder, uint32_t rate, uint16_t channels, uint16_t bits, uint32_t level);

// Bytes that the encoder codes of a write of n bytes: whole groups of 16
// (16-bit) or 8 (8-bit) bytes.
size_t GroupBytes(uint16_t bits);
// The size of the block a write of n PCM bytes becomes (header included).
uint64_t RecordedBlockBytes(uint64_t n, uint16_t bits);

// Records n bytes of PCM (a whole number of groups) as one block, written
// to pbBlock, which has room for RecordedBlockBytes(n, bits). False when
// the IOProc stores no block or not the block expected.
bool RecordBlock(const Recorder &recorder, const uint8_t *pbPcm, size_t n, uint8_t *pbBlock);

// The 44-byte header of a recording whose blocks hold dataBytes: the header
// the IOProc wrote at the start with its sizes made to fit them.
void RecordingHeader(const Recorder &recorder, uint64_t dataBytes, uint8_t *pbHeader);

}  // namespace wdfgst

#endif
