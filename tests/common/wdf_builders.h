// wdf_builders.h - helpers that build WDF files in memory for tests,
// benchmarks and fuzz targets: the 44-byte file header from chosen fields
// (the one header builder), raw blocks from header fields and payload
// bytes, whole files, stream headers, PCM generators, blocks of the
// encoders, hex strings (the one hex parser) and small file helpers.
#ifndef WDF_TESTS_WDF_BUILDERS_H
#define WDF_TESTS_WDF_BUILDERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mmio.h"

namespace wdftest {

using Bytes = std::vector<uint8_t>;

// Fields of the 44-byte file header. Unset optional fields are derived as a
// writer derives them: average bytes per second and block align from
// channels, rate and bits, RIFF size = data size + 36.
struct FileHeaderFields {
    std::string riff = "RIFF";       // offset 0 (exactly four characters)
    std::optional<uint32_t> riffSize;  // offset 4
    std::string form = "WDF ";       // offset 8
    std::string fmt = "fmt ";        // offset 12
    uint32_t formatLength = 16;      // offset 16
    uint16_t formatTag = 761;        // offset 20
    uint16_t channels = 2;           // offset 22
    uint32_t samplesPerSec = 44100;  // offset 24
    std::optional<uint32_t> avgBytesPerSec;  // offset 28
    std::optional<uint16_t> blockAlign;      // offset 32
    uint16_t bitsPerSample = 16;     // offset 34
    std::string data = "data";       // offset 36
    uint32_t dataSize = 0;           // offset 40
};

Bytes MakeFileHeader(const FileHeaderFields &fields);
// A valid header for the given format and data size.
Bytes MakeFileHeader(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample, uint32_t dataSize);

// Fields of a 16-byte block header.
struct BlockFields {
    std::string marker = "PACK";  // exactly four characters
    uint16_t first0 = 0;
    uint16_t first1 = 0;
    uint32_t codeCount = 0;
    uint32_t extraLength = 0;
};

Bytes MakeBlockHeader(const BlockFields &fields);
// The block header followed by payload, whatever the fields claim.
Bytes MakeBlock(const BlockFields &fields, const Bytes &payload);
// A block whose payload is codeCount + extraLength bytes of filler: a
// well-formed block of the given marker for a reader that only walks.
Bytes MakeFillerBlock(const std::string &marker, uint32_t codeCount, uint32_t extraLength, uint8_t filler = 0x11);

// A whole file: a valid header for the format whose data size is the total
// length of the blocks, then the blocks in order.
Bytes MakeWdfFile(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample,
                  const std::vector<Bytes> &blocks);
// The same with a header built from chosen fields (dataSize is taken as
// given).
Bytes MakeWdfFile(const FileHeaderFields &header, const std::vector<Bytes> &blocks);

// The audio header of a PCM stream, as an application hands it to set
// header and as the codec takes it: format tag 1 with block align and
// bytes per second derived, and the fixed fields of a 40-byte audio header.
MMAUDIOHEADER StreamHeader(uint16_t channels, uint16_t bitsPerSample, uint32_t samplesPerSec = 22050);

// Deterministic PCM: a mixture of a slow sweep, a second tone, noise,
// occasional full-scale jumps and stretches of silence, different for each
// channel, from a fixed seed. bytes is rounded down to whole frames.
// 8-bit samples are unsigned, 16-bit samples signed little-endian.
Bytes MakePcm(uint16_t bitsPerSample, uint16_t channels, size_t bytes, uint32_t seed);
// Uniformly random bytes (every code and direction bit pattern shows up).
Bytes MakeRandomBytes(size_t bytes, uint32_t seed);
// Music-like PCM at 44.1 kHz: two tones per channel and a little noise,
// for the benchmarks. 8-bit samples are unsigned, 16-bit samples signed
// little-endian.
Bytes MakeTonePcm(uint16_t bitsPerSample, uint16_t channels, size_t bytes, uint32_t seed);

// Encodes PCM into one block with the standard encoder (WdfEncodeBlock)
// for the given format; empty when the encoder refuses.
Bytes EncodeBlock(const Bytes &pcm, uint16_t channels, uint16_t bitsPerSample);
// The same with the encoder of a level (WdfEncodeBlockAtLevel; level 0 is
// the standard encoder).
Bytes EncodeBlockAtLevel(const Bytes &pcm, const MMAUDIOHEADER &stream, ULONG ulLevel);
// Decodes one whole block (header + payload) with WdfDecodeBlock; nullopt
// when the decoder refuses it.
std::optional<Bytes> DecodeBlock(const Bytes &block, uint16_t channels, uint16_t bitsPerSample);

// Blocks made by the standard encoder from generated PCM (MakePcm), one
// per write size, with what the decoder makes of each: what a recording of
// those writes holds and plays back.
struct EncodedStream {
    uint16_t channels = 2;
    uint16_t bits = 16;
    std::vector<Bytes> pcm;      // what was handed to each write
    std::vector<Bytes> blocks;   // the block each write becomes
    std::vector<Bytes> decoded;  // what each block decodes to
    // The file of those blocks, at 44100 Hz.
    Bytes File() const;
    Bytes AllDecoded() const;
    // Decoded start of each block, then the total.
    std::vector<ULONG> Starts() const;
};
EncodedStream MakeEncodedStream(uint16_t channels, uint16_t bits, const std::vector<size_t> &writeSizes,
                                uint32_t seed);

// Splits the data behind a 44-byte header into blocks as a reader walks
// them (16-byte header + codeCount + extraLength); an incomplete tail is
// returned in *pTail when given.
std::vector<Bytes> SplitBlocks(const Bytes &file, Bytes *pTail = nullptr);

// Hex strings: "50 41 43 4B" or "5041434b"; blanks are ignored.
Bytes FromHex(std::string_view hex);
std::string ToHex(const Bytes &bytes);

// count bytes from offset from, fewer where the bytes end first.
Bytes Slice(const Bytes &bytes, uint64_t from, uint64_t count);
Bytes Concat(const std::vector<Bytes> &parts);

// Host files.
void WriteHostFile(const std::string &path, const Bytes &bytes);
Bytes ReadHostFile(const std::string &path);
// Memory files of the "MEM " storage system.
void SetMemFile(const std::string &name, const Bytes &bytes);
Bytes GetMemFile(const std::string &name);

// Little-endian field access in byte vectors.
uint32_t GetLe32At(const Bytes &bytes, size_t offset);
uint16_t GetLe16At(const Bytes &bytes, size_t offset);
void PutLe32At(Bytes &bytes, size_t offset, uint32_t value);

}  // namespace wdftest

#endif
