// The block list: every block of the file, its header read straight from
// the stream and judged by the core's rules as the read path meets it through its
// windows (so that a file longer than the MMIO positions reach is walked
// to its end); and the blocks in words.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "block_walk.h"
#include "byte_stream.h"
#include "classify.h"
#include "handle.h"

namespace wdflib {

constexpr bool SameKind(int publicKind, WdfBlockKind walkKind) { return publicKind == static_cast<int>(walkKind); }
// StandingBlock carries the walk's kind numbers, while BlockTally::Count and wdf_get_block compare
// them with the public ones. Renumbering either set alone would miscount blocks, so it must not
// compile.
static_assert(SameKind(WDF_BLOCK_PACK8, WDF_KIND_PACK8) && SameKind(WDF_BLOCK_PACK16, WDF_KIND_PACK16) &&
                  SameKind(WDF_BLOCK_PAC2, WDF_KIND_PAC2) && SameKind(WDF_BLOCK_EMPTY, WDF_KIND_EMPTY) &&
                  SameKind(WDF_BLOCK_REJECTED, WDF_KIND_REJECTED) && SameKind(WDF_BLOCK_TRUNCATED, WDF_KIND_TRUNCATED),
              "the public kinds are the block walk's");

namespace {

// The most bytes a window behind the header presents: a longer block
// cannot be read through the MMIO layer.
constexpr uint64_t kWindowData = kMaxWindowBytes - kFileHeaderBytes;

// Names the coded kinds for the ordinary line of DescribeBlock, which words the empty, rejected
// and truncated kinds itself.
const char *KindName(uint8_t kind) {
    switch (kind) {
        case WDF_KIND_PACK8: return "8-bit PACK";
        case WDF_KIND_PACK16: return "16-bit PACK";
        case WDF_KIND_PAC2: return "16-bit PAC2";
        default: return "block";
    }
}

// Appends to a bounded text as snprintf would (cut short, always ended),
// at a fraction of its cost: every block's words are made.
struct TextOut {
    // Points at the terminating zero, which the next append overwrites.
    char *pch;
    char *pchLast;  // where the terminating zero goes at the latest

