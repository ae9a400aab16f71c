// Treats the input as a WDF file and drives libwdf over it as a program
// would: opened from memory and, chosen by the input, through callbacks
// over the same bytes (a stream that seeks, or one read forward only, with
// short reads); the format and the info, every block, reads of every kind
// and of varied sizes, seeks, the file header, and each raw block judged
// and decoded on its own. Then a recording into memory, of a format,
// thread count and write sizes the input chooses, read back.
//
// The sizes, choices and frames come from the input's bytes, last byte
// first, so that the front of the file stays what the mutator made of it.
//
// Checked on every input, with __builtin_trap() on a violation:
// - every read, of any kind, delivers exactly the bytes a linear byte read
//   of the memory open delivers at its position (converted as wdf.h says),
//   as many as are left, and wdf_tell() follows; after a seek, the read
//   delivers what the linear read gave at that frame;
// - the linear read delivers info.pcm_bytes, and info.frames is its whole
//   frames; a stream read forward only learns the same length at its end;
// - the blocks: offsets ascending, each first_frame the whole frames of the
//   bytes before it, pcm_bytes adding up to the file's, frames its whole
//   frames, reasons only for rejected blocks, a truncated block only last,
//   the damaged flag as the blocks and the width say, messages ended;
//   wdf_judge_block() and wdf_decode_block() on the block's own bytes agree
//   with the list and deliver the block's part of the linear read;
// - a recording takes every write, pads its last block as wdf.h says, is
//   byte for byte the same with 0 and with N threads, and reads back
//   undamaged with the frames written and the padding; a storage that
//   fails ends the recording, and every later write and the close say so;
// - the input's blocks repeated into a file of 9 MB: the block list walked
//   on several threads is the list walked on one, totals and blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wdf.h"

