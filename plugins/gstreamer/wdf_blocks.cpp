// The plugin's calls into the WDF core: the block walk's per-block
// judgement, decode and gap (block_walk.h), the layout's header check, and
// the IOProc's write path through the MMIO layer.
#include "wdf_blocks.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "block_walk.h"
#include "byte_order.h"
#include "mmio.h"
#include "wdf_ioproc.h"
#include "wdf_layout.h"

namespace wdfgst {

namespace {

// Turns the plugin's stream format into the MMAUDIOHEADER the core takes, and the core's answers
// back into the plugin's own types. Reading starts with ReadFileHeader, whose format goes into the
// later judgements and decodes; DecodeBlock judges a block first and hands it to the decoder if it
// is whole. Recording starts with BeginRecording, which must succeed before RecordBlock is used.
// Each recorded block passes through a memory file that is measured, copied out and removed, and
// RecordingHeader makes the file header for a given data size.
constexpr FOURCC kWdfIOProc = mmioFOURCC('W', 'D', 'F', ' ');

// What the IOProc's open makes of a header's zero fields.
constexpr uint32_t kDefaultRate = 11025;
constexpr uint16_t kDefaultChannels = 1;
constexpr uint16_t kDefaultBits = 16;

MMAUDIOHEADER AudioHeaderOf(uint32_t rate, uint16_t channels, uint16_t bits) {
    MMAUDIOHEADER header{};
    header.ulHeaderLength = sizeof header;
    header.ulContentType = MMIO_CONTENTTYPE_PCM;
    header.ulMediaType = MMIO_MEDIATYPE_AUDIO;
    WAVE_HEADER &wave = header.mmXWAVHeader.WAVEHeader;
    wave.usFormatTag = MMIO_WAVE_FORMAT_PCM;
    wave.usChannels = channels;
    wave.ulSamplesPerSec = rate;
    wave.usBitsPerSample = bits;
    // As a writer completes them: 32-bit arithmetic, bits per second
    // modulo 2^32.
    wave.usBlockAlign = static_cast<USHORT>((static_cast<ULONG>(channels) * bits) / 8);
    // For 44100 Hz, 2 channels and 16 bits this is 1411200 / 8 = 176400; the block align above is
    // 32 / 8 = 4.
    wave.ulAvgBytesPerSec = (rate * channels * bits) / 8;
    return header;
}

MMAUDIOHEADER AudioHeaderOf(const StreamFormat &format) {
    return AudioHeaderOf(format.rate, format.channels, format.bits);
}

const char *WhyRejected(WdfBlockVerdict verdict, uint16_t bits) {
    switch (verdict) {
        case WDF_BLOCK_BAD_MARKER:
            return bits == 16 ? "its marker is not \"PACK\" or \"PAC2\" as 16-bit audio needs"
                              : "its marker is not \"PACK\" as 8-bit audio needs";
        case WDF_BLOCK_BAD_CHANNELS: return "the stream's channel count is not 1 or 2";
        case WDF_BLOCK_SHORT_PAYLOAD: return "its payload is shorter than its codes need";
        case WDF_BLOCK_TOO_LARGE: return "its decoded size does not fit 32 bits";
        case WDF_BLOCK_DECODES: break;
    }
    // Reached when the verdict found nothing wrong and the decoder still refused the block, as
    // DecodeBlock can report.
    return "the decoder refuses it";
}

BlockKind KindOf(WdfBlockKind kind) {
    switch (kind) {
        case WDF_KIND_PACK8: return BlockKind::kPack8;
        case WDF_KIND_PACK16: return BlockKind::kPack16;
        case WDF_KIND_PAC2: return BlockKind::kPac2;
        case WDF_KIND_EMPTY: return BlockKind::kEmpty;
        case WDF_KIND_REJECTED: return BlockKind::kRejected;
        case WDF_KIND_TRUNCATED: break;
    }
    return BlockKind::kTruncated;
}

// The IOProc table belongs to the process, so several recorders, even on different threads, share
// one installation.
void InstallIOProcOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mmioInstallIOProc(kWdfIOProc, MMIOENTRY, MMIO_INSTALLPROC); });
}