    // cb must be at least 1, as the terminating zero is written at once.
    TextOut(char *sz, size_t cb) : pch(sz), pchLast(sz + cb - 1) { *pch = '\0'; }
    TextOut &operator<<(const char *psz) {
        // Copies what still fits. In a buffer of 8, "abcde" followed by "xyz" leaves room for 7 -
        // 5 = 2 characters and gives "abcdexy"; further appends then copy nothing.
        const size_t cch = std::min(std::strlen(psz), static_cast<size_t>(pchLast - pch));
        std::memcpy(pch, psz, cch);
        pch += cch;
        *pch = '\0';
        return *this;
    }
    // The digits are made from the last to the first, at the end of a scratch buffer. The largest
    // 64-bit number has 20 digits, so 24 bytes hold it with its zero.
    TextOut &operator<<(uint64_t ull) {
        char sz[24];
        char *p = sz + sizeof sz;
        *--p = '\0';
        // The test comes last so that 0 still gives one digit.
        do {
            *--p = static_cast<char>('0' + ull % 10);
            ull /= 10;
        } while (ull != 0);
        return *this << p;
    }
};

}  // namespace

// Only the walk's position and its done mark go back to their defaults. The listed blocks, the
// byte total and the tally stay as they are.
void StopWalk(wdf_file *pFile) { pFile->walker = Walker{}; }

// The header bytes of the block at ullOffset (as many as the file holds,
// up to 16) into abHeader; their count, or -1 when the stream failed.
int ReadBlockHeader(wdf_file *pFile, uint64_t ullOffset, uint8_t (&abHeader)[WDF_BLOCK_HEADER_SIZE]) {
    // ullOffset must not lie past the end of the file, or the subtraction wraps and 16 bytes are
    // asked for where there are none.
    const uint64_t ullWant = std::min<uint64_t>(WDF_BLOCK_HEADER_SIZE, pFile->stream.ullSize - ullOffset);
    size_t cbGot = 0;
    // A read shorter than asked counts as a failure too. A count below 16 therefore means that the
    // file ends there, which JudgeStanding relies on to call the block truncated.
    if (ReadStream(&pFile->stream, ullOffset, abHeader, static_cast<size_t>(ullWant), &cbGot) != StreamResult::kOk ||
        cbGot != ullWant) {
        return -1;
    }
    return static_cast<int>(cbGot);
}

// Judges the block whose first cbHeader bytes (16, or fewer where the file
// ends inside the header) are at pbHeader, at ullOffset: truncated when
// the file ends before its payload does; else by its header, except that
// one no window holds delivers nothing (one that would deliver audio is
// rejected, as the read path cannot reach it).
StandingBlock JudgeStanding(const wdf_file *pFile, const uint8_t *pbHeader, size_t cbHeader, uint64_t ullOffset) {
    // With a file of 1000 bytes, a block at 990 has 10 header bytes and ends here, before its
    // incomplete length field is used.
    if (cbHeader < WDF_BLOCK_HEADER_SIZE) return {WDF_KIND_TRUNCATED, WDF_BLOCK_DECODES, false, 0};
    const uint64_t ullSpan = WDF_BLOCK_HEADER_SIZE + uint64_t{WdfBlockPayloadLength(pbHeader)};
    // Comparing with what remains avoids a sum that could overflow. A block may end exactly at the
    // end of the file: at 900 of 1000 bytes a payload of 84 fits (16 + 84 = 100), one of 85 is
    // truncated.
    if (ullSpan > pFile->stream.ullSize - ullOffset) return {WDF_KIND_TRUNCATED, WDF_BLOCK_DECODES, false, 0};
    const WdfBlockJudgement judgement = WdfJudgeBlock(pbHeader, &pFile->audio);
    const auto kind = static_cast<uint8_t>(judgement.kind);
    const auto verdict = static_cast<uint8_t>(judgement.verdict);
    if (ullSpan <= kWindowData) return {kind, verdict, false, judgement.ulDeliveredBytes};
    // The verdict stays WDF_BLOCK_DECODES beside the too-long mark, and ReasonOf turns just this
    // pair into WDF_REASON_TOO_LONG.
    if (judgement.ulDeliveredBytes > 0) return {WDF_KIND_REJECTED, WDF_BLOCK_DECODES, true, 0};
    // A long block that delivers nothing anyway keeps its own kind and verdict, so a bad marker is
    // still reported as a bad marker.
    return {kind, verdict, true, 0};
}

// A rejected block is stepped over by the length its header gives, so the walk can go on behind
// it: at offset 100 with a payload of 64 the next block is at 180. A truncated one ends the walk,
// its length being past the file or unread. Any other step is at least a header long, so the walk
// cannot stand still.
uint64_t NextBlockOffset(const wdf_file *pFile, const uint8_t *pbHeader, const StandingBlock &block, uint64_t ullOffset) {
    return block.kind == WDF_KIND_TRUNCATED ? pFile->stream.ullSize
                                            : ullOffset + WDF_BLOCK_HEADER_SIZE + uint64_t{WdfBlockPayloadLength(pbHeader)};
}

// One more block of the walk: its header read (from the stream's cache,
// which takes the file in large reads), judged, listed and counted.
int WalkStep(wdf_file *pFile) {
    Walker &walker = pFile->walker;
    const uint64_t ullOffset = walker.ullNext;
    uint8_t abHeader[WDF_BLOCK_HEADER_SIZE] = {};
    const int cbHeader = ReadBlockHeader(pFile, ullOffset, abHeader);
    if (cbHeader < 0) {
        return Fail(pFile, WDF_ERR_IO, "the blocks cannot be walked: %s", StreamFailureText(pFile->stream));
    }
    const StandingBlock block = JudgeStanding(pFile, abHeader, static_cast<size_t>(cbHeader), ullOffset);
    // The entry takes the byte total before this block's audio is added, which is where that audio
    // begins. Blocks delivering 400, 0 and 200 bytes get first bytes 0, 400 and 400, and the total
    // ends at 600.
    if (!pFile->blocks.Append(BlockEntry::Make(ullOffset, pFile->ullTotalBytes))) {
        // The walk goes on from this block when memory allows.
        return Fail(pFile, WDF_ERR_NO_MEMORY, "no memory for the list of blocks (%zu blocks so far)",
                    pFile->blocks.count);
    }
    // Totals, tally and position move only after the entry is in the list. A step that failed can
    // thus be repeated without counting the block twice.
    pFile->ullTotalBytes += block.ulDelivered;
    pFile->tally.Count(block);
    // Empty blocks and coded blocks without audio do not count as damage.
    if (block.kind == WDF_KIND_REJECTED || block.kind == WDF_KIND_TRUNCATED) pFile->fDamaged = true;
    walker.ullNext = NextBlockOffset(pFile, abHeader, block, ullOffset);
    // A truncated block has set ullNext to the file's size, so it ends the walk here as well.
    if (walker.ullNext >= pFile->stream.ullSize) walker.fDone = true;
    return WDF_OK;
}

// Walks only as far as needed and keeps what is listed, so later calls carry on from there. WDF_OK
// does not promise count blocks, as the file may end first: callers check blocks.count. A count of
// SIZE_MAX lists the whole file.
int ListBlocks(wdf_file *pFile, size_t count) {
    while (pFile->blocks.count < count && !pFile->walker.fDone) {
        const int status = WalkStep(pFile);
        if (status != WDF_OK) return status;
    }
    // Once the walk is done, ullTotalBytes is the length of all the audio.
    if (pFile->walker.fDone) pFile->fLengthKnown = true;
    return WDF_OK;
}

// Lists up to the block that delivers PCM byte ullByte. The total has to pass that byte, not just
// reach it: with blocks of 400 bytes, byte 400 belongs to the second block, so a total of 400
// walks on. A byte past the end of the audio walks the whole file and still gives WDF_OK.
int ListBlocksPast(wdf_file *pFile, uint64_t ullByte) {
    while (pFile->ullTotalBytes <= ullByte && !pFile->walker.fDone) {
        const int status = WalkStep(pFile);
        if (status != WDF_OK) return status;
    }
    if (pFile->walker.fDone) pFile->fLengthKnown = true;
    return WDF_OK;
}

// The same by position in the file: goes on until the last listed block ends behind ullOffset. The
// test for an empty list comes first because count - 1 would wrap.
int ListBlocksEndingPast(wdf_file *pFile, uint64_t ullOffset) {
    while (!pFile->walker.fDone &&
           (pFile->blocks.count == 0 || BlockEnd(pFile, pFile->blocks.count - 1) <= ullOffset)) {
        const int status = WalkStep(pFile);
        if (status != WDF_OK) return status;
    }
    if (pFile->walker.fDone) pFile->fLengthKnown = true;
    return WDF_OK;
}

// i must be the index of a listed block. For a truncated last block the end is the end of the
// file, so the difference from its offset is the bytes really there.
uint64_t BlockEnd(const wdf_file *pFile, size_t i) {
    // Blocks follow each other; the last listed ends where the walk goes on.
    if (i + 1 < pFile->blocks.count) return pFile->blocks[i + 1].offset();
    return pFile->walker.ullNext;
}

// The delivered size is not stored but is the distance to the next block's first byte, or to the
// total for the last one. First bytes 0, 400 and 400 with a total of 600 give 400, 0 and 200.
uint64_t BlockDelivered(const wdf_file *pFile, size_t i) {
    const uint64_t ullNext = i + 1 < pFile->blocks.count ? pFile->blocks[i + 1].firstByte() : pFile->ullTotalBytes;
    return ullNext - pFile->blocks[i].firstByte();
}

void BlockTally::Count(const StandingBlock &block) {
    ++aullOfKind[block.kind];
    if (block.kind == WDF_BLOCK_REJECTED) ++aullRejectedFor[ReasonOf(block.verdict, block.fTooLong)];
    // The comparison goes by the order of the kind numbers: a kind numbered up to WDF_BLOCK_PAC2
    // is counted as silent when it delivers nothing.
    if (block.kind <= WDF_BLOCK_PAC2 && block.ulDelivered == 0) ++ullSilent;
}

// The length is the reason only where the header itself would decode; a verdict against the header
// goes first. A decodable block that is not too long has no reason.
int ReasonOf(uint8_t verdict, bool fTooLong) {
    if (fTooLong && verdict == WDF_BLOCK_DECODES) return WDF_REASON_TOO_LONG;
    switch (verdict) {
        case WDF_BLOCK_BAD_MARKER: return WDF_REASON_BAD_MARKER;
        case WDF_BLOCK_BAD_CHANNELS: return WDF_REASON_BAD_CHANNELS;
        case WDF_BLOCK_SHORT_PAYLOAD: return WDF_REASON_SHORT_PAYLOAD;
        case WDF_BLOCK_TOO_LARGE: return WDF_REASON_TOO_LARGE;
        default: return WDF_REASON_NONE;
    }
}

// pbHeader must point to 16 readable bytes even when ulHeaderBytes is less, since the whole header
// is unpacked first; callers zero the rest. The text is cut to cbOut. ullFrames matters for coded
// blocks alone.
void DescribeBlock(char *szOut, size_t cbOut, const char *pszWhich, const uint8_t *pbHeader, uint32_t ulHeaderBytes,
                   uint8_t kind, uint8_t verdict, bool fTooLong, uint64_t ullBytesInFile, uint64_t ullFrames,
                   unsigned channels, unsigned headerBits) {
    WdfBlockHeader header{};
    WdfUnpackBlockHeader(pbHeader, &header);
    const ULONG ulPayload = WdfBlockPayloadLength(pbHeader);
    // The audio the header promises, not what was delivered: the messages on truncated and
    // rejected blocks give it as the loss, where the delivered count is 0.
    const auto ullAudio = static_cast<unsigned long long>(WdfBlockDecodedSize(pbHeader, headerBits));
    switch (kind) {
        case WDF_KIND_EMPTY:
            std::snprintf(szOut, cbOut, "%s is empty (a write too short to code)", pszWhich);
            return;
        case WDF_KIND_TRUNCATED:
            // With part of a header the payload length would come from filled-in zeros, so only
            // the count of header bytes is told. In the other branch a full header is there, and
            // taking its size from ullBytesInFile cannot wrap.
            if (ulHeaderBytes < WDF_BLOCK_HEADER_SIZE) {
                std::snprintf(szOut, cbOut, "the file ends inside the header of %s (%u of 16 bytes)", pszWhich,
                              static_cast<unsigned>(ulHeaderBytes));
            } else {
                std::snprintf(szOut, cbOut,
                              "the file ends inside %s: it needs %u payload bytes, the file holds %llu; %llu bytes of "
                              "audio are lost",
                              pszWhich, static_cast<unsigned>(ulPayload),
                              static_cast<unsigned long long>(ullBytesInFile - WDF_BLOCK_HEADER_SIZE), ullAudio);
            }
            return;
        case WDF_KIND_REJECTED: {
            char szReason[160];
            // The reason is worded in a buffer of its own, then set into the sentence that all
            // rejected blocks share.
            switch (ReasonOf(verdict, fTooLong)) {
                case WDF_REASON_BAD_MARKER: {
                    char szMarker[20];
                    FourccText(pbHeader, szMarker, sizeof szMarker);
                    std::snprintf(szReason, sizeof szReason, "its marker \"%s\" is not %s as %u-bit audio needs",
                                  szMarker, headerBits == 16 ? "\"PACK\" or \"PAC2\"" : "\"PACK\"", headerBits);
                    break;
                }
                case WDF_REASON_BAD_CHANNELS:
                    std::snprintf(szReason, sizeof szReason, "the file's channel count (%u) cannot be decoded", channels);
                    break;
                case WDF_REASON_SHORT_PAYLOAD:
                    std::snprintf(szReason, sizeof szReason,
                                  "its payload (%u bytes) does not hold what its %u code bytes need",
                                  static_cast<unsigned>(ulPayload), static_cast<unsigned>(header.codeCount));
                    break;
                case WDF_REASON_TOO_LARGE:
                    std::snprintf(szReason, sizeof szReason, "its audio would not fit 32 bits");
                    break;
                // Only blocks judged by JudgeStanding come here, as the codec's FillJudgement
                // passes fTooLong as false.
                case WDF_REASON_TOO_LONG:
                    std::snprintf(szReason, sizeof szReason, "it spans %llu bytes, more than the MMIO interface carries",
                                  static_cast<unsigned long long>(ullBytesInFile));
                    break;
                default: std::snprintf(szReason, sizeof szReason, "the decoder refuses it"); break;
            }
            std::snprintf(szOut, cbOut, "%s is rejected: %s; %llu bytes of audio are skipped", pszWhich, szReason,
                          ullAudio);
            return;
        }
        default:
            // A coded block can deliver nothing and is then described without its kind.
            if (ullFrames == 0) {
                std::snprintf(szOut, cbOut, "%s decodes to no audio", pszWhich);
            } else {
                // This is the line of an ordinary block, hence TextOut in place of snprintf.
                TextOut(szOut, cbOut) << pszWhich << ": " << KindName(kind) << ", " << ullFrames << " frames";
            }
            return;
    }
}

}  // namespace wdflib

