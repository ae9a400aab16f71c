// Treats the input as a whole file on a "MEM " child and drives the WDF
// IOProc through MMIOENTRY as the MMIO layer does for an application:
// open for reading, get header, reads of varying sizes and seeks with every
// origin, identification by name and through a handle, close; then the
// same file opened for reading and writing, with writes and a set header;
// then a new file recorded from the input's bytes and read back.
//
// The sizes, offsets and origins come from the input's bytes, last byte
// first, so that the front of the file (its header and first blocks) stays
// what the mutator made of it.
//
// Checked on every input, with __builtin_trap() on a violation:
// - reads return a multiple of 4, never more than asked, never -1 on an
//   open file, and deliver exactly the PCM that an independent walk of the
//   file with the block decoder gives (until the first write or set header
//   of a read/write open, after which only the counts are checked);
// - a seek returns -1 only for a bad origin or a negative target, lands
//   where the index of the walk says (a seek from the current position
//   starts at the position the answers imply: the last seek's answer plus
//   what was read since), and the child stands at the header of the block
//   that holds the target (or behind the last one for a target at or past
//   the total); at the end of every open that seeks, relative seeks find
//   the decoded position where the answers put it;
// - get header reports the header open derived, or the one set;
// - identification answers exactly as the 44-byte header check does;
// - a write answers 0 when it has nothing to code, -1 behind a broken last
//   block of a read/write file and after the write that found it (even
//   with nothing to code), and the block's size otherwise;
// - a read/write file that was left unchanged keeps every byte; one that
//   was written keeps every byte behind its header, gains exactly the
//   blocks the encoder made, and says so in its data and RIFF sizes;
// - the kernel's live memory objects return to the start value after
//   every close.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "codec.h"
#include "handlers.h"
#include "ioproc_file.h"
#include "memory_block.h"
#include "mmio.h"
#include "oskernel_test.h"
#include "wdf_builders.h"
#include "wdf_layout.h"

namespace {

using wdftest::IOProcFile;

constexpr char kFileName[] = "FUZZ.WDF";
constexpr char kCopyName[] = "FUZZCOPY.WDF";
constexpr char kNewName[] = "FUZZNEW.WDF";
constexpr uint64_t kMaxChildPosition = 0x7FFFFFFF;
constexpr uint32_t kMaxSeekPosition = 0x7FFFFFFF;
constexpr size_t kMaxReadBuffer = 256 * 1024;

// WDF_FUZZ_TRACE=1 prints every message and its answer, to follow a
// replayed input.
bool Tracing() {
    static const bool fTrace = [] {
        const char *psz = std::getenv("WDF_FUZZ_TRACE");
        return psz != nullptr && psz[0] == '1';
    }();
    return fTrace;
}

template <typename... Args>
void Trace(const char *pszFormat, Args... args) {
    if (Tracing()) std::fprintf(stderr, pszFormat, args...);
}

[[noreturn]] void Violation(const char *pszWhat) {
    std::fprintf(stderr, "fuzz_ioproc: %s\n", pszWhat);
    __builtin_trap();
}

void Check(bool fHolds, const char *pszWhat) {
    if (!fHolds) Violation(pszWhat);
}

// Choices from the input, read backwards from its last byte and wrapping.
class Choices {
public:
    Choices(const uint8_t *pb, size_t cb) : pb_(pb), cb_(cb) {}
    uint8_t Byte() {
        if (cb_ == 0) return 0;
        const uint8_t b = pb_[cb_ - 1 - (i_ % cb_)];
        ++i_;
        return b;
    }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | Byte();
        return w;
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : Word() % n; }

private:
    const uint8_t *pb_;
    size_t cb_;
    size_t i_ = 0;
};

bool HeaderPasses(const uint8_t *pb, size_t cb) {
    return cb >= WDF_FILE_HEADER_SIZE && std::memcmp(pb, "RIFF", 4) == 0 && std::memcmp(pb + 8, "WDF ", 4) == 0 &&
           std::memcmp(pb + 12, "fmt ", 4) == 0 && std::memcmp(pb + 36, "data", 4) == 0 &&
           (pb[20] | (pb[21] << 8)) == 761;
}

// ---- An independent walk of the blocks ----------------------------------

enum class BlockKind { Good, Empty, Rejected, Truncated };

struct RefBlock {
    uint64_t ullOffset = 0;       // of its header
    uint64_t ullPosition = 0;     // decoded start as the index counts it
    uint64_t ullDecodedSize = 0;  // by its header, as the index counts it
    BlockKind kind = BlockKind::Good;
    std::vector<uint8_t> pcm;     // what the read path delivers of it (Good only)
};

