#include "wav_header.h"

#include "byte_order.h"

namespace wdftool {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kPlainHeaderBytes = 44;
constexpr size_t kRf64HeaderBytes = 112;
// KSDATAFORMAT_SUBTYPE_PCM.
constexpr uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Speaker positions libsndfile gives: front centre for mono, front left
// and right for stereo.
constexpr uint32_t kMonoMask = 0x4;
constexpr uint32_t kStereoMask = 0x3;

void PutLe64(uint8_t *p, uint64_t value) {
    WdfPutLe32(p, static_cast<uint32_t>(value));
    WdfPutLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

// The fields every "fmt " chunk starts with: tag, channels, rate, bytes per
// second, block align, bits (16 bytes at p). libsndfile computes bytes per
// second in 32 bits.
void PutWaveFormat(uint8_t *p, uint16_t tag, const PcmFormat &format) {
    WdfPutLe16(p, tag);
    WdfPutLe16(p + 2, static_cast<uint16_t>(format.channels));
    WdfPutLe32(p + 4, format.rate);
    WdfPutLe32(p + 8, format.rate * format.frameBytes());
    WdfPutLe16(p + 12, static_cast<uint16_t>(format.frameBytes()));
    WdfPutLe16(p + 14, static_cast<uint16_t>(format.bits));
}

}  // namespace

uint64_t WavFileBytes(uint64_t headerBytes, uint64_t dataBytes) { return headerBytes + dataBytes + (dataBytes & 1); }

std::vector<uint8_t> WavHeaderFor(const PcmFormat &format, uint64_t dataBytes) {
    if (dataBytes <= kMaxWavDataBytes) {
        std::vector<uint8_t> header(kPlainHeaderBytes);
        uint8_t *p = header.data();
        WdfPutFourcc(p, "RIFF");
        WdfPutLe32(p + 4, static_cast<uint32_t>(WavFileBytes(kPlainHeaderBytes, dataBytes) - 8));
        WdfPutFourcc(p + 8, "WAVE");
        WdfPutFourcc(p + 12, "fmt ");
        WdfPutLe32(p + 16, 16);
        PutWaveFormat(p + 20, kFormatPcm, format);
        WdfPutFourcc(p + 36, "data");
        WdfPutLe32(p + 40, static_cast<uint32_t>(dataBytes));
        return header;
    }
    // The 32-bit sizes say 0xFFFFFFFF; ds64 holds the RIFF size, the data
    // size and the frame count (and no table).
    std::vector<uint8_t> header(kRf64HeaderBytes);
    uint8_t *p = header.data();
    WdfPutFourcc(p, "RF64");
    WdfPutLe32(p + 4, 0xFFFFFFFFU);
    WdfPutFourcc(p + 8, "WAVE");
    WdfPutFourcc(p + 12, "ds64");
    WdfPutLe32(p + 16, 28);
    PutLe64(p + 20, WavFileBytes(kRf64HeaderBytes, dataBytes) - 8);
    PutLe64(p + 28, dataBytes);
    PutLe64(p + 36, dataBytes / format.frameBytes());
    WdfPutLe32(p + 44, 0);
    WdfPutFourcc(p + 48, "fmt ");
    WdfPutLe32(p + 52, 40);
    PutWaveFormat(p + 56, kFormatExtensible, format);
    WdfPutLe16(p + 72, 22);  // extension size
    WdfPutLe16(p + 74, static_cast<uint16_t>(format.bits));  // valid bits
    WdfPutLe32(p + 76, format.channels == 1 ? kMonoMask : kStereoMask);
    for (size_t i = 0; i < sizeof kPcmSubformat; ++i) p[80 + i] = kPcmSubformat[i];
    WdfPutFourcc(p + 96, "PAD ");
    WdfPutLe32(p + 100, 0);
    WdfPutFourcc(p + 104, "data");
    WdfPutLe32(p + 108, 0xFFFFFFFFU);
    return header;
}

}  // namespace wdftool
