// codec.h - the block codec: conversion between PCM and compressed WDF
// blocks, and the audio header bookkeeping.
//
// Every operation takes two descriptors, the output first and the input
// second, and copies the input's header into the output's header before
// anything else. On success (result 0) the output's data is a new memory
// block (WdfAllocBlock) that belongs to the caller, who frees it with
// WdfFreeBlock. After any other result the output holds no memory block of
// the call. The input is never changed.
//
// A block is a 16-byte block header followed by its payload (see
// container/wdf_layout.h). Decoders read the block from in->pData and take
// in->ulLength as the number of payload bytes that follow the 16 header
// bytes: a block whose payload is too short for its codeCount is refused.
//
// Order of checks, decoders: descriptors and both headers present (else 1,
// nothing touched); header copy; bits per sample (not 16: the 8-bit
// decoder); block data present (else 1); marker (else 2, out's data and
// length untouched); then channels 1 or 2, a payload of codeCount code
// bytes (+ ceil(codeCount / 4) direction bytes for 16-bit blocks), and
// sizes that fit 32 bits (PCM size + 256 + WDF_SLACK_BYTES), each else 1.
// Everything is checked before memory is obtained, so a refused block
// costs no allocation; from the channel check on, a failure clears out's
// data and length. Encoders: descriptors and headers (else 1); header
// copy; bits per sample; data present and length not 0; channels 1 or 2
// (each else 1, out's data and length untouched). Any operation whose
// WdfAllocBlock yields null returns WDF_CODEC_NO_MEMORY with out's data
// cleared and its length 0. Encoder inputs shorter than the first two
// samples read as if the missing bytes were zero.
#ifndef WDF_CODEC_CODEC_H
#define WDF_CODEC_CODEC_H

#include "mmio.h"

struct CodecBuffer {
    BYTE *pData;             // block or PCM bytes
    ULONG ulLength;          // PCM byte count, or payload length of a block
    MMAUDIOHEADER *pHeader;  // stream format
};

// Results of the codec operations.
constexpr ULONG WDF_CODEC_OK = 0;
constexpr ULONG WDF_CODEC_BAD_INPUT = 1;   // missing data, length 0, width or channels not handled, short payload, size too large
constexpr ULONG WDF_CODEC_BAD_MARKER = 2;  // block marker not the one expected
constexpr ULONG WDF_CODEC_NO_MEMORY = 3;   // WdfAllocBlock yielded null

// Completes an audio header from channels, rate and bits: block align,
// average bytes per second, the fixed fields and, unless ulLength is
// 0xFFFFFFFF, the length in bytes and milliseconds. 0, or 1 when bits per
// sample or rate is 0 (then only a zero channel count has become 1).
ULONG WdfNormalizeAudioHeader(MMAUDIOHEADER *pHeader, ULONG ulLength);

// 8-bit "PACK" blocks.
ULONG WdfDecode8BitBlock(CodecBuffer *out, const CodecBuffer *in);
ULONG WdfEncode8BitBlock(CodecBuffer *out, const CodecBuffer *in);

// Decoder entry: 8-bit streams go to WdfDecode8BitBlock, 16-bit blocks not
// marked "PACK" to WdfDecodePac2Block, 16-bit "PACK" blocks are decoded here.
ULONG WdfDecodeBlock(CodecBuffer *out, const CodecBuffer *in);
ULONG WdfDecodePac2Block(CodecBuffer *out, const CodecBuffer *in);

// Whether the decoders take a block, and if not why. Every refusal follows
// from the block header and the payload length alone.
enum WdfBlockVerdict : ULONG {
    WDF_BLOCK_DECODES = 0,
    WDF_BLOCK_BAD_MARKER,     // not "PACK" (8-bit streams), not "PACK" or "PAC2" (16-bit)
    WDF_BLOCK_BAD_CHANNELS,   // the stream's channel count is not 1 or 2
    WDF_BLOCK_SHORT_PAYLOAD,  // fewer payload bytes than its codes need
    WDF_BLOCK_TOO_LARGE,      // its PCM (and the decoder's spare room) would not fit 32 bits
};

struct WdfBlockAssessment {
    WdfBlockVerdict verdict;
    ULONG ulPcmPerCode;  // PCM bytes per code of its kind (2, 4 or 8); 0 for an unknown marker
    ULONG ulPcmLength;   // PCM bytes it decodes to, when it decodes
};

// Judges a block as WdfDecodeBlock does, from the 16 header bytes at
// pbHeader and ulPayloadLength payload bytes behind them, in a stream of
// the format in *pFormat (bits per sample and channels). Reads nothing but
// the header; never allocates. Both pointers must be valid.
WdfBlockAssessment WdfAssessBlock(const BYTE *pbHeader, ULONG ulPayloadLength, const MMAUDIOHEADER *pFormat);

// Encoder entry: 16-bit PCM becomes a "PACK" block; other widths go to
// WdfEncode8BitBlock. WdfEncodePac2Block makes half-rate "PAC2" blocks.
ULONG WdfEncodeBlock(CodecBuffer *out, const CodecBuffer *in);
ULONG WdfEncodePac2Block(CodecBuffer *out, const CodecBuffer *in);

// The same encoders with a choice of code search. Level 0 is the standard
// encoder above, byte for byte; 1 picks each code by the smallest error for
// its sample and the next; 2 and up search over the block for the smallest
// squared error (a beam that looks further ahead at higher levels). Levels above
// WDF_ENCODER_MAX_LEVEL encode as the maximum level. Blocks, sizes and
// results are those of the standard encoders, and every block decodes
// with the standard decoders.
constexpr ULONG WDF_ENCODER_MAX_LEVEL = 4;
ULONG WdfEncodeBlockAtLevel(CodecBuffer *out, const CodecBuffer *in, ULONG ulLevel);
ULONG WdfEncodePac2BlockAtLevel(CodecBuffer *out, const CodecBuffer *in, ULONG ulLevel);

#endif