struct RefFile {
    std::vector<RefBlock> blocks;                // in file order, to the end of the walk
    uint64_t ullWalkEnd = WDF_FILE_HEADER_SIZE;  // offset behind the last block (or of a partial header)
    // The last block is cut short by the end of the file (or ends beyond
    // the child's reach): the index may stop at its header or take it in.
    bool fCutTail = false;
};

uint64_t DecodedSizeOf(const uint8_t *pbHeader, uint16_t usBits) {
    const uint64_t cc = WdfGetLe32(pbHeader + 8);
    if (usBits != 16) return 2 * cc;
    return std::memcmp(pbHeader, "PAC2", 4) == 0 ? 8 * cc : 4 * cc;
}

RefFile WalkFile(const std::vector<uint8_t> &file, const MMAUDIOHEADER &audio) {
    RefFile ref;
    const size_t cb = file.size();
    const uint16_t usBits = audio.mmXWAVHeader.WAVEHeader.usBitsPerSample;
    uint64_t ullOffset = WDF_FILE_HEADER_SIZE;
    uint64_t ullPosition = 0;
    while (ullOffset + WDF_BLOCK_HEADER_SIZE <= cb) {
        const uint8_t *pbHeader = file.data() + ullOffset;
        const uint32_t ulPayload = WdfGetLe32(pbHeader + 8) + WdfGetLe32(pbHeader + 12);
        const uint64_t ullNext = ullOffset + WDF_BLOCK_HEADER_SIZE + ulPayload;
        RefBlock block;
        block.ullOffset = ullOffset;
        block.ullPosition = ullPosition;
        block.ullDecodedSize = DecodedSizeOf(pbHeader, usBits);
        Trace("block at %llu: payload %u\n", static_cast<unsigned long long>(ullOffset), ulPayload);
        if (ulPayload == 0) {
            block.kind = BlockKind::Empty;
        } else if (ullNext > cb) {
            block.kind = BlockKind::Truncated;
        } else {
            // A copy of its own, with the room behind it that the read path gives.
            std::vector<uint8_t> packed(file.begin() + static_cast<std::ptrdiff_t>(ullOffset),
                                        file.begin() + static_cast<std::ptrdiff_t>(ullNext));
            packed.resize(packed.size() + 256, 0);
            MMAUDIOHEADER inHeader = audio, outHeader{};
            CodecBuffer in{packed.data(), ulPayload, &inHeader};
            CodecBuffer out{nullptr, 0, &outHeader};
            if (WdfDecodeBlock(&out, &in) == WDF_CODEC_OK) {
                Check(out.pData != nullptr || out.ulLength == 0, "decoder succeeded without a block");
                if (out.ulLength > 0) block.pcm.assign(out.pData, out.pData + out.ulLength);
                WdfFreeBlock(out.pData);
            } else {
                Check(out.pData == nullptr, "a refusing decoder left a block");
                block.kind = BlockKind::Rejected;
            }
        }
        Trace("  kind %d, %zu bytes of PCM, start %llu\n", static_cast<int>(block.kind), block.pcm.size(),
              static_cast<unsigned long long>(block.ullPosition));
        ullPosition += block.ullDecodedSize;
        const bool fTruncated = block.kind == BlockKind::Truncated;
        ref.blocks.push_back(std::move(block));
        ullOffset = ullNext;
        if (fTruncated) {
            ref.fCutTail = true;
            break;
        }
    }
    ref.ullWalkEnd = ullOffset;
    return ref;
}

// The index that a walk over the first cWalked blocks builds.
struct RefIndex {
    size_t cWalked = 0;
    std::vector<size_t> entries;  // blocks entered (those that start where a seek result can say)
    uint32_t ulTotal = 0;
    uint64_t ullClosingOffset = WDF_FILE_HEADER_SIZE;
};

RefIndex MakeIndex(const RefFile &ref, size_t cWalked) {
    RefIndex index;
    index.cWalked = cWalked;
    for (size_t i = 0; i < cWalked; ++i) {
        if (ref.blocks[i].ullPosition <= kMaxSeekPosition) index.entries.push_back(i);
    }
    const uint64_t ullTotal =
        cWalked == 0 ? 0 : ref.blocks[cWalked - 1].ullPosition + ref.blocks[cWalked - 1].ullDecodedSize;
    index.ulTotal = static_cast<uint32_t>(std::min<uint64_t>(ullTotal, 0xFFFFFFFFULL));
    index.ullClosingOffset = cWalked == ref.blocks.size() ? ref.ullWalkEnd : ref.blocks[cWalked].ullOffset;
    return index;
}

// The indexes an implementation may build: with a cut last block, one that
// leaves it out and one that takes it in.
std::vector<RefIndex> IndexViews(const RefFile &ref) {
    std::vector<RefIndex> views;
    if (ref.fCutTail) views.push_back(MakeIndex(ref, ref.blocks.size() - 1));
    views.push_back(MakeIndex(ref, ref.blocks.size()));
    return views;
}