using namespace wdflib;

// Describes one block by its index, listing the file as far as that block first. The list holds
// just an offset and a first PCM byte for each entry, so the header is read and judged again by
// the rules WalkStep used. The file must be open for reading on a seekable stream.
extern "C" int wdf_get_block(wdf_file *file, uint64_t index, wdf_block *block) {
    if (!IsHandle(file)) return WDF_ERR_INVALID_ARGUMENT;
    if (block == nullptr || block->struct_size < offsetof(wdf_block, frames) + sizeof block->frames) {
        return Fail(file, WDF_ERR_INVALID_ARGUMENT, "no block record, or one too small (struct_size)");
    }
    if (file->mode != wdf_file::Mode::kReading) return Fail(file, WDF_ERR_BAD_STATE, "no file is open for reading");
    if (!file->stream.fSeekable) {
        return Fail(file, WDF_ERR_NOT_SEEKABLE, "the blocks of a stream read forward only are not known ahead");
    }
    // Block index needs index + 1 entries. The test keeps the sum from wrapping to 0 and a 64-bit
    // index from being cut where size_t is narrower; SIZE_MAX then walks to the end.
    const int listed = ListBlocks(file, index < SIZE_MAX ? static_cast<size_t>(index) + 1 : SIZE_MAX);
    if (listed != WDF_OK) return listed;
    // ListBlocks also succeeds when the file ends early. The walk is then done, so the count in
    // the message is the file's full one.
    if (index >= file->blocks.count) {
        return Fail(file, WDF_ERR_INVALID_ARGUMENT, "there is no block %llu: the file holds %zu",
                    static_cast<unsigned long long>(index), file->blocks.count);
    }
    const auto i = static_cast<size_t>(index);
    const BlockEntry &entry = file->blocks[i];
    const uint64_t ullOffset = entry.offset();
    // The list keeps what reading needs; the rest follows from the header.
    uint8_t abHeader[WDF_BLOCK_HEADER_SIZE] = {};
    const int cbHeader = ReadBlockHeader(file, ullOffset, abHeader);
    if (cbHeader < 0) {
        return Fail(file, WDF_ERR_IO, "the header of block %zu cannot be read again: %s", i,
                    StreamFailureText(file->stream));
    }
    const auto headerBytes = static_cast<uint32_t>(cbHeader);
    const StandingBlock standing = JudgeStanding(file, abHeader, headerBytes, ullOffset);
    // A header cut off by the end of the file has no dependable length field, so the payload is
    // given as 0.
    const uint32_t ulPayloadLength = headerBytes == WDF_BLOCK_HEADER_SIZE ? WdfBlockPayloadLength(abHeader) : 0;
    // A record of today's size is filled in place; an older, shorter one
    // gets its part of a whole one.
    wdf_block whole;
    wdf_block &full = block->struct_size >= sizeof whole ? *block : whole;
    // Must be saved before the memset: full may be the caller's own record, whose struct_size is
    // wiped with the rest.
    const uint32_t ulStructSize = block->struct_size;
    std::memset(&full, 0, sizeof full);
    full.struct_size = ulStructSize;
    full.kind = standing.kind;
    full.reason = full.kind == WDF_BLOCK_REJECTED ? ReasonOf(standing.verdict, standing.fTooLong) : WDF_REASON_NONE;
    full.offset = ullOffset;
    const uint64_t ullSpan = BlockEnd(file, i) - ullOffset;
    // A truncated block reports the bytes the file holds of it, from which DescribeBlock takes the
    // header's size to tell how much payload is there.
    full.bytes = full.kind == WDF_BLOCK_TRUNCATED ? ullSpan : WDF_BLOCK_HEADER_SIZE + uint64_t{ulPayloadLength};
    full.first_frame = entry.firstByte() / file->ulFrameBytes;
    // Taken from the list, so that first_frame and frames of neighbouring blocks join up.
    full.pcm_bytes = BlockDelivered(file, i);
    full.frames = full.pcm_bytes / file->ulFrameBytes;
    // The gap needs the whole header, and full.bytes is less than a header's size when the file
    // ends inside one, so the subtraction would wrap.
    if (headerBytes == WDF_BLOCK_HEADER_SIZE && (full.kind == WDF_BLOCK_REJECTED || full.kind == WDF_BLOCK_TRUNCATED)) {
        MMAUDIOHEADER format;
        std::memset(&format, 0, sizeof format);
        format.mmXWAVHeader.WAVEHeader.usChannels = file->usChannels;
        format.mmXWAVHeader.WAVEHeader.usBitsPerSample = file->usHeaderBits;
        full.gap_bytes = WdfBlockGapBytes(abHeader, full.bytes - WDF_BLOCK_HEADER_SIZE, &format);
        full.gap_frames = full.gap_bytes / file->ulFrameBytes;
    }
    std::memcpy(full.header, abHeader, sizeof full.header);
    full.header_bytes = headerBytes;
    full.payload_bytes = ulPayloadLength;
    char szWhich[64];
    // The longest text fits: 6 + 20 + 11 + 20 characters and the zero make 58 of the 64 bytes.
    TextOut(szWhich, sizeof szWhich) << "block " << uint64_t{i} << " at offset " << ullOffset;
    DescribeBlock(full.message, sizeof full.message, szWhich, abHeader, headerBytes, standing.kind, standing.verdict,
                  standing.fTooLong, full.bytes, full.frames, file->usChannels, file->usHeaderBits);
    // Only a record shorter than the local one comes here, so the copy stays within both.
    if (&full != block) std::memcpy(block, &full, ulStructSize);
    Succeed(file);
    return WDF_OK;
}