// A recording on the named memory file, through the WDF IOProc.
HMMIO OpenRecording(const Recorder &recorder) {
    // Zeroing the structure leaves pchBuffer null, so no initial contents are supplied with the
    // open.
    MMIOINFO info{};
    info.fccIOProc = kWdfIOProc;
    info.fccChildIOProc = FOURCC_MEM;
    info.aulInfo[0] = recorder.level;
    return mmioOpen(recorder.memoryFileName, &info, MMIO_WRITE | MMIO_CREATE);
}

// Succeeds when the IOProc takes the whole structure; a partly stored header counts as a failure.
bool SetRecordingHeader(HMMIO h, const Recorder &recorder) {
    const MMAUDIOHEADER header = AudioHeaderOf(recorder.rate, recorder.channels, recorder.bits);
    LONG lPut = 0;
    return mmioSetHeader(h, &header, sizeof header, &lPut, 0, 0) == 0 && lPut == static_cast<LONG>(sizeof header);
}

// n bytes of the named memory file from offset `at` into pbOut; the file
// is removed. False unless the file holds exactly at + n bytes.
bool TakeMemoryFile(const char *pszName, LONG at, LONG n, uint8_t *pbOut) {
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    HMMIO h = mmioOpen(pszName, &info, MMIO_READ);
    bool fTaken = false;
    if (h != nullptr) {
        // The seek to the end measures the file, so a longer file fails as well as a shorter one.
        // The caller must keep at + n within a LONG, as RecordBlock does with its size check.
        fTaken = mmioSeek(h, 0, MMIO_SEEK_END) == at + n && mmioSeek(h, at, MMIO_SEEK_SET) == at &&
                 mmioRead(h, reinterpret_cast<char *>(pbOut), n) == n;
        mmioClose(h, 0);
    }
    // Removal also happens when the open or read failed, so no stale block is left under the
    // recorder's name.
    mmioMemFileRemove(pszName);
    return fTaken;
}

}  // namespace

// 16-bit stereo gives 2 * 2 = 4 bytes and 8-bit mono gives 1. The channel count is not checked
// here: 16 bits with 6 channels gives 12, though Decodable refuses it. Callers that divide by the
// result must handle 0.
uint32_t StreamFormat::FrameBytes() const {
    if (bits != 8 && bits != 16) return 0;
    return static_cast<uint32_t>(channels) * (bits / 8U);
}

bool StreamFormat::Decodable() const { return (bits == 8 || bits == 16) && (channels == 1 || channels == 2); }

// The length test comes first, so a short buffer is never parsed. On false *pFormat is left
// untouched.
bool ReadFileHeader(const uint8_t *pbHeader, size_t n, StreamFormat *pFormat) {
    if (n < kFileHeaderBytes || !WdfCheckFileHeader(pbHeader, WDF_FILE_HEADER_SIZE)) return false;
    WdfFileHeader file;
    WdfUnpackFileHeader(pbHeader, &file);
    const WAVE_HEADER &wave = file.waveHeader;
    pFormat->rate = wave.ulSamplesPerSec != 0 ? wave.ulSamplesPerSec : kDefaultRate;
    pFormat->channels = wave.usChannels != 0 ? wave.usChannels : kDefaultChannels;
    pFormat->bits = wave.usBitsPerSample != 0 ? wave.usBitsPerSample : kDefaultBits;
    pFormat->riffSize = file.ulRiffSize;
    pFormat->dataSize = file.ulDataSize;
    return true;
}

// Reads the block header, so its 16 bytes must be present. The sum is made in 64 bits: a claimed
// payload of 0xFFFFFFFF gives 0x10000000F instead of wrapping to a small size.
uint64_t ClaimedBlockBytes(const uint8_t *pbHeader) {
    return WDF_BLOCK_HEADER_SIZE + static_cast<uint64_t>(WdfBlockPayloadLength(pbHeader));
}