struct Landing {
    LONG lResult = MMIO_ERROR;
    size_t iNext = 0;              // block the next read starts with
    uint64_t ullChildOffset = 0;   // where the child stands
};

Landing LandSeek(const RefFile &ref, const RefIndex &index, uint32_t ulPos, int32_t lOffset, uint32_t ulOrigin) {
    Landing landing;
    const auto ulOffset = static_cast<uint32_t>(lOffset);
    uint32_t ulTarget = 0;
    switch (ulOrigin) {
        case 0: ulTarget = ulOffset; break;
        case 1: ulTarget = ulPos + ulOffset; break;
        case 2: ulTarget = index.ulTotal - ulOffset; break;
        default: return landing;
    }
    if (static_cast<int32_t>(ulTarget) < 0) return landing;
    if (ulTarget >= index.ulTotal) {
        landing.lResult = static_cast<LONG>(index.ulTotal);
        landing.iNext = index.cWalked;
        landing.ullChildOffset = index.ullClosingOffset;
        return landing;
    }
    size_t b = index.entries.front();  // block 0 starts at 0
    for (size_t i : index.entries) {
        if (ref.blocks[i].ullPosition <= ulTarget) b = i;
    }
    landing.lResult = static_cast<LONG>(ref.blocks[b].ullPosition);
    landing.iNext = b;
    landing.ullChildOffset = ref.blocks[b].ullOffset;
    return landing;
}

// ---- The read path's behaviour over the walk ----------------------------

class ReadModel {
public:
    explicit ReadModel(const std::vector<uint8_t> &file, const MMAUDIOHEADER &audio)
        : ref_(WalkFile(file, audio)), views_(IndexViews(ref_)) {}

    // Decoded start of every block of the walk, then its total: seek
    // targets worth aiming near.
    std::vector<uint64_t> Starts() const {
        std::vector<uint64_t> starts;
        for (const RefBlock &block : ref_.blocks) starts.push_back(block.ullPosition);
        starts.push_back(views_.back().ulTotal);
        return starts;
    }

    // True when the file holds a good block whose PCM is not whole 4-byte
    // words (an 8-bit block with an odd codeCount, which no writer makes).
    bool HasOddBlocks() const {
        for (const RefBlock &block : ref_.blocks) {
            if (block.pcm.size() % 4 != 0) return true;
        }
        return false;
    }

    std::vector<uint8_t> Read(size_t cbWanted) {
        std::vector<uint8_t> out;
        while (out.size() < cbWanted) {
            if (pHeld_ == nullptr || ulHeldOffset_ == 0 || ulHeldOffset_ >= pHeld_->pcm.size()) {
                pHeld_ = nullptr;
                ulHeldOffset_ = 0;
                if (iNext_ >= ref_.blocks.size()) break;
                const RefBlock &block = ref_.blocks[iNext_];
                if (block.kind == BlockKind::Truncated) {
                    iNext_ = ref_.blocks.size();  // the child is at the end of the file
                    break;
                }
                ++iNext_;
                if (block.kind != BlockKind::Good) break;
                pHeld_ = &block;
            }
            const size_t cbAvailable = pHeld_->pcm.size() - ulHeldOffset_;
            if (cbAvailable == 0) break;
            const size_t cbTake = std::min(cbAvailable, cbWanted - out.size());
            const auto itFrom = pHeld_->pcm.begin() + static_cast<std::ptrdiff_t>(ulHeldOffset_);
            out.insert(out.end(), itFrom, itFrom + static_cast<std::ptrdiff_t>(cbTake));
            ulHeldOffset_ += cbTake;
        }
        return out;
    }

    // Checks a seek's answer against every index the file may have, keeps
    // the views that agree and moves the model to where the seek landed.
    void Seek(LONG lGot, uint32_t ulPosBefore, int32_t lOffset, uint32_t ulOrigin, LONG lChildPosition,
              bool fFirstSeek) {
        pHeld_ = nullptr;
        ulHeldOffset_ = 0;
        std::vector<RefIndex> agreeing;
        Landing kept;
        for (const RefIndex &view : views_) {
            const Landing landing = LandSeek(ref_, view, ulPosBefore, lOffset, ulOrigin);
            if (landing.lResult != lGot) continue;
            if (lGot != MMIO_ERROR && landing.ullChildOffset <= kMaxChildPosition &&
                static_cast<uint64_t>(lChildPosition) != landing.ullChildOffset) {
                continue;
            }
            if (agreeing.empty()) kept = landing;
            agreeing.push_back(view);
        }
        Check(!agreeing.empty(), "seek result or child position differs from the index");
        views_ = agreeing;
        if (lGot != MMIO_ERROR) {
            iNext_ = kept.iNext;
        } else if (fFirstSeek) {
            iNext_ = ref_.blocks.size();  // the walk left the child at the end of the blocks
        }
        // A later failed seek leaves the child at the block the model reads next.
    }

private:
    RefFile ref_;
    std::vector<RefIndex> views_;
    size_t iNext_ = 0;
    const RefBlock *pHeld_ = nullptr;
    size_t ulHeldOffset_ = 0;
};

