// hostile_files.h - the files the hostile-input tests and the fuzz seed
// corpora are made of: valid files of every kind, built with the block
// encoders from PCM that is the same on every platform, with the PCM each
// block decodes to; and the damaged variants that the tests meet.
#ifndef WDF_TESTS_HOSTILE_FILES_H
#define WDF_TESTS_HOSTILE_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mmio.h"
#include "wdf_builders.h"

namespace wdftest {

struct FileKind {
    const char *name;
    uint16_t channels;
    uint16_t bits;
    bool fPac2;  // 16-bit blocks marked "PAC2"
};

// 8-bit mono and stereo, 16-bit mono and stereo "PACK", 16-bit mono and
// stereo "PAC2".
extern const FileKind kFileKinds[6];

// PCM from integer arithmetic only: a triangle sweep, steps and noise, each
// channel different.
Bytes MakeTestPcm(uint16_t bits, uint16_t channels, size_t bytes, uint32_t seed);

// A valid file with its blocks and what each decodes to.
struct SampleFile {
    std::string name;
    uint16_t channels = 0;
    uint16_t bits = 0;
    Bytes bytes;                    // the whole file
    std::vector<Bytes> blocks;      // each block, header and payload
    std::vector<size_t> offsets;    // file offset of each block
    std::vector<Bytes> pcm;         // what each block decodes to
    std::vector<uint64_t> starts;   // decoded start of each block
    Bytes Decoded() const;          // all blocks' PCM in a row
    uint64_t Total() const;         // decoded bytes of all blocks
};

// One block from PCM, with the encoder of the kind.
Bytes EncodeKindBlock(const FileKind &kind, const Bytes &pcm);

// A file of the kind whose blocks hold the given PCM byte counts.
SampleFile MakeSampleFile(const FileKind &kind, const std::vector<size_t> &pcmSizes, uint32_t seed);

// The seed corpus of the two fuzz targets: small valid files of every kind,
// the empty 44-byte file and the damaged files the tests use, by name.
std::vector<std::pair<std::string, Bytes>> SeedFiles();

}  // namespace wdftest

#endif