BlockJudgement JudgeBlock(const uint8_t *pbHeader, uint64_t bytesInFile, const StreamFormat &format) {
    BlockJudgement judgement;
    // This must come before ClaimedBlockBytes, which would read past a partial header. The
    // judgement keeps its defaults: truncated, no PCM and no gap.
    if (bytesInFile < WDF_BLOCK_HEADER_SIZE) {
        judgement.why = "the file ends inside its header";
        return judgement;
    }
    const MMAUDIOHEADER header = AudioHeaderOf(format);
    const uint64_t claimed = ClaimedBlockBytes(pbHeader);
    if (bytesInFile < claimed) {
        // The gap is worked out from the payload bytes really in the file, not from the claimed
        // length.
        judgement.gapBytes = WdfBlockGapBytes(pbHeader, bytesInFile - WDF_BLOCK_HEADER_SIZE, &header);
        judgement.why = "the file ends inside it";
        return judgement;
    }
    const WdfBlockJudgement walk = WdfJudgeBlock(pbHeader, &header);
    judgement.kind = KindOf(walk.kind);
    judgement.pcmBytes = walk.ulDeliveredBytes;
    if (walk.kind == WDF_KIND_REJECTED) {
        judgement.gapBytes = WdfBlockGapBytes(pbHeader, claimed - WDF_BLOCK_HEADER_SIZE, &header);
        judgement.why = WhyRejected(walk.verdict, format.bits);
    }
    return judgement;
}

// A block counts through its PCM or its gap. 4096 bytes of 16-bit stereo make 4096 / 4 = 1024
// frames; a rest smaller than a frame is dropped.
uint64_t TimelineFrames(const BlockJudgement &judgement, const StreamFormat &format) {
    const uint32_t frameBytes = format.FrameBytes();
    if (frameBytes == 0) return 0;
    return (judgement.pcmBytes + judgement.gapBytes) / frameBytes;
}

void FreeBlockPcm(void *pPcm) { WdfFreeBlockPcm(static_cast<BYTE *>(pPcm)); }

DecodeResult DecodeBlock(const uint8_t *pbBlock, uint64_t n, const StreamFormat &format, void **ppPcm,
                         size_t *pPcmBytes, BlockJudgement *pJudgement) {
    *ppPcm = nullptr;
    *pPcmBytes = 0;
    *pJudgement = JudgeBlock(pbBlock, n, format);
    // Only a block that is in the file whole is handed on: the header of a
    // partial one may claim any size.
    if (n < WDF_BLOCK_HEADER_SIZE || n < ClaimedBlockBytes(pbBlock)) return DecodeResult::kNothing;
    const MMAUDIOHEADER header = AudioHeaderOf(format);
    BYTE *pbPcm = nullptr;
    ULONG ulPcmBytes = 0;
    WdfBlockJudgement decoded{};
    // The claimed size is passed rather than n, so bytes after the block are left out. A negative
    // result means no memory, 0 no PCM, and a positive one PCM that the caller must free with
    // FreeBlockPcm.
    const LONG lResult = WdfDecodeOneBlock(pbBlock, ClaimedBlockBytes(pbBlock), &header, &pbPcm, &ulPcmBytes, &decoded);
    if (lResult < 0) return DecodeResult::kNoMemory;
    if (lResult == 0) {
        if (decoded.kind == WDF_KIND_REJECTED && pJudgement->kind != BlockKind::kRejected) {
            // The decoder refused what the judgement took: the refusal stands.
            pJudgement->kind = BlockKind::kRejected;
            pJudgement->pcmBytes = 0;
            pJudgement->gapBytes = WdfBlockGapBytes(pbBlock, ClaimedBlockBytes(pbBlock) - WDF_BLOCK_HEADER_SIZE, &header);
            pJudgement->why = WhyRejected(decoded.verdict, format.bits);
        }
        return DecodeResult::kNothing;
    }
    if (ulPcmBytes == 0) {
        // A block that decodes to nothing may still come with a memory block.
        WdfFreeBlockPcm(pbPcm);
        pbPcm = nullptr;
    }
    *ppPcm = pbPcm;
    *pPcmBytes = ulPcmBytes;
    // The decoder's actual byte count replaces the one predicted from the header, so
    // TimelineFrames agrees with what is delivered.
    pJudgement->pcmBytes = ulPcmBytes;
    return DecodeResult::kPcm;
}

size_t GroupBytes(uint16_t bits) { return bits == 8 ? 8 : 16; }