// ---- Driving the IOProc ---------------------------------------------------

// An open file (ioproc_file.h) and what its answers so far imply.
struct Driven {
    IOProcFile file;
    uint32_t ulPos = 0;     // the last seek's answer plus what was read since
    bool fSought = false;   // a seek was made, so the blocks were walked
    bool fSeekWorked = false;  // a seek succeeded
    MMAUDIOHEADER header{};    // what get header reports
};

LONG Send(USHORT usMsg, intptr_t lParam1 = 0, intptr_t lParam2 = 0) {
    return MMIOENTRY(nullptr, usMsg, lParam1, lParam2);
}

// Opens the file; on success takes the header get header reports.
LONG Open(Driven *pDriven, const char *pszName, ULONG ulFlags, FOURCC fccStorage) {
    const LONG lOpen = pDriven->file.Open(pszName, ulFlags, fccStorage);
    if (pDriven->file.IsOpen()) {
        Check(pDriven->file.GetHeader(&pDriven->header) == 40, "get header after open failed");
    }
    return lOpen;
}

// Relative seeks must find the position the answers imply (unless no seek
// ever worked on the file, which then cannot tell), then the file closes
// and frees everything.
void CloseAndCheck(Driven *pDriven, LONG lLiveBefore) {
    if (pDriven->fSeekWorked && pDriven->ulPos < kMaxSeekPosition) {
        Check(pDriven->file.PositionIs(pDriven->ulPos), "the decoded position is not what the answers imply");
    }
    Check(pDriven->file.Close() == 0, "close of an open file failed");
    Check(!pDriven->file.IsOpen(), "close left the record in place");
    Check(DosTestLiveMemObjects() == lLiveBefore, "memory objects left behind after close");
    Check(pDriven->file.Close() == MMIO_ERROR, "a second close succeeded");
}

size_t ChooseReadSize(Choices &choices) {
    static constexpr size_t kSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 100, 1000, 1296, 4096, 4099, 10000, 65536};
    const uint8_t b = choices.Byte();
    if (b < 200) return kSizes[b % (sizeof kSizes / sizeof kSizes[0])];
    return choices.Below(kMaxReadBuffer + 1);
}

// One read: the counts always, the bytes against the model while it knows
// the file.
// Reads deliver whole multiples of 4 bytes, except where a block's PCM is
// not whole words (fOddBlocks): the read path hands such a block out
// whole, so a read that ends with it returns 2 more than a multiple of 4.
void DoRead(Driven *pDriven, Choices &choices, ReadModel *pModel, bool fOddBlocks) {
    const size_t cbAsk = ChooseReadSize(choices);
    std::vector<uint8_t> buffer(cbAsk);  // exactly the size asked: a write past it is seen
    const bool fNullBuffer = cbAsk > 0 && cbAsk < 8 && (choices.Byte() & 1);
    const LONG lGot = pDriven->file.Send(MMIOM_READ, fNullBuffer ? 0 : reinterpret_cast<intptr_t>(buffer.data()),
                                         static_cast<intptr_t>(cbAsk));
    Trace("read %zu%s -> %d (position %u)\n", cbAsk, fNullBuffer ? " into null" : "", lGot, pDriven->ulPos);
    Check(lGot >= 0, "read of an open file failed");
    Check(lGot % 4 == 0 || (fOddBlocks && lGot % 2 == 0), "read returned a count that is not a multiple of 4");
    Check(static_cast<size_t>(lGot) <= (cbAsk & ~size_t{3}), "read returned more than asked");
    Check(!fNullBuffer || lGot == 0, "read into a null buffer delivered bytes");
    pDriven->ulPos += static_cast<uint32_t>(lGot);
    if (pModel != nullptr && !fNullBuffer) {
        const std::vector<uint8_t> expected = pModel->Read(cbAsk & ~size_t{3});
        Check(expected.size() == static_cast<size_t>(lGot), "read delivered another count than the blocks hold");
        Check(expected.empty() || std::memcmp(expected.data(), buffer.data(), expected.size()) == 0,
              "read delivered other bytes than the blocks decode to");
    }
}