namespace {

// Caps that keep every input fast.
constexpr size_t kMaxReferenceBytes = size_t{4} << 20;
constexpr uint64_t kMaxWalkedBlocks = 8192;
constexpr size_t kMaxReadFrames = 8192;
constexpr int kMaxOperations = 32;
constexpr size_t kMaxRecordedFrames = 24000;
constexpr size_t kMaxSearchRecordedFrames = 3000;

[[noreturn]] void Violation(const char *pszWhat) {
    std::fprintf(stderr, "fuzz_lib: %s\n", pszWhat);
    __builtin_trap();
}

void Check(bool fHolds, const char *pszWhat) {
    if (!fHolds) Violation(pszWhat);
}

// The input's bytes from the last one back; zeros once they run out.
class Controls {
public:
    Controls(const uint8_t *pb, size_t cb) : pbData_(pb), cbData_(cb) {}
    uint8_t Byte() { return used_ < cbData_ ? pbData_[cbData_ - 1 - used_++] : 0; }
    // 0 to limit - 1.
    size_t Below(size_t limit) {
        const size_t value = size_t{Byte()} | size_t{Byte()} << 8 | size_t{Byte()} << 16;
        return limit == 0 ? 0 : value % limit;
    }

private:
    const uint8_t *pbData_;
    size_t cbData_;
    size_t used_ = 0;
};

// The input's bytes as a stream of the caller's: reads of at most chunk
// bytes, and seek and tell when it is seekable.
struct Source {
    const uint8_t *pbData;
    size_t cbData;
    size_t pos = 0;
    size_t chunk = 0;  // 0: as many as asked
};

int64_t SourceRead(void *user, void *buffer, int64_t bytes) {
    auto *pSource = static_cast<Source *>(user);
    size_t cb = std::min(static_cast<size_t>(bytes), pSource->cbData - pSource->pos);
    if (pSource->chunk != 0) cb = std::min(cb, pSource->chunk);
    if (cb > 0) std::memcpy(buffer, pSource->pbData + pSource->pos, cb);
    pSource->pos += cb;
    return static_cast<int64_t>(cb);
}

// Where a seek lands, from the position and the size; -1 for a place
// before the start or past limit, or an unknown whence.
int64_t SeekTarget(size_t pos, size_t size, int64_t offset, int whence, int64_t limit) {
    int64_t base = 0;
    if (whence == WDF_SEEK_CUR) base = static_cast<int64_t>(pos);
    else if (whence == WDF_SEEK_END) base = static_cast<int64_t>(size);
    else if (whence != WDF_SEEK_SET) return -1;
    const int64_t target = base + offset;
    return target < 0 || target > limit ? -1 : target;
}

int64_t SourceSeek(void *user, int64_t offset, int whence) {
    auto *pSource = static_cast<Source *>(user);
    // A source cannot be sought past its end.
    const int64_t target = SeekTarget(pSource->pos, pSource->cbData, offset, whence, static_cast<int64_t>(pSource->cbData));
    if (target >= 0) pSource->pos = static_cast<size_t>(target);
    return target;
}

int64_t SourceTell(void *user) { return static_cast<int64_t>(static_cast<Source *>(user)->pos); }

// A recording's storage: memory that takes at most chunk bytes a call and
// fails once it holds failAt bytes.
struct Sink {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t chunk = 0;
    size_t failAt = SIZE_MAX;
    bool fFailed = false;
};

int64_t SinkWrite(void *user, const void *buffer, int64_t bytes) {
    auto *pSink = static_cast<Sink *>(user);
    size_t cb = static_cast<size_t>(bytes);
    if (pSink->chunk != 0) cb = std::min(cb, pSink->chunk);
    if (pSink->pos + cb > pSink->failAt) {
        pSink->fFailed = true;
        return -1;
    }
    if (pSink->bytes.size() < pSink->pos + cb) pSink->bytes.resize(pSink->pos + cb);
    std::memcpy(pSink->bytes.data() + pSink->pos, buffer, cb);
    pSink->pos += cb;
    return static_cast<int64_t>(cb);
}

int64_t SinkSeek(void *user, int64_t offset, int whence) {
    auto *pSink = static_cast<Sink *>(user);
    const int64_t target = SeekTarget(pSink->pos, pSink->bytes.size(), offset, whence, INT64_MAX);
    if (target >= 0) pSink->pos = static_cast<size_t>(target);
    return target;
}

int64_t SinkTell(void *user) { return static_cast<int64_t>(static_cast<Sink *>(user)->pos); }

wdf_io SourceIo(bool fSeekable) {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = SourceRead;
    if (fSeekable) {
        io.seek = SourceSeek;
        io.tell = SourceTell;
    }
    return io;
}

wdf_io SinkIo(bool fSeekable) {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.write = SinkWrite;
    if (fSeekable) {
        io.seek = SinkSeek;
        io.tell = SinkTell;
    }
    return io;
}

uint16_t Little16(const uint8_t *pb) { return static_cast<uint16_t>(pb[0] | pb[1] << 8); }

// What the linear byte read of the memory open delivered.
struct Reference {
    std::vector<uint8_t> pcm;
    bool fComplete = false;  // all of it (not cut at kMaxReferenceBytes)
    unsigned channels = 1;
    unsigned bits = 16;
    size_t frameBytes = 2;
};

enum class SampleKind { kInt16, kInt32, kFloat, kPcm, kBytes };

// Reads with kind at the handle's position bytePos and checks what comes
// against the reference; moves bytePos.
void ReadAndCompare(wdf_file *pFile, const Reference &ref, SampleKind kind, size_t count, uint64_t &bytePos) {
    const size_t fb = ref.frameBytes;
    // A file of many channels has large frames: no more than a few hundred
    // KB a read.
    if (kind != SampleKind::kBytes) count = std::min(count, (size_t{1} << 18) / fb);
    const size_t sampleBytes = ref.bits / 8;
    const size_t channels = ref.channels;
    const uint64_t total = ref.pcm.size();
    const uint64_t left = bytePos < total ? total - bytePos : 0;
    uint64_t expectBytes = 0;
    int64_t got = 0;
    std::vector<uint8_t> raw;
    std::vector<int16_t> s16;
    std::vector<int32_t> s32;
    std::vector<float> f32;
    switch (kind) {
    case SampleKind::kInt16:
        s16.resize(count * channels + 1);
        got = wdf_read_int16(pFile, s16.data(), count);
        break;
    case SampleKind::kInt32:
        s32.resize(count * channels + 1);
        got = wdf_read_int32(pFile, s32.data(), count);
        break;
    case SampleKind::kFloat:
        f32.resize(count * channels + 1);
        got = wdf_read_float(pFile, f32.data(), count);
        break;
    case SampleKind::kPcm:
        raw.resize(count * fb + 1);
        got = wdf_read_pcm(pFile, raw.data(), count);
        break;
    case SampleKind::kBytes:
        raw.resize(count + 1);
        got = wdf_read_bytes(pFile, raw.data(), count);
        break;
    }
    Check(got >= 0, "a read of an open file failed");
    Check(wdf_last_error(pFile) == WDF_OK, "a read that delivered sets an error");
    if (kind == SampleKind::kBytes) {
        expectBytes = std::min<uint64_t>(count, left);
        Check(static_cast<uint64_t>(got) == expectBytes, "a byte read delivers other than what is left");
    } else {
        const uint64_t frames = std::min<uint64_t>(count, left / fb);
        Check(static_cast<uint64_t>(got) == frames, "a frame read delivers other than the whole frames left");
        expectBytes = frames * fb;
    }
    const uint8_t *pbRef = ref.pcm.data() + bytePos;
    const size_t samples = static_cast<size_t>(expectBytes / sampleBytes);
    for (size_t i = 0; i < samples && kind != SampleKind::kPcm && kind != SampleKind::kBytes; ++i) {
        const int value = sampleBytes == 2 ? static_cast<int16_t>(Little16(pbRef + 2 * i)) : pbRef[i] - 128;
        const int shift = sampleBytes == 2 ? 0 : 8;
        if (kind == SampleKind::kInt16) {
            Check(s16[i] == static_cast<int16_t>(value * (1 << shift)), "int16 samples differ from the linear read");
        } else if (kind == SampleKind::kInt32) {
            Check(s32[i] == static_cast<int32_t>(value * (1 << (shift + 16))), "int32 samples differ from the linear read");
        } else {
            const float want = sampleBytes == 2 ? static_cast<float>(value) / 32768.0f : static_cast<float>(value) / 128.0f;
            Check(f32[i] == want, "float samples differ from the linear read");
        }
    }
    if (kind == SampleKind::kPcm || kind == SampleKind::kBytes) {
        Check(expectBytes == 0 || std::memcmp(raw.data(), pbRef, static_cast<size_t>(expectBytes)) == 0,
              "PCM differs from the linear read");
    }
    bytePos += expectBytes;
    Check(wdf_tell(pFile) == static_cast<int64_t>(bytePos / fb), "wdf_tell is not the whole frames read");
}

// Opens the input from memory and reads it linearly, byte by byte count.
bool ReadReference(const uint8_t *data, size_t size, Reference &ref, wdf_info &info) {
    wdf_file *pFile = wdf_new();
    if (pFile == nullptr) return false;
    bool fOpen = wdf_open_memory(pFile, data, size) == WDF_OK;
    if (fOpen) {
        info = {};
        info.struct_size = sizeof info;
        Check(wdf_get_info(pFile, &info) == WDF_OK, "get_info of a memory open failed");
        ref.channels = info.channels;
        ref.bits = info.bits;
        ref.frameBytes = size_t{info.channels} * (info.bits / 8);
        Check(info.length_known == 1 && info.seekable == 1 && info.writing == 0, "a memory open is not seekable");
        Check(info.frames == info.pcm_bytes / ref.frameBytes, "info.frames is not pcm_bytes in whole frames");
        std::vector<uint8_t> chunk(65536);
        for (;;) {
            const size_t want = std::min(chunk.size(), kMaxReferenceBytes - ref.pcm.size());
            if (want == 0) break;
            const int64_t got = wdf_read_bytes(pFile, chunk.data(), want);
            Check(got >= 0, "the linear read of a memory open failed");
            if (got == 0) break;
            ref.pcm.insert(ref.pcm.end(), chunk.data(), chunk.data() + got);
        }
        ref.fComplete = ref.pcm.size() < kMaxReferenceBytes;
        if (ref.fComplete) Check(ref.pcm.size() == info.pcm_bytes, "the linear read delivers other than info.pcm_bytes");
        Check(wdf_close(pFile, nullptr) == WDF_OK, "close of a memory open failed");
    } else {
        Check(wdf_last_error(pFile) != WDF_OK, "a failed open leaves no error");
        wdf_info none{};
        none.struct_size = sizeof none;
        Check(wdf_get_info(pFile, &none) == WDF_ERR_BAD_STATE, "a failed open leaves a file open");
    }
    wdf_delete(pFile);
    return fOpen;
}

// Every block of the list, checked on its own and against the reference.
void WalkBlocks(wdf_file *pFile, const uint8_t *data, size_t size, const wdf_info &info, const Reference &ref) {
    if (info.blocks > kMaxWalkedBlocks) return;
    const size_t fb = ref.frameBytes;
    uint64_t firstByte = 0;
    uint64_t lastOffset = 0;
    bool fDamagedBlock = false;
    for (uint64_t i = 0; i < info.blocks; ++i) {
        wdf_block block{};
        block.struct_size = sizeof block;
        Check(wdf_get_block(pFile, i, &block) == WDF_OK, "get_block of a listed block failed");
        Check(std::memchr(block.message, 0, sizeof block.message) != nullptr, "a block message is not ended");
        Check(block.kind >= WDF_BLOCK_PACK8 && block.kind <= WDF_BLOCK_TRUNCATED, "a block kind out of range");
        Check((block.kind == WDF_BLOCK_REJECTED) == (block.reason != WDF_REASON_NONE),
              "a reason on a block that is not rejected, or none on a rejected one");
        Check(i == 0 || block.offset > lastOffset, "block offsets do not ascend");
        Check(block.offset + block.header_bytes <= size, "a block header past the end of the file");
        Check(block.header_bytes == 16 || (block.kind == WDF_BLOCK_TRUNCATED && block.header_bytes >= 1),
              "a short block header that is not truncated");
        Check(block.kind != WDF_BLOCK_TRUNCATED || i + 1 == info.blocks, "a truncated block that is not the last");
        Check(block.first_frame == firstByte / fb, "first_frame is not the whole frames before the block");
        Check(block.pcm_bytes % fb != 0 || block.frames == block.pcm_bytes / fb,
              "frames is not pcm_bytes in whole frames");
        const bool fDelivers = block.kind <= WDF_BLOCK_PAC2;
        Check(fDelivers || (block.pcm_bytes == 0 && block.frames == 0), "a block that delivers nothing has audio");
        Check(fDelivers || block.kind == WDF_BLOCK_EMPTY || block.gap_frames == block.gap_bytes / fb,
              "gap_frames is not gap_bytes in whole frames");
        Check(block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED || block.gap_frames == 0,
              "a gap on a block that is not skipped");
        Check(std::memcmp(block.header, data + block.offset, block.header_bytes) == 0,
              "the block's header bytes are not the file's");
        if (block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED) fDamagedBlock = true;

        // The block judged and decoded from the file's own bytes.
        if (block.header_bytes == 16 && info.channels >= 1) {
            wdf_block judged{};
            judged.struct_size = sizeof judged;
            Check(wdf_judge_block(data + block.offset, info.channels, info.bits, &judged) == WDF_OK,
                  "judge_block failed");
            Check(std::memchr(judged.message, 0, sizeof judged.message) != nullptr, "a judged message is not ended");
            if (block.kind != WDF_BLOCK_TRUNCATED && !(block.kind == WDF_BLOCK_REJECTED && block.reason == WDF_REASON_TOO_LONG)) {
                Check(judged.kind == block.kind, "judge_block and the list differ on a block's kind");
                Check(judged.frames == block.frames, "judge_block and the list differ on a block's frames");
                Check(judged.bytes == block.bytes, "judge_block and the list differ on a block's size");
            }
            const uint64_t avail = size - block.offset;
            const size_t cbBlock = static_cast<size_t>(std::min<uint64_t>(block.bytes, avail));
            std::vector<uint8_t> pcm(static_cast<size_t>(std::min<uint64_t>(block.pcm_bytes, kMaxReferenceBytes)) + 1);
            size_t cbPcm = 0;
            wdf_block decoded{};
            decoded.struct_size = sizeof decoded;
            const int status = wdf_decode_block(data + block.offset, cbBlock, info.channels, info.bits, pcm.data(),
                                                pcm.size(), &cbPcm, &decoded);
            if (status == WDF_OK && block.reason != WDF_REASON_TOO_LONG) {
                Check(cbPcm == block.pcm_bytes, "decode_block delivers other than the block's pcm_bytes");
                Check(decoded.kind == block.kind, "decode_block and the list differ on a block's kind");
                if (ref.fComplete) {
                    Check(firstByte + cbPcm <= ref.pcm.size() &&
                              (cbPcm == 0 || std::memcmp(pcm.data(), ref.pcm.data() + firstByte, cbPcm) == 0),
                          "decode_block differs from the linear read's part of the block");
                }
            } else if (status != WDF_OK) {
                Check(status == WDF_ERR_INVALID_ARGUMENT || status == WDF_ERR_NO_MEMORY, "decode_block failed oddly");
                Check(status != WDF_ERR_INVALID_ARGUMENT || cbPcm > pcm.size(), "decode_block refused room enough");
            }
        }
        firstByte += block.pcm_bytes;
        lastOffset = block.offset;
    }
    Check(firstByte == info.pcm_bytes, "the blocks' pcm_bytes do not add up to the file's");
    wdf_block past{};
    past.struct_size = sizeof past;
    Check(wdf_get_block(pFile, info.blocks, &past) == WDF_ERR_INVALID_ARGUMENT, "get_block past the last block");
    const bool fOddWidth = info.header_bits != 8 && info.header_bits != 16;
    Check(info.damaged == ((fDamagedBlock || fOddWidth) ? 1 : 0), "the damaged flag disagrees with the blocks");
}

void ReadFile(const uint8_t *data, size_t size, Controls &controls) {
    Reference ref;
    wdf_info refInfo{};
    const bool fOpens = ReadReference(data, size, ref, refInfo);

    const uint8_t how = controls.Byte();
    const int mode = how % 3;  // 0 memory, 1 a stream that seeks, 2 one read forward only
    Source source{data, size};
    source.chunk = (how & 0x80) != 0 ? 1 + (how >> 2 & 0x1F) * 37 : 0;
    wdf_file *pFile = wdf_new();
    if (pFile == nullptr) return;
    int status = WDF_OK;
    if (mode == 0) {
        status = wdf_open_memory(pFile, data, size);
    } else {
        const wdf_io io = SourceIo(mode == 1);
        status = wdf_open_io(pFile, &io, &source);
    }
    Check((status == WDF_OK) == fOpens, "memory and stream opens disagree");
    if (status != WDF_OK) {
        wdf_delete(pFile);
        return;
    }
    const bool fSeekable = mode != 2;

    uint8_t header[64];
    size_t headerBytes = 0;
    Check(wdf_get_file_header(pFile, header, sizeof header, &headerBytes) == WDF_OK, "get_file_header failed");
    Check(headerBytes == std::min<size_t>(size, 44) && (headerBytes == 0 || std::memcmp(header, data, headerBytes) == 0),
          "get_file_header is not the file's first bytes");

    wdf_info format{};
    format.struct_size = sizeof format;
    Check(wdf_get_format(pFile, &format) == WDF_OK, "get_format failed");
    Check(format.channels == ref.channels && format.bits == ref.bits && format.rate == refInfo.rate,
          "get_format differs from the memory open");
    Check(format.bits == 8 || format.bits == 16, "bits other than 8 or 16");
    Check(format.header_bits != 8 || format.bits == 8, "an 8-bit header read as 16-bit");
    Check(format.header_bits != 16 || format.bits == 16, "a 16-bit header read as 8-bit");
    Check(format.seekable == (fSeekable ? 1 : 0), "the seekable flag is wrong");

    wdf_info info{};
    info.struct_size = sizeof info;
    if (fSeekable) {
        Check(wdf_get_info(pFile, &info) == WDF_OK, "get_info failed");
        Check(info.frames == refInfo.frames && info.pcm_bytes == refInfo.pcm_bytes && info.blocks == refInfo.blocks &&
                  info.damaged == refInfo.damaged,
              "get_info differs from the memory open");
        WalkBlocks(pFile, data, size, info, ref);
    } else {
        Check(wdf_get_info(pFile, &info) == WDF_OK, "get_info failed");
        // Nothing of the blocks is known ahead; the header's width is.
        const bool fOddWidth = info.header_bits != 8 && info.header_bits != 16;
        Check(info.blocks == 0 && info.damaged == (fOddWidth ? 1 : 0), "a forward-only stream reports blocks");
        wdf_block block{};
        block.struct_size = sizeof block;
        Check(wdf_get_block(pFile, 0, &block) == WDF_ERR_NOT_SEEKABLE, "get_block on a forward-only stream");
    }

    // Reads and seeks of the input's choosing, each checked against the
    // linear read.
    if (ref.fComplete) {
        uint64_t bytePos = 0;
        const uint64_t totalFrames = ref.pcm.size() / ref.frameBytes;
        for (int op = 0; op < kMaxOperations; ++op) {
            const uint8_t choice = controls.Byte();
            const size_t count = (choice & 0x80) != 0 ? controls.Below(kMaxReadFrames) : controls.Byte() % 17;
            switch (choice % 7) {
            case 0: ReadAndCompare(pFile, ref, SampleKind::kInt16, count, bytePos); break;
            case 1: ReadAndCompare(pFile, ref, SampleKind::kInt32, count, bytePos); break;
            case 2: ReadAndCompare(pFile, ref, SampleKind::kFloat, count, bytePos); break;
            case 3: ReadAndCompare(pFile, ref, SampleKind::kPcm, count, bytePos); break;
            case 4: ReadAndCompare(pFile, ref, SampleKind::kBytes, count, bytePos); break;
            default: {
                const uint64_t target = controls.Below(static_cast<size_t>(totalFrames) + 2);
                const int64_t answer = wdf_seek(pFile, target);
                // A stream read forward only knows no end ahead: it refuses
                // every target but where it stands.
                if (!fSeekable && target * ref.frameBytes != bytePos) {
                    Check(answer == -1 && wdf_last_error(pFile) == WDF_ERR_NOT_SEEKABLE,
                          "a seek on a forward-only stream");
                } else if (target > totalFrames) {
                    Check(answer == -1 && wdf_last_error(pFile) == WDF_ERR_INVALID_ARGUMENT, "a seek past the end");
                } else {
                    Check(answer == static_cast<int64_t>(target), "a seek does not land on its target");
                    Check(wdf_tell(pFile) == answer, "wdf_tell is not the seek's target");
                    bytePos = target * ref.frameBytes;
                }
                break;
            }
            }
        }
        // The rest, to the end.
        while (bytePos < ref.pcm.size()) ReadAndCompare(pFile, ref, SampleKind::kBytes, 65536, bytePos);
        uint8_t spare[4];
        Check(wdf_read_bytes(pFile, spare, sizeof spare) == 0, "a read past the end delivers");
        if (!fSeekable) {
            Check(wdf_get_info(pFile, &info) == WDF_OK, "get_info at the end failed");
            Check(info.length_known == 1 && info.frames == refInfo.frames && info.pcm_bytes == refInfo.pcm_bytes,
                  "a forward-only stream's length at its end differs from the memory open");
        }
    }
    Check(wdf_close(pFile, nullptr) == WDF_OK, "close of a file opened for reading failed");
    wdf_delete(pFile);
}

// Records frames of the input's bytes with format into a sink; answers the
// close's status and the padding, and whether every write was taken.
struct RecordResult {
    int closeStatus = WDF_OK;
    uint64_t padding = 0;
    bool fWritesTaken = true;
    uint64_t framesTaken = 0;
};

RecordResult Record(const wdf_format &format, const std::vector<uint8_t> &pcm, const std::vector<size_t> &writeSizes,
                    bool fInt16, bool fSeekable, Sink &sink) {
    RecordResult result;
    wdf_file *pFile = wdf_new();
    if (pFile == nullptr) {
        result.closeStatus = WDF_ERR_NO_MEMORY;
        return result;
    }
    const size_t fb = size_t{format.channels} * (format.bits / 8);
    const wdf_io io = SinkIo(fSeekable);
    const int created = wdf_create_io(pFile, &io, &sink, &format);
    if (created != WDF_OK) {
        Check(sink.fFailed, "create failed on a storage that works");
        result.closeStatus = created;
        result.fWritesTaken = false;
        wdf_delete(pFile);
        return result;
    }
    const size_t totalFrames = pcm.size() / fb;
    size_t at = 0;
    int failure = WDF_OK;
    for (size_t i = 0; at < totalFrames; ++i) {
        const size_t frames = std::min(writeSizes[i % writeSizes.size()], totalFrames - at);
        int64_t answer = 0;
        if (fInt16) {
            // 16-bit samples of the recording's own PCM, as a program that
            // writes int16 would hand them (8-bit converts back exactly).
            std::vector<int16_t> samples(frames * format.channels);
            for (size_t s = 0; s < samples.size(); ++s) {
                const uint8_t *pb = pcm.data() + at * fb + s * (format.bits / 8);
                samples[s] = format.bits == 16 ? static_cast<int16_t>(Little16(pb))
                                               : static_cast<int16_t>((pb[0] - 128) * 256);
            }
            answer = wdf_write_int16(pFile, samples.data(), frames);
        } else {
            answer = wdf_write_pcm(pFile, pcm.data() + at * fb, frames);
        }
        if (failure != WDF_OK) {
            Check(answer == -1 && wdf_last_error(pFile) == failure, "a write after a failure is taken");
        } else if (answer == -1) {
            failure = wdf_last_error(pFile);
            Check(failure != WDF_OK && sink.fFailed, "a write failed on a storage that works");
            result.fWritesTaken = false;
        } else {
            Check(answer == static_cast<int64_t>(frames), "a write took other than all its frames");
            result.framesTaken += frames;
            wdf_info info{};
            info.struct_size = sizeof info;
            Check(wdf_get_info(pFile, &info) == WDF_OK, "get_info of a recording failed");
            Check(info.writing == 1 && info.frames == result.framesTaken, "a recording's frames are not those taken");
        }
        at += frames;
        if (failure != WDF_OK && i > writeSizes.size() + 2) break;
    }
    result.closeStatus = wdf_close(pFile, &result.padding);
    if (failure != WDF_OK) Check(result.closeStatus == failure, "close after a failed write is not that failure");
    if (sink.fFailed) Check(result.closeStatus != WDF_OK, "close of a recording whose storage failed is WDF_OK");
    wdf_delete(pFile);
    return result;
}

void RecordFile(const uint8_t *data, size_t size, Controls &controls) {
    const uint8_t shape = controls.Byte();
    wdf_format format{};
    format.struct_size = sizeof format;
    format.channels = static_cast<uint16_t>(1 + (shape & 1));
    format.bits = (shape & 2) != 0 ? 16 : 8;
    format.rate = 1 + static_cast<uint32_t>(controls.Below(200000));
    const uint8_t blockChoice = controls.Byte();
    format.block_bytes = blockChoice == 0 ? 0 : 16 * static_cast<uint32_t>(1 + blockChoice % 128);
    format.encoder_level = (shape >> 2 & 7) < 5 ? (shape >> 2 & 7) : 0;
    format.threads = controls.Byte() % 5;
    const bool fInt16 = (shape & 0x20) != 0;
    const bool fSeekable = (shape & 0x40) == 0;
    const bool fFailing = (shape & 0x80) != 0 && (controls.Byte() & 3) == 0;

    const size_t fb = size_t{format.channels} * (format.bits / 8);
    const size_t maxFrames = format.encoder_level == 0 ? kMaxRecordedFrames : kMaxSearchRecordedFrames;
    const size_t frames = controls.Below(maxFrames + 1);
    std::vector<uint8_t> pcm(frames * fb);
    for (size_t i = 0; i < pcm.size() && size > 0; ++i) pcm[i] = data[i % size];
    std::vector<size_t> writeSizes(1 + controls.Byte() % 8);
    for (size_t &writeSize : writeSizes) writeSize = (controls.Byte() & 1) != 0 ? controls.Below(6000) : controls.Byte() % 40;
    if (std::all_of(writeSizes.begin(), writeSizes.end(), [](size_t n) { return n == 0; })) writeSizes[0] = 1;

    Sink sink;
    sink.chunk = (controls.Byte() & 1) != 0 ? 1 + controls.Byte() : 0;
    if (fFailing) sink.failAt = controls.Below(frames * fb + 4096);
    const RecordResult result = Record(format, pcm, writeSizes, fInt16, fSeekable, sink);
    if (fFailing) {
        Check(sink.fFailed == (result.closeStatus != WDF_OK), "a recording failed or succeeded against its storage");
        return;
    }
    Check(result.closeStatus == WDF_OK && result.fWritesTaken, "a recording into memory failed");
    const size_t blockBytes = format.block_bytes == 0 ? 4096 : format.block_bytes;
    const size_t group = format.bits == 16 ? 16 : 8;
    const size_t tail = (frames * fb) % blockBytes;
    const uint64_t padding = tail % group == 0 ? 0 : (group - tail % group) / fb;
    Check(result.padding == padding, "close reports other padding than the last block needs");

    // The same recording on the calling thread only: byte for byte the same.
    if (format.threads >= 2) {
        wdf_format single = format;
        single.threads = 0;
        Sink plain;
        const RecordResult again = Record(single, pcm, writeSizes, fInt16, fSeekable, plain);
        Check(again.closeStatus == WDF_OK && again.padding == result.padding, "the recording without threads failed");
        Check(plain.bytes == sink.bytes, "the recording differs with threads");
    }

    // Read back: undamaged, the frames written and the padding.
    wdf_file *pFile = wdf_new();
    if (pFile == nullptr) return;
    Check(wdf_open_memory(pFile, sink.bytes.data(), sink.bytes.size()) == WDF_OK, "a recording does not open");
    wdf_info info{};
    info.struct_size = sizeof info;
    Check(wdf_get_info(pFile, &info) == WDF_OK, "get_info of a recording read back failed");
    Check(info.channels == format.channels && info.bits == format.bits && info.rate == format.rate,
          "a recording reads back in another format");
    Check(info.damaged == 0, "a recording reads back damaged");
    Check(info.frames == frames + padding, "a recording reads back with other frames than written and padded");
    Check(info.blocks == (frames * fb + blockBytes - 1) / blockBytes, "a recording holds other blocks than written");
    std::vector<uint8_t> back(static_cast<size_t>(info.pcm_bytes) + 1);
    Check(wdf_read_pcm(pFile, back.data(), static_cast<size_t>(info.frames) + 1) == static_cast<int64_t>(info.frames),
          "a recording does not read back whole");
    // The padding repeats the last frame before it, which the coding only
    // approximates; only its count is checked above.
    Check(wdf_close(pFile, nullptr) == WDF_OK, "close of a recording read back failed");
    wdf_delete(pFile);
}

// The walk of the block list on several threads against the walk on one:
// the input's blocks repeated into a file long enough to be walked in
// pieces (where a piece guesses where a block starts: the repeats put
// every piece's start somewhere else in the input), then the totals and
// blocks spread over the list compared.
void WalkLongCopy(const uint8_t *data, size_t size, Controls &controls) {
    constexpr size_t kLongBytes = size_t{9} << 20;
    constexpr size_t kLeastRepeated = 512;  // fewer bytes would make a list too long to be quick
    if ((controls.Byte() & 7) != 0 || size < 44 + kLeastRepeated) return;
    std::vector<uint8_t> file(data, data + size);
    while (file.size() < kLongBytes) file.insert(file.end(), data + 44, data + size);
    // A cut anywhere in the last repeat.
    file.resize(file.size() - controls.Below(size - 44));
    wdf_file *serial = wdf_new();
    wdf_file *parallel = wdf_new();
    if (serial == nullptr || parallel == nullptr) Violation("no handle");
    wdf_set_read_threads(parallel, 2 + controls.Byte() % 7);
    const int opened = wdf_open_memory(serial, file.data(), file.size());
    Check(wdf_open_memory(parallel, file.data(), file.size()) == opened, "the opens differ");
    if (opened == WDF_OK) {
        wdf_info a{}, b{};
        a.struct_size = b.struct_size = sizeof a;
        const int status = wdf_get_info(serial, &a);
        Check(wdf_get_info(parallel, &b) == status, "the walks answer differently");
        Check(status != WDF_OK || std::memcmp(&a, &b, sizeof a) == 0, "the walks' totals differ");
        for (uint64_t i = 0; status == WDF_OK && a.blocks > 0 && i < 512; ++i) {
            const uint64_t index = i < 256 ? i * a.blocks / 256 : controls.Below(static_cast<size_t>(a.blocks));
            wdf_block x{}, y{};
            x.struct_size = y.struct_size = sizeof x;
            Check(wdf_get_block(serial, index, &x) == WDF_OK && wdf_get_block(parallel, index, &y) == WDF_OK,
                  "a listed block cannot be read");
            Check(std::memcmp(&x, &y, sizeof x) == 0, "the walks list a block differently");
        }
    }
    wdf_delete(serial);
    wdf_delete(parallel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Controls controls(data, size);
    ReadFile(data, size, controls);
    RecordFile(data, size, controls);
    WalkLongCopy(data, size, controls);
    return 0;
}