// Whole groups count, and a remainder adds nothing. For 8 bits, 4096 bytes give 16 + 4 * 512 =
// 2064. For 16 bits, each group takes 5 bytes: 4096 bytes give codes = 1024, then 16 + 1024 + 256
// = 1296.
uint64_t RecordedBlockBytes(uint64_t n, uint16_t bits) {
    if (bits == 8) return WDF_BLOCK_HEADER_SIZE + 4 * (n / 8);
    const uint64_t codes = 4 * (n / 16);
    return WDF_BLOCK_HEADER_SIZE + codes + codes / 4;
}

// Makes a trial recording with no blocks, to learn whether the IOProc takes the format and to keep
// the header it writes. A copied Recorder keeps the memory file name of the first, so the two must
// not record at the same time.
bool BeginRecording(Recorder *pRecorder, uint32_t rate, uint16_t channels, uint16_t bits, uint32_t level) {
    InstallIOProcOnce();
    pRecorder->rate = rate;
    pRecorder->channels = channels;
    pRecorder->bits = bits;
    pRecorder->level = level;
    // Each block is recorded on a memory file of its own, named after the
    // recorder, so memory holds one block whatever the recording's length.
    std::snprintf(pRecorder->memoryFileName, sizeof pRecorder->memoryFileName, "wdfgst-recorder-%p",
                  static_cast<void *>(pRecorder));
    if ((bits != 8 && bits != 16) || (channels != 1 && channels != 2) || rate == 0) return false;
    HMMIO h = OpenRecording(*pRecorder);
    if (h == nullptr) return false;
    const bool fHeader = SetRecordingHeader(h, *pRecorder);
    mmioClose(h, 0);
    // The file is taken even when the header was refused, because this call also removes it. It
    // must hold exactly the file header, as no block was written.
    const bool fTaken = TakeMemoryFile(pRecorder->memoryFileName, 0, static_cast<LONG>(WDF_FILE_HEADER_SIZE),
                                       pRecorder->startHeader);
    return fHeader && fTaken;
}

// Each call makes a complete recording of header and one block, then copies out the block alone.
// Calls on one recorder share a memory file name, so they must not overlap.
bool RecordBlock(const Recorder &recorder, const uint8_t *pbPcm, size_t n, uint8_t *pbBlock) {
    const uint64_t expected = RecordedBlockBytes(n, recorder.bits);
    // These limits keep the casts to LONG below exact, including the end offset that
    // TakeMemoryFile computes.
    if (n == 0 || n > WDF_MAX_LONG || expected + WDF_FILE_HEADER_SIZE > WDF_MAX_LONG) return false;
    HMMIO h = OpenRecording(recorder);
    if (h == nullptr) return false;
    bool fStored = SetRecordingHeader(h, recorder);
    if (fStored) {
        const LONG lWritten = mmioWrite(h, reinterpret_cast<const char *>(pbPcm), static_cast<LONG>(n));
        // The write is expected to return the size of the stored block, header included, not the
        // PCM count: 4096 bytes of 16-bit PCM must return 1296.
        fStored = lWritten >= 0 && static_cast<uint64_t>(lWritten) == expected;
    }
    mmioClose(h, 0);
    // The recording is closed before this, so whatever the IOProc writes at close is in the file
    // when it is measured. The offset skips the file header.
    const bool fTaken = TakeMemoryFile(recorder.memoryFileName, static_cast<LONG>(WDF_FILE_HEADER_SIZE),
                                       static_cast<LONG>(expected), pbBlock);
    return fStored && fTaken;
}

// Needs the startHeader of a successful BeginRecording. The sizes are built afresh from dataBytes,
// which must fit 32 bits, and the wave fields stay as the IOProc wrote them.
void RecordingHeader(const Recorder &recorder, uint64_t dataBytes, uint8_t *pbHeader) {
    WAVE_HEADER wave{};
    WdfUnpackWaveHeader(recorder.startHeader + offsetof(WdfFileHeader, waveHeader), &wave);
    WdfBuildFileHeader(&wave, static_cast<ULONG>(dataBytes), pbHeader);
}

}  // namespace wdfgst