int32_t ChooseSeekOffset(Choices &choices, const Driven &driven, const ReadModel &positions) {
    const uint8_t b = choices.Byte();
    const auto lDelta = static_cast<int32_t>(choices.Byte() % 5) - 2;
    switch (b % 8) {
        case 0: return 0;
        case 1: return lDelta;
        case 2: {
            // Near a block start of the walk, once the blocks were walked.
            if (!driven.fSought) return static_cast<int32_t>(choices.Below(20000));
            const std::vector<uint64_t> starts = positions.Starts();
            const uint32_t i = choices.Below(static_cast<uint32_t>(starts.size()));
            // Modulo 2^32, as the message carries it: starts reach past 2^31.
            return static_cast<int32_t>(static_cast<uint32_t>(starts[i]) + static_cast<uint32_t>(lDelta));
        }
        case 3: return static_cast<int32_t>(choices.Word());
        case 4: return INT32_MIN + (lDelta + 2);
        case 5: return INT32_MAX - (lDelta + 2);
        default: return static_cast<int32_t>(choices.Below(70000)) * (b & 0x80 ? -1 : 1);
    }
}

// One seek: the answer's range always, and against the model while it
// knows the file. pModel is null once the file changed; positions gives
// the targets to aim near either way.
void DoSeek(Driven *pDriven, Choices &choices, ReadModel *pModel, const ReadModel &positions) {
    const bool fFirstSeek = !pDriven->fSought;
    const int32_t lOffset = ChooseSeekOffset(choices, *pDriven, positions);
    const uint8_t bOrigin = choices.Byte();
    const uint32_t ulOrigin = bOrigin < 240 ? bOrigin % 3u : (bOrigin & 1 ? 3u : 0xFFFFFFFFu);
    const uint32_t ulPosBefore = pDriven->ulPos;
    const LONG lGot = pDriven->file.Seek(lOffset, static_cast<LONG>(static_cast<int32_t>(ulOrigin)));
    Trace("seek %d origin %u -> %d (child at %d)\n", lOffset, ulOrigin, lGot, pDriven->file.ChildPosition());
    pDriven->fSought = true;
    Check(lGot >= MMIO_ERROR, "seek returned a negative position");
    if (ulOrigin > 2) Check(lGot == MMIO_ERROR, "seek with a bad origin succeeded");
    if (lGot != MMIO_ERROR) {
        pDriven->ulPos = static_cast<uint32_t>(lGot);
        pDriven->fSeekWorked = true;
    }
    if (pModel != nullptr) {
        pModel->Seek(lGot, ulPosBefore, lOffset, ulOrigin, pDriven->file.ChildPosition(), fFirstSeek);
    }
}

void DoGetHeader(Driven *pDriven, Choices &choices) {
    MMIOINFO *pInfo = pDriven->file.Info();
    MMAUDIOHEADER header{};
    const ULONG ulErrorBefore = pInfo->ulErrorRet;
    if (choices.Byte() < 32) {
        Check(pDriven->file.Send(MMIOM_GETHEADER, reinterpret_cast<intptr_t>(&header), 39) == 0,
              "get header with a short buffer succeeded");
        Check(pInfo->ulErrorRet == WDF_ERR_BUFFER_TOO_SHORT, "get header with a short buffer left no error");
        pInfo->ulErrorRet = ulErrorBefore;
    } else {
        Check(pDriven->file.Send(MMIOM_GETHEADER, reinterpret_cast<intptr_t>(&header), 40) == 40, "get header failed");
        Check(std::memcmp(&header, &pDriven->header, sizeof header) == 0,
              "get header reported another header than open derived or set header stored");
    }
}

void CheckFormatQueries(Choices &choices) {
    const size_t cbName = choices.Below(40);
    std::vector<char> name(cbName, '\x7E');  // exactly the length given
    const LONG lGot = Send(MMIOM_GETFORMATNAME, reinterpret_cast<intptr_t>(name.data()),
                           static_cast<intptr_t>(cbName));
    if (cbName >= 28) {
        Check(lGot == 28 && std::strcmp(name.data(), WDF_FORMAT_NAME) == 0, "format name");
    } else if (cbName >= 4) {
        Check(lGot == 4 && std::strcmp(name.data(), "WDF") == 0, "short format name");
    } else {
        Check(lGot == MMIO_ERROR, "format name into a buffer under 4 bytes succeeded");
        for (char c : name) Check(c == '\x7E', "format name wrote into a buffer under 4 bytes");
    }
}

void CheckIdentification(const std::vector<uint8_t> &file, Choices &choices) {
    const LONG lExpected = HeaderPasses(file.data(), file.size()) ? MMIO_SUCCESS : MMIO_ERROR;
    Check(Send(MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(kFileName)) == lExpected,
          "identification by name differs from the header check");
    Check(Send(MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>("FUZZ.WDX")) == MMIO_ERROR,
          "identification accepted another extension");

    MMIOINFO storageInfo{};
    storageInfo.fccIOProc = FOURCC_MEM;
    HMMIO hmmio = mmioOpen(const_cast<char *>(kFileName), &storageInfo, MMIO_READ);
    Check(hmmio != nullptr, "memory file does not open");
    mmioSeek(hmmio, static_cast<LONG>(choices.Below(static_cast<uint32_t>(file.size()) + 1)), MMIO_SEEK_SET);
    Check(Send(MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>("OTHER.TXT"),
               reinterpret_cast<intptr_t>(hmmio)) == lExpected,
          "identification through a handle differs from the header check");
    Check(mmioSeek(hmmio, 0, MMIO_SEEK_CUR) ==
              static_cast<LONG>(std::min<size_t>(file.size(), WDF_FILE_HEADER_SIZE)),
          "identification left the handle elsewhere than behind its read");
    mmioClose(hmmio, 0);
}

