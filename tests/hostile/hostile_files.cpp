/*
 * Builds WDF test files: synthetic PCM goes through the encoder block by block, and the blocks are
 * joined behind a file header. Each block is decoded again at once, so a SampleFile carries the
 * decoder's own output beside the file offset and decoded position of its blocks. SeedFiles starts
 * from such files and derives damaged ones by swapping, inserting or cutting blocks and by
 * overriding header fields. The PCM depends only on the format, size and seed passed in.
 */
#include "hostile_files.h"

#include <stdexcept>

#include "codec.h"
#include "memory_block.h"
#include "wdf_layout.h"

namespace wdftest {


// The names serve both as seed names and as the keys Kind looks up, so they must stay unique.
const FileKind kFileKinds[6] = {
    {"mono8", 1, 8, false},        {"stereo8", 2, 8, false},       {"mono16", 1, 16, false},
    {"stereo16", 2, 16, false},    {"mono16_pac2", 1, 16, true},   {"stereo16_pac2", 2, 16, true},
};

// The size is rounded down to whole frames: 1001 bytes of 16-bit stereo become 1000. Zero channels
// would divide by zero.
Bytes MakeTestPcm(uint16_t bits, uint16_t channels, size_t bytes, uint32_t seed) {
    const size_t sampleBytes = bits == 16 ? 2 : 1;
    const size_t frameBytes = sampleBytes * channels;
    Bytes pcm(bytes / frameBytes * frameBytes);
    uint32_t rng = seed * 2654435761u + 1;
    for (size_t at = 0, i = 0; at < pcm.size(); at += sampleBytes, ++i) {
        const size_t channel = i % channels;
        const size_t frame = i / channels;
        // Stepped once per sample rather than per frame, so the channels of one frame get
        // different noise.
        rng = rng * 1664525u + 1013904223u;
        // A triangle whose period grows with the frame, a step now and then,
        // and a little noise: every step size of the codec shows up.
        const int32_t period = 40 + static_cast<int32_t>((frame / 256) % 200) + 17 * static_cast<int32_t>(channel);
        const int32_t phase = static_cast<int32_t>(frame % static_cast<size_t>(period));
        // With a period of 40, phase 0 gives -15000, phase 20 gives 15000 and phase 39 gives
        // -13500.
        int32_t v = (phase < period / 2 ? phase : period - phase) * 60000 / period - 15000;
        // Holds frames 1400 to 2099 of each 2100 at a flat level, with opposite signs in the two
        // channels of a stereo block.
        if ((frame / 700) % 3 == 2) v = channel ? 30000 : -30000;
        v += static_cast<int32_t>(rng >> 24) - 128;
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        if (sampleBytes == 2) {
            pcm[at] = static_cast<uint8_t>(v & 0xFF);
            pcm[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        } else {
            // 8-bit samples are unsigned around 128: 0 is stored as 128 and -30000 as 10.
            pcm[at] = static_cast<uint8_t>((v + 32768) >> 8);
        }
    }
    return pcm;
}

// The encoder allocates the output itself, hence the empty buffer passed in. Its result is copied
// before WdfFreeBlock releases it, so the caller owns plain bytes. A refusal throws instead of
// yielding an empty block.
Bytes EncodeKindBlock(const FileKind &kind, const Bytes &pcm) {
    MMAUDIOHEADER inHeader = StreamHeader(kind.channels, kind.bits, 22050);
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{const_cast<BYTE *>(pcm.data()), static_cast<ULONG>(pcm.size()), &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    const ULONG ulResult = kind.fPac2 ? WdfEncodePac2Block(&out, &in) : WdfEncodeBlock(&out, &in);
    if (ulResult != WDF_CODEC_OK) throw std::runtime_error(std::string("encoder refused a block of ") + kind.name);
    Bytes block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    return block;
}

Bytes SampleFile::Decoded() const {
    Bytes all;
    for (const Bytes &p : pcm) all.insert(all.end(), p.begin(), p.end());
    return all;
}

uint64_t SampleFile::Total() const {
    uint64_t total = 0;
    for (const Bytes &p : pcm) total += p.size();
    return total;
}

// Entry i of blocks, offsets, starts and pcm describes the same block. Offsets count encoded bytes
// from the start of the file, starts count decoded bytes: decoded sizes of 512, 1000 and 256 give
// starts 0, 512 and 1512.
SampleFile MakeSampleFile(const FileKind &kind, const std::vector<size_t> &pcmSizes, uint32_t seed) {
    SampleFile file;
    file.name = kind.name;
    file.channels = kind.channels;
    file.bits = kind.bits;
    uint64_t start = 0;
    size_t offset = WDF_FILE_HEADER_SIZE;
    for (size_t i = 0; i < pcmSizes.size(); ++i) {
        const Bytes block = EncodeKindBlock(kind, MakeTestPcm(kind.bits, kind.channels, pcmSizes[i],
                                                              seed + static_cast<uint32_t>(i)));
        auto decoded = DecodeBlock(block, kind.channels, kind.bits);
        if (!decoded) throw std::runtime_error("a block of the encoder does not decode");
        file.blocks.push_back(block);
        file.offsets.push_back(offset);
        file.starts.push_back(start);
        offset += block.size();
        // The size must be taken before the next line moves the decoded bytes away.
        start += decoded->size();
        file.pcm.push_back(std::move(*decoded));
    }
    file.bytes = MakeWdfFile(kind.channels, 22050, kind.bits, file.blocks);
    return file;
}

namespace {

const FileKind &Kind(const char *name) {
    for (const FileKind &kind : kFileKinds) {
        if (std::string(kind.name) == name) return kind;
    }
    throw std::invalid_argument(name);
}

// The file of the kind with its block i replaced by the given bytes.
Bytes WithBlock(const SampleFile &file, size_t i, const Bytes &replacement) {
    std::vector<Bytes> blocks = file.blocks;
    blocks.at(i) = replacement;
    return MakeWdfFile(file.channels, 22050, file.bits, blocks);
}

// The extra block lands before block i, and i equal to the block count appends it. The offsets and
// starts in file still describe the unmodified file.
Bytes WithBlockInserted(const SampleFile &file, size_t i, const Bytes &extra) {
    std::vector<Bytes> blocks = file.blocks;
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(i), extra);
    return MakeWdfFile(file.channels, 22050, file.bits, blocks);
}

Bytes WithHeader(const FileHeaderFields &fields, const SampleFile &file) {
    return MakeWdfFile(fields, file.blocks);
}

}  // namespace

// Sound files come first, then variants that mostly differ from one of them in a single respect,
// so a failure points at its cause.
std::vector<std::pair<std::string, Bytes>> SeedFiles() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    const std::vector<size_t> sizes = {512, 1000, 256};
    for (const FileKind &kind : kFileKinds) {
        seeds.emplace_back(kind.name, MakeSampleFile(kind, sizes, 7).bytes);
    }
    seeds.emplace_back("empty44", MakeFileHeader(2, 22050, 16, 0));

    const SampleFile stereo16 = MakeSampleFile(Kind("stereo16"), sizes, 11);
    const SampleFile mono16 = MakeSampleFile(Kind("mono16"), sizes, 13);
    const SampleFile mono8 = MakeSampleFile(Kind("mono8"), sizes, 17);

    Bytes truncated = stereo16.bytes;
    // Keeps all of the first two blocks and only the first 36 bytes of the third.
    truncated.resize(stereo16.offsets[2] + 16 + 20);
    seeds.emplace_back("stereo16_truncated", truncated);

    Bytes partialHeader = stereo16.bytes;
    partialHeader.insert(partialHeader.end(), {'P', 'A', 'C', 'K', 0, 0, 0});
    seeds.emplace_back("stereo16_partial_header", partialHeader);

    Bytes badMarker = mono16.blocks[1];
    // Only the last marker byte changes; the length fields and payload stay as encoded.
    badMarker[3] = 'X';
    seeds.emplace_back("mono16_bad_marker", WithBlock(mono16, 1, badMarker));

    Bytes pac2In8bit = mono8.blocks[1];
    pac2In8bit[3] = '2';
    seeds.emplace_back("mono8_pac2_marker", WithBlock(mono8, 1, pac2In8bit));

    seeds.emplace_back("stereo16_zero_length_header", WithBlockInserted(stereo16, 1, MakeBlockHeader({})));
    seeds.emplace_back("stereo16_empty_codes",
                       WithBlockInserted(stereo16, 1, MakeFillerBlock("PACK", 0, 4)));
    // 64 code bytes but none of the 16 direction bytes they need.
    seeds.emplace_back("stereo16_short_payload",
                       WithBlockInserted(stereo16, 1, MakeFillerBlock("PACK", 64, 0)));

    // codeCount + extraLength wraps to 16: a huge decoded size over a tiny payload.
    BlockFields wrapping;
    // In 32 bits, 0xFFFFFFF0 + 0x20 is 0x10, exactly the 16 payload bytes supplied, so a check of
    // the wrapped sum alone would pass.
    wrapping.codeCount = 0xFFFFFFF0u;
    wrapping.extraLength = 0x20u;
    seeds.emplace_back("mono16_wrapping_length",
                       WithBlockInserted(mono16, 1, MakeBlock(wrapping, Bytes(16, 0x5A))));

    // A last block that claims a payload the child cannot even seek over.
    BlockFields huge;
    // The sum is 0x9FFFFFEC: it does not wrap in 32 bits but exceeds the largest signed 32-bit
    // offset. The second length is a quarter of the first, the same ratio as 16 direction bytes
    // for 64 codes.
    huge.codeCount = 0x7FFFFFF0u;
    huge.extraLength = 0x1FFFFFFCu;
    Bytes hugeTail = stereo16.bytes;
    const Bytes hugeHeader = MakeBlockHeader(huge);
    hugeTail.insert(hugeTail.end(), hugeHeader.begin(), hugeHeader.end());
    hugeTail.insert(hugeTail.end(), stereo16.blocks[0].begin(), stereo16.blocks[0].end());
    seeds.emplace_back("stereo16_huge_payload", hugeTail);

    // Also the base for the header variants copied from it below, so a change here reaches them
    // too. Those that reset riffSize still keep the data size of 5 unless they set their own.
    FileHeaderFields disagree;
    disagree.channels = 2;
    disagree.samplesPerSec = 22050;
    disagree.bitsPerSample = 16;
    disagree.dataSize = 5;
    disagree.riffSize = 0xFFFFFFFFu;
    seeds.emplace_back("stereo16_sizes_disagree", WithHeader(disagree, stereo16));

    FileHeaderFields wave = disagree;
    wave.riffSize.reset();
    wave.dataSize = 0;
    wave.form = "WAVE";
    seeds.emplace_back("wave_form", WithHeader(wave, stereo16));

    FileHeaderFields pcmTag = disagree;
    pcmTag.riffSize.reset();
    pcmTag.formatTag = 1;
    seeds.emplace_back("pcm_format_tag", WithHeader(pcmTag, stereo16));

    Bytes shortFile = stereo16.bytes;
    // Ends the file inside its header, before any block.
    shortFile.resize(30);
    seeds.emplace_back("short_30_bytes", shortFile);

    FileHeaderFields zeros;
    zeros.channels = 0;
    zeros.samplesPerSec = 0;
    zeros.bitsPerSample = 0;
    zeros.dataSize = 1000;
    seeds.emplace_back("format_all_zero", WithHeader(zeros, mono16));

    FileHeaderFields three = disagree;
    three.riffSize.reset();
    three.channels = 3;
    seeds.emplace_back("three_channels", WithHeader(three, stereo16));

    // The blocks come from the 8-bit mono file, so here the header's sample width contradicts
    // blocks that are themselves intact.
    FileHeaderFields twelve = disagree;
    twelve.riffSize.reset();
    twelve.channels = 1;
    twelve.bitsPerSample = 12;
    seeds.emplace_back("twelve_bits", WithHeader(twelve, mono8));

    FileHeaderFields longFormat = disagree;
    longFormat.riffSize.reset();
    longFormat.formatLength = 18;
    seeds.emplace_back("format_length_18", WithHeader(longFormat, stereo16));
    return seeds;
}

}  // namespace wdftest
