// search_encoder.h - the code searches behind WdfEncodeBlockAtLevel and
// WdfEncodePac2BlockAtLevel. Internal to codec/.
//
// The decoder accepts any code sequence, so an encoder is free to choose
// codes that follow the signal more closely than the standard encoder's
// "largest power of two that does not pass the target". Blocks keep the
// standard layout, sizes and header values; only the codes differ.
//
// Level 1 decides each code on its own, looking one sample ahead: of
// staying and the two powers of two around the distance to the sample, it
// takes the move with the smallest squared error on its sample plus the
// smallest squared error one more code could leave on the next. Levels 2
// and up keep a beam of the best running values and pick the code
// sequence with the smallest squared error over the block; the beam is
// ranked by the error so far plus the error the next one to three samples
// could at best have from each value, which lets a narrow beam do the work
// of a much wider one. The search runs per block and per channel, and
// never looks outside its block.
//
// Every running value stays within 0-65535 (16-bit) or 0-255 (8-bit). In
// that range the decoder's blocked steps are exactly the steps that would
// leave it, its 32-bit accumulator never carries or borrows between the
// halves, and the mono copy step copies an exact value, so the decoder
// reproduces the encoder's running values and the two channels of a
// stereo block are independent searches.
//
// PAC2 blocks code every second sample or frame and the decoder repeats
// each decoded one; the searches aim each code at the mean of the two
// samples it stands for, which minimises the error against both.
#ifndef WDF_CODEC_SEARCH_ENCODER_H
#define WDF_CODEC_SEARCH_ENCODER_H

#include <cstdint>

#include "codec.h"

// How a level searches: every beam holds 4 running values, and the levels
// differ in how many samples ahead survivors are ranked. On music,
// widening the beam costs far more than looking further ahead for the
// same gain: beams of 8 and 16 values gained 0.1 dB over level 4 (at
// half and a quarter of its speed), so no level has them.
constexpr unsigned WDF_SEARCH_BEAM_WIDTH = 4;

// The look-ahead (1-3 samples) of a level 2 and up, already clamped to
// the maximum. bench/quality.sh measures them.
constexpr unsigned WdfSearchLookahead(ULONG ulLevel) { return ulLevel <= 2 ? 1 : ulLevel == 3 ? 2 : 3; }

// The block being searched.
struct WdfSearchBlock {
    const BYTE *pbPcm;     // input PCM
    BYTE *pbCodes;         // code bytes; for 16-bit the direction bytes follow
    ULONG ulCodeCount;     // code bytes (a multiple of 4)
    uint32_t aulFirst[2];  // running values of the channels before the first code
    USHORT usChannels;     // 1 or 2
    bool f16Bit;           // 16-bit PCM, else 8-bit
    bool fPac2;            // 16-bit "PAC2": every second sample or frame is coded
    uint16_t *pusTrace;    // null, or receives the running value after each code, in code order
};

// Level 1: each code chosen one sample ahead. Writes every code byte and
// direction byte.
void WdfSearchGreedy(const WdfSearchBlock &block);

// Levels 2 and up: beam search with the given look-ahead. Needs the code
// and direction bytes zeroed.
void WdfSearchBeam(const WdfSearchBlock &block, unsigned uLookahead);

// The level encoders with the level already above 0, for "PACK" (fPac2
// false) or "PAC2" blocks; 8-bit streams always give "PACK" blocks. When
// pusTrace is not null it receives the running value after each code in
// code order (offset binary for 16-bit), which is the decoded PCM of a
// "PACK" block; it needs room for in->ulLength values. Results, sizes and
// header handling are those of WdfEncodeBlock.
ULONG WdfEncodeSearchedBlock(CodecBuffer *out, const CodecBuffer *in, ULONG ulLevel, bool fPac2, uint16_t *pusTrace);

#endif