// Opened for reading: header, reads and seeks against the model.
void ReadPhase(const std::vector<uint8_t> &file, Choices &choices) {
    const LONG lLive = DosTestLiveMemObjects();
    Driven driven;
    const FOURCC fccStorage = choices.Byte() & 1 ? FOURCC_MEM : 0;  // 0: the platform finds it
    const LONG lOpen = Open(&driven, kFileName, MMIO_READ, fccStorage);
    const bool fValid = HeaderPasses(file.data(), file.size());
    Check((lOpen == MMIO_SUCCESS) == fValid, "open for reading differs from the header check");
    if (!fValid) {
        Check(!driven.file.IsOpen(), "a refused open left a record");
        Check(DosTestLiveMemObjects() == lLive, "a refused open left memory objects");
        Check(driven.file.Send(MMIOM_READ, 0, 0) == MMIO_ERROR, "read without a record did not fail");
        return;
    }

    const WAVE_HEADER &wave = driven.header.mmXWAVHeader.WAVEHeader;
    Check(wave.usFormatTag == 1 && wave.usChannels != 0 && wave.ulSamplesPerSec != 0 && wave.usBitsPerSample != 0,
          "open derived an incomplete header");
    Check(driven.file.Send(MMIOM_QUERYHEADERLENGTH) == 40, "header length");
    Check(driven.file.Send(wdftest::kUnknownMessage) == MMIO_ERROR, "a message the child refuses was not refused");

    ReadModel model(file, driven.header);
    const int cOps = 4 + choices.Byte() % 24;
    for (int i = 0; i < cOps; ++i) {
        const uint8_t op = choices.Byte() % 8;
        if (op < 4) {
            DoRead(&driven, choices, &model, model.HasOddBlocks());
        } else if (op < 7) {
            DoSeek(&driven, choices, &model, model);
        } else {
            DoGetHeader(&driven, choices);
        }
    }
    CloseAndCheck(&driven, lLive);
}

MMAUDIOHEADER ChooseAudioHeader(Choices &choices) {
    static constexpr USHORT kBits[] = {8, 16, 16, 8, 12, 0};
    static constexpr USHORT kChannels[] = {1, 2, 2, 1, 0, 3};
    MMAUDIOHEADER header{};
    WAVE_HEADER &wave = header.mmXWAVHeader.WAVEHeader;
    const uint8_t b = choices.Byte();
    wave.usFormatTag = 1;
    wave.usBitsPerSample = kBits[b % 6];
    wave.usChannels = kChannels[(b / 6) % 6];
    wave.ulSamplesPerSec = b & 0x80 ? 44100 : choices.Word() % 200000;
    wave.usBlockAlign = static_cast<USHORT>(wave.usChannels * wave.usBitsPerSample / 8);
    wave.ulAvgBytesPerSec = wave.ulSamplesPerSec * wave.usBlockAlign;
    header.ulHeaderLength = 40;
    header.ulContentType = MMIO_CONTENTTYPE_PCM;
    header.ulMediaType = 2;
    return header;
}

