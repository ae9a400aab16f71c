// The file and block headers byte for byte: every field at its offset,
// little-endian, and the unpacking of what packing wrote. Values are chosen
// so that each byte of a field differs, which shows swapped or shifted
// fields.
#include <gtest/gtest.h>

#include "wdf_builders.h"
#include "wdf_layout.h"

namespace wdftest {
namespace {

WAVE_HEADER SampleWave() {
    WAVE_HEADER wave{};
    wave.usFormatTag = 1;
    wave.usChannels = 2;
    wave.ulSamplesPerSec = 0x0001F40AU;
    wave.ulAvgBytesPerSec = 0x0007D028U;
    wave.usBlockAlign = 0x0304;
    wave.usBitsPerSample = 0x0510;
    return wave;
}

TEST(Layout, FileHeaderBytesAndTheirUnpacking) {
    const WAVE_HEADER wave = SampleWave();
    Bytes bytes(WDF_FILE_HEADER_SIZE, 0xEE);
    WdfBuildFileHeader(&wave, 0x11223344U, bytes.data());
    const Bytes expected = FromHex(
        "52494646 68332211 57444620 666D7420 10000000"  // RIFF, size + 36, WDF, fmt, 16
        "F902 0200 0AF40100 28D00700 0403 1005"          // tag 761, channels, rate, bytes/s, align, bits
        "64617461 44332211");                           // data, size
    EXPECT_EQ(ToHex(bytes), ToHex(expected));
    EXPECT_TRUE(WdfCheckFileHeader(bytes.data(), WDF_FILE_HEADER_SIZE));

    WdfFileHeader header{};
    WdfUnpackFileHeader(bytes.data(), &header);
    EXPECT_EQ(header.fccRiff, mmioFOURCC('R', 'I', 'F', 'F'));
    EXPECT_EQ(header.ulRiffSize, 0x11223368U);
    EXPECT_EQ(header.fccForm, mmioFOURCC('W', 'D', 'F', ' '));
    EXPECT_EQ(header.fccFormat, mmioFOURCC('f', 'm', 't', ' '));
    EXPECT_EQ(header.ulFormatLength, 16U);
    EXPECT_EQ(header.waveHeader.usFormatTag, WDF_FORMAT_TAG);
    EXPECT_EQ(header.waveHeader.usChannels, wave.usChannels);
    EXPECT_EQ(header.waveHeader.ulSamplesPerSec, wave.ulSamplesPerSec);
    EXPECT_EQ(header.waveHeader.ulAvgBytesPerSec, wave.ulAvgBytesPerSec);
    EXPECT_EQ(header.waveHeader.usBlockAlign, wave.usBlockAlign);
    EXPECT_EQ(header.waveHeader.usBitsPerSample, wave.usBitsPerSample);
    EXPECT_EQ(header.fccData, mmioFOURCC('d', 'a', 't', 'a'));
    EXPECT_EQ(header.ulDataSize, 0x11223344U);

    Bytes repacked(WDF_FILE_HEADER_SIZE, 0);
    WdfPackFileHeader(&header, repacked.data());
    EXPECT_EQ(ToHex(repacked), ToHex(bytes));

    // The RIFF size wraps modulo 2^32 for the largest data sizes.
    WdfBuildFileHeader(&wave, 0xFFFFFFF0U, bytes.data());
    WdfUnpackFileHeader(bytes.data(), &header);
    EXPECT_EQ(header.ulRiffSize, 0x14U);
}

TEST(Layout, BlockHeaderBytesAndTheirUnpacking) {
    const WdfBlockHeader header{WDF_FOURCC_PAC2, 0x8091, 0xA0B1, 0x01020304U, 0x40818283U};
    Bytes bytes(WDF_BLOCK_HEADER_SIZE, 0xEE);
    WdfPackBlockHeader(&header, bytes.data());
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex("50414332 9180 B1A0 04030201 83828140")));
    EXPECT_EQ(WdfBlockPayloadLength(bytes.data()), 0x41838587U);

    WdfBlockHeader unpacked{};
    WdfUnpackBlockHeader(bytes.data(), &unpacked);
    EXPECT_EQ(unpacked.marker, header.marker);
    EXPECT_EQ(unpacked.first0, header.first0);
    EXPECT_EQ(unpacked.first1, header.first1);
    EXPECT_EQ(unpacked.codeCount, header.codeCount);
    EXPECT_EQ(unpacked.extraLength, header.extraLength);

    // The payload length is a 32-bit sum, as the block walk reads it.
    const WdfBlockHeader huge{WDF_FOURCC_PACK, 0, 0, 0xFFFFFFFFU, 2};
    WdfPackBlockHeader(&huge, bytes.data());
    EXPECT_EQ(WdfBlockPayloadLength(bytes.data()), 1U);
}

}  // namespace
}  // namespace wdftest