// What the write path appends for this PCM: the standard encoder's block.
std::vector<uint8_t> ExpectedBlock(const MMAUDIOHEADER &audio, const uint8_t *pb, size_t cb) {
    MMAUDIOHEADER inHeader = audio, outHeader{};
    CodecBuffer in{const_cast<BYTE *>(pb), static_cast<ULONG>(cb), &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    if (WdfEncodeBlock(&out, &in) != WDF_CODEC_OK) {
        Check(out.pData == nullptr, "a refusing encoder left a block");
        return {};
    }
    std::vector<uint8_t> block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    Check(block.size() == WDF_BLOCK_HEADER_SIZE + WdfGetLe32(block.data() + 8) + WdfGetLe32(block.data() + 12),
          "encoder made a block whose length is not its header's");
    return block;
}

// A slice of the input to record.
std::pair<const uint8_t *, size_t> ChoosePcm(const std::vector<uint8_t> &file, Choices &choices) {
    if (file.empty()) return {nullptr, 0};
    const size_t cbFrom = choices.Below(static_cast<uint32_t>(file.size()));
    const size_t cb = std::min<size_t>(file.size() - cbFrom, choices.Below(20000));
    return {file.data() + cbFrom, cb};
}

struct WriteTally {
    std::vector<uint8_t> appended;
    bool fHeaderSet = false;
    bool fTailBroken = false;  // the file's blocks end in a partial header or a cut-short block
    // A write with something to code found the broken tail: from then on
    // every write is refused, even one with nothing to code.
    bool fTailFoundBroken = false;
};

// True when the blocks behind the header run exactly to the end of the
// file: no partial block header and no block cut short.
bool BlocksEndAtFileEnd(const std::vector<uint8_t> &file) {
    uint64_t ullOffset = WDF_FILE_HEADER_SIZE;
    while (ullOffset + WDF_BLOCK_HEADER_SIZE <= file.size()) {
        const uint32_t ulPayload = WdfGetLe32(file.data() + ullOffset + 8) + WdfGetLe32(file.data() + ullOffset + 12);
        // In 64 bits: a payload near 2^32 would wrap the sum back to 0.
        ullOffset += uint64_t{WDF_BLOCK_HEADER_SIZE} + ulPayload;
    }
    return ullOffset == file.size();
}

void DoWrite(Driven *pDriven, const char *pszName, const std::vector<uint8_t> &input, Choices &choices,
             WriteTally *pTally) {
    const auto [pb, cb] = ChoosePcm(input, choices);
    const MMAUDIOHEADER audio = pDriven->header;  // what the encoder is given
    const LONG lEnd = mmioMemFileGet(pszName, nullptr, 0);
    const LONG lGot = pDriven->file.Send(MMIOM_WRITE, reinterpret_cast<intptr_t>(pb), static_cast<intptr_t>(cb));
    Trace("write %zu -> %d\n", cb, lGot);
    const std::vector<uint8_t> block = pb != nullptr && cb > 0 ? ExpectedBlock(audio, pb, cb) : std::vector<uint8_t>{};
    if (pTally->fTailFoundBroken) {
        Check(lGot == MMIO_ERROR, "a write after the broken last block was found did not answer -1");
        return;
    }
    // Nothing to code answers 0 before the tail is looked at.
    if (block.empty() || lEnd < static_cast<LONG>(WDF_FILE_HEADER_SIZE)) {
        Check(lGot == 0, "a write that had nothing to append did not answer 0");
        return;
    }
    if (pTally->fTailBroken) {
        Check(lGot == MMIO_ERROR, "a write behind a broken last block did not answer -1");
        pTally->fTailFoundBroken = true;
        return;
    }
    Check(lGot == static_cast<LONG>(block.size()), "write did not answer the block's size");
    pTally->appended.insert(pTally->appended.end(), block.begin(), block.end());
}

// Set header; get header then reports the header as given.
void SetHeader(Driven *pDriven, const MMAUDIOHEADER &header) {
    Check(pDriven->file.SetHeader(header) == 40, "set header failed");
    MMAUDIOHEADER got{};
    Check(pDriven->file.GetHeader(&got) == 40, "get header after set header failed");
    Check(std::memcmp(&got, &header, sizeof header) == 0, "set header did not store the header as given");
    pDriven->header = header;
}

void DoSetHeader(Driven *pDriven, Choices &choices, WriteTally *pTally) {
    if (choices.Byte() < 24) {
        Check(pDriven->file.Send(MMIOM_SETHEADER, 0) == 0, "set header without a header did not answer 0");
        return;
    }
    SetHeader(pDriven, ChooseAudioHeader(choices));
    pTally->fHeaderSet = true;
}

// The file after a read/write or write open: unchanged, or its old bytes
// behind the header, then exactly the blocks appended, under a header that
// counts them all.
void CheckWrittenFile(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                      const WriteTally &tally, const MMAUDIOHEADER &audio) {
    if (tally.appended.empty() && !tally.fHeaderSet) {
        Check(after == before, "a file left unchanged changed");
        return;
    }
    const size_t cbOld = std::max<size_t>(before.size(), WDF_FILE_HEADER_SIZE);
    Check(after.size() == cbOld + tally.appended.size(), "file size is not old size plus the blocks appended");
    Check(std::equal(before.begin() + std::min<std::ptrdiff_t>(44, static_cast<std::ptrdiff_t>(before.size())),
                     before.end(), after.begin() + std::min<std::ptrdiff_t>(44, static_cast<std::ptrdiff_t>(before.size()))),
          "bytes behind the header changed");
    Check(std::equal(tally.appended.begin(), tally.appended.end(), after.begin() + static_cast<std::ptrdiff_t>(cbOld)),
          "appended bytes are not the encoder's blocks");
    Check(HeaderPasses(after.data(), after.size()), "rewritten header is not a WDF header");
    const auto ulData = static_cast<uint32_t>(after.size() - WDF_FILE_HEADER_SIZE);
    Check(WdfGetLe32(after.data() + 40) == ulData, "data size does not count every byte behind the header");
    Check(WdfGetLe32(after.data() + 4) == ulData + 36, "RIFF size is not data size + 36");
    Check(WdfGetLe32(after.data() + 16) == 16, "format chunk length");
    const WAVE_HEADER &wave = audio.mmXWAVHeader.WAVEHeader;
    Check(WdfGetLe16(after.data() + 22) == wave.usChannels && WdfGetLe32(after.data() + 24) == wave.ulSamplesPerSec &&
              WdfGetLe16(after.data() + 34) == wave.usBitsPerSample,
          "rewritten header holds another format");
}

// Opened for reading and writing: reads and seeks (against the model until
// the first write or set header), writes, set header, close.
void ReadWritePhase(const std::vector<uint8_t> &file, Choices &choices) {
    Check(mmioMemFileSet(kCopyName, file.data(), static_cast<LONG>(file.size())) == 0, "memory file");
    const LONG lLive = DosTestLiveMemObjects();
    Driven driven;
    Check(Open(&driven, kCopyName, MMIO_READWRITE, FOURCC_MEM) == MMIO_SUCCESS, "open for reading and writing failed");
    if (!HeaderPasses(file.data(), file.size())) {
        const MMAUDIOHEADER zero{};
        Check(std::memcmp(&driven.header, &zero, sizeof zero) == 0, "an invalid header under read/write gave a header");
    }
    ReadModel model(file, driven.header);
    bool fModelled = true;
    WriteTally tally;
    tally.fTailBroken = file.size() > WDF_FILE_HEADER_SIZE && !BlocksEndAtFileEnd(file);
    const int cOps = 4 + choices.Byte() % 24;
    for (int i = 0; i < cOps; ++i) {
        const uint8_t op = choices.Byte() % 10;
        if (op < 3) {
            DoRead(&driven, choices, fModelled ? &model : nullptr, model.HasOddBlocks() || !fModelled);
        } else if (op < 6) {
            DoSeek(&driven, choices, fModelled ? &model : nullptr, model);
        } else if (op < 8) {
            DoWrite(&driven, kCopyName, file, choices, &tally);
            fModelled = false;
        } else if (op < 9) {
            DoSetHeader(&driven, choices, &tally);
            fModelled = false;
        } else {
            DoGetHeader(&driven, choices);
        }
    }
    const MMAUDIOHEADER audio = driven.header;
    CloseAndCheck(&driven, lLive);
    CheckWrittenFile(file, wdftest::GetMemFile(kCopyName), tally, audio);
    mmioMemFileRemove(kCopyName);
}

// A new file recorded from slices of the input, then read back whole.
void RecordPhase(const std::vector<uint8_t> &input, Choices &choices) {
    const LONG lLive = DosTestLiveMemObjects();
    Driven recorder;
    Check(Open(&recorder, kNewName, MMIO_WRITE | MMIO_CREATE, FOURCC_MEM) == MMIO_SUCCESS, "open for writing failed");
    WriteTally tally;
    if (choices.Byte() < 32) DoWrite(&recorder, kNewName, input, choices, &tally);  // before any header: refused
    SetHeader(&recorder, ChooseAudioHeader(choices));
    tally.fHeaderSet = true;
    const int cWrites = choices.Byte() % 6;
    for (int i = 0; i < cWrites; ++i) DoWrite(&recorder, kNewName, input, choices, &tally);
    const MMAUDIOHEADER audio = recorder.header;
    CloseAndCheck(&recorder, lLive);
    const std::vector<uint8_t> recorded = wdftest::GetMemFile(kNewName);
    CheckWrittenFile({}, recorded, tally, audio);

    // Read back: every block the encoder made decodes as the walk says.
    Driven player;
    Check(Open(&player, kNewName, MMIO_READ, FOURCC_MEM) == MMIO_SUCCESS, "recorded file does not open");
    ReadModel model(recorded, player.header);
    for (int i = 0; i < 6; ++i) DoRead(&player, choices, &model, false);
    DoSeek(&player, choices, &model, model);
    DoRead(&player, choices, &model, false);
    CloseAndCheck(&player, lLive);
    mmioMemFileRemove(kNewName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (size_t{1} << 20)) return 0;  // larger inputs add nothing but time
    DosTestFailMemCall(0, 0);
    const LONG lLiveAtStart = DosTestLiveMemObjects();
    const std::vector<uint8_t> file(data, data + size);
    Choices choices(data, size);
    Check(mmioMemFileSet(kFileName, data, static_cast<LONG>(size)) == 0, "memory file");

    ReadPhase(file, choices);
    CheckIdentification(file, choices);
    CheckFormatQueries(choices);
    ReadWritePhase(file, choices);
    RecordPhase(file, choices);

    mmioMemFileRemove(kFileName);
    Check(DosTestLiveMemObjects() == lLiveAtStart, "memory objects left behind");
    return 0;
}
