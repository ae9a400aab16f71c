// Levels 2 and up: a beam search over the running values of one channel.
//
// After each sample the beam holds up to kWidth distinct running values,
// each with the squared error of the cheapest code sequence found to reach
// it. Each survivor tries three codes: no change, and the powers of two on
// either side of its distance to the target (the standard encoder's step
// and the overshoot); wider sets were measured to rank no better, and
// without the no-change code the search loses 0.2 dB. Candidates that land
// on the same value keep the cheaper one. Survivors are ranked by their
// error plus a look-ahead: the smallest error that the next one to three
// codes could leave on the next samples. Measured on music, one step of
// look-ahead is worth about a fourfold beam, and each further step about
// another doubling, at a fraction of the cost.
//
// Ranking keeps a sorted list of the best keys, a key carrying its
// candidate's index in its low bits, each candidate inserted with a
// min/max step over the whole list; the list is then walked in order,
// passing over values already taken. A few more keys than survivors are
// kept for those repeats.
//
// Decisions are committed every kCommitSpan samples, so that the search
// needs a fixed amount of memory whatever the block length: at each
// checkpoint the best survivor's ancestor one span back is committed with
// its path, and survivors that do not descend from it are dropped. Labels
// carry each survivor's ancestor at the last checkpoint, so the test costs
// nothing per sample. (Committing later than that was measured to gain
// nothing.)
//
// The arithmetic runs on four-lane float vectors (values up to 65535 and
// step sizes are exact in float; errors only rank, so their rounding is
// harmless), branch-free: the signs of audio are not predictable. Codes
// are written from the exact integer path, never from float costs.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "block_start.h"
#include "byte_order.h"
#include "search_encoder.h"

namespace {

constexpr unsigned kCommitSpan = 64;
constexpr unsigned kHistory = 2 * kCommitSpan;  // steps of history the commits need
constexpr unsigned kLanes = 4;

using WdfLanes = float __attribute__((vector_size(16)));
using WdfMask = int32_t __attribute__((vector_size(16)));

// Costs and keys of dead candidates and slots: the largest float, so that
// sums stay finite and a key's low bits can carry an index.
constexpr float kDead = std::numeric_limits<float>::max();
constexpr float kDeadKey = 0x1p127F;  // dead keys are at least this (kDead less its low bits)

inline WdfMask AsBits(WdfLanes v) { return std::bit_cast<WdfMask>(v); }
inline WdfLanes AsLanes(WdfMask v) { return std::bit_cast<WdfLanes>(v); }
inline WdfLanes Splat(float f) { return WdfLanes{f, f, f, f}; }
inline WdfLanes Select(WdfMask m, WdfLanes a, WdfLanes b) { return AsLanes((m & AsBits(a)) | (~m & AsBits(b))); }
inline WdfLanes Min(WdfLanes a, WdfLanes b) { return a < b ? a : b; }
inline WdfLanes Max(WdfLanes a, WdfLanes b) { return a < b ? b : a; }
inline WdfLanes Abs(WdfLanes v) { return AsLanes(AsBits(v) & 0x7FFFFFFF); }
// The largest power of two not above m (m >= 1 an integer), 0 for m = 0:
// the float with m's exponent and no mantissa.
inline WdfLanes FloorPow2(WdfLanes m) { return AsLanes(AsBits(m) & 0x7F800000); }
// {last lane of a, b0, b1, b2}: b moved up one lane, a's top lane shifted in.
inline WdfLanes ShiftIn(WdfLanes a, WdfLanes b) {
    const WdfLanes t = __builtin_shufflevector(b, a, 0, 0, 7, 7);  // {b0, b0, a3, a3}
    return __builtin_shufflevector(t, b, 2, 0, 5, 6);               // {a3, b0, b1, b2}
}
// |s| with the sign of d.
inline WdfLanes SignOf(WdfLanes s, WdfLanes d) {
    return AsLanes(AsBits(s) | (AsBits(d) & static_cast<int32_t>(0x80000000U)));
}

inline WdfMask Inside(WdfLanes w, WdfLanes top) { return (w >= Splat(0)) & (w <= top); }

// The smallest error that one code could leave from running value w on a
// sample c, with running values limited to 0..top.
inline WdfLanes NextError(WdfLanes w, WdfLanes c, WdfLanes top) {
    const WdfLanes d = c - w;
    const WdfLanes m = Abs(d);
    const WdfLanes s = FloorPow2(m);
    const WdfLanes eLow = m - s;
    const WdfLanes eHigh = Select(Inside(w + SignOf(s + s, d), top), s + s - m, eLow);
    const WdfLanes e = Min(eLow, eHigh);
    return e * e;
}

// The smallest error that two codes could leave on samples c1 and c2.
inline WdfLanes NextTwoErrors(WdfLanes w, WdfLanes c1, WdfLanes c2, WdfLanes top) {
    const WdfLanes d = c1 - w;
    const WdfLanes m = Abs(d);
    const WdfLanes s = FloorPow2(m);
    const WdfLanes ss = SignOf(s, d);
    const WdfLanes eLow = m - s;
    const WdfLanes eHigh = s + s - m;
    const WdfLanes a = m * m + NextError(w, c2, top);
    const WdfLanes b = eLow * eLow + NextError(w + ss, c2, top);
    const WdfLanes c = eHigh * eHigh + NextError(w + ss + ss, c2, top);
    return Min(a, Min(b, Select(Inside(w + ss + ss, top), c, a)));
}

// The smallest error that three codes could leave on samples c1 to c3.
inline WdfLanes NextThreeErrors(WdfLanes w, WdfLanes c1, WdfLanes c2, WdfLanes c3, WdfLanes top) {
    const WdfLanes d = c1 - w;
    const WdfLanes m = Abs(d);
    const WdfLanes s = FloorPow2(m);
    const WdfLanes ss = SignOf(s, d);
    const WdfLanes eLow = m - s;
    const WdfLanes eHigh = s + s - m;
    const WdfLanes a = m * m + NextTwoErrors(w, c2, c3, top);
    const WdfLanes b = eLow * eLow + NextTwoErrors(w + ss, c2, c3, top);
    const WdfLanes c = eHigh * eHigh + NextTwoErrors(w + ss + ss, c2, c3, top);
    return Min(a, Min(b, Select(Inside(w + ss + ss, top), c, a)));
}

// Where one channel's targets are and where its codes go.
struct WdfTrack {
    const BYTE *pbFirst;   // the channel's first coded sample
    ULONG ulStride;        // bytes from one coded sample to the next
    ULONG ulPairOffset;    // PAC2: bytes to the dropped sample the code also stands for
    ULONG ulCount;         // codes of the channel
    ULONG ulFirstCode;     // code index of the channel's first code
    ULONG ulCodeStep;      // code indices between the channel's codes
    uint32_t ulStart;      // running value before the first code
};

// One sample's targets: the sum that errors are measured against, and the
// value that codes aim at (the sample, or the mean of a PAC2 pair).
struct WdfTarget {
    float fSum;
    float fCentre;
};

template <bool f16Bit, bool fPair>
struct WdfFormat {
    static constexpr float kMax = f16Bit ? 65535.0F : 255.0F;
    static constexpr int32_t kHalf = f16Bit ? 0x8000 : 0x80;
    static constexpr unsigned kMaxExponent = f16Bit ? 15 : 7;
    // Errors are counted in units in which a pair's error is
    // (w - a)^2 + (w - b)^2 up to a constant, i.e. doubled for pairs.
    static constexpr float kErrorScale = fPair ? 2.0F : 1.0F;

    static uint32_t Sample(const BYTE *pb) {
        return WdfRunningValueAt<f16Bit>(pb);
    }
    static WdfTarget Target(const WdfTrack &track, ULONG i) {
        const BYTE *pb = track.pbFirst + static_cast<size_t>(i) * track.ulStride;
        if constexpr (fPair) {
            const uint32_t ulSum = Sample(pb) + Sample(pb + track.ulPairOffset);
            return {static_cast<float>(ulSum), static_cast<float>(ulSum >> 1)};
        }
        const auto f = static_cast<float>(Sample(pb));
        return {f, f};
    }
    // The error of running values w against a target.
    static WdfLanes Error(WdfLanes w, float fSum) {
        if constexpr (fPair) return w + w - Splat(fSum);
        return w - Splat(fSum);
    }
};

template <bool f16Bit, bool fPair, unsigned kWidth>
class WdfBeamSearch {
    using Format = WdfFormat<f16Bit, fPair>;
    static constexpr unsigned kGroups = kWidth / kLanes;    // vectors of survivors
    static constexpr unsigned kCandGroups = 3 * kGroups;    // vectors of candidates
    static constexpr unsigned kCandidates = kCandGroups * kLanes;
    static constexpr unsigned kTargets = 4;  // this sample and up to three ahead
    static constexpr unsigned kList = kWidth + kLanes;  // best keys kept, to leave kWidth distinct values
    static constexpr unsigned kListGroups = kList / kLanes;
    static constexpr int32_t kIndexMask = 63;  // low key bits that hold the candidate index
    static_assert(kCandidates <= kIndexMask + 1, "candidate indices fit the key's low bits");
    static_assert(kWidth % kLanes == 0 && kWidth <= 256, "whole vectors; slots fit a byte");

public:
    WdfBeamSearch(const WdfTrack &track, const WdfSearchBlock &block) : m_track(track), m_block(block) {}

    void Run(unsigned uLookahead) {
        const ULONG n = m_track.ulCount;
        if (n == 0) return;
        for (unsigned g = 0; g < kGroups; ++g) {
            m_aValue[g] = Splat(0);
            m_aCost[g] = Splat(kDead);
        }
        m_aValue[0][0] = static_cast<float>(m_track.ulStart);
        m_aCost[0][0] = 0;
        std::memset(m_abLabel, 0, sizeof m_abLabel);
        m_uBest = 0;
        m_ulCommitted = 0;
        m_lCommittedValue = static_cast<int32_t>(m_track.ulStart);

        WdfTarget aTarget[kTargets];
        for (unsigned k = 0; k < kTargets; ++k) aTarget[k] = Format::Target(m_track, std::min<ULONG>(k, n - 1));
        for (ULONG i = 0; i < n; ++i) {
            const ULONG ulLeft = n - 1 - i;  // samples after this one
            Advance(aTarget, static_cast<unsigned>(std::min<ULONG>(uLookahead, ulLeft)), i + 1);
            if ((i + 1) % kCommitSpan == 0) Checkpoint(i + 1);
            for (unsigned k = 0; k + 1 < kTargets; ++k) aTarget[k] = aTarget[k + 1];
            if (ulLeft >= kTargets) aTarget[kTargets - 1] = Format::Target(m_track, i + kTargets);
        }
        Commit(n, m_uBest);
    }

private:
    // One sample: expands every survivor, merges equal values, keeps the
    // kWidth best by rank and records the step as row ulStep of the
    // history.
    void Advance(const WdfTarget (&aTarget)[kTargets], unsigned uLookahead, ULONG ulStep) {
        const WdfLanes centre = Splat(aTarget[0].fCentre);
        const WdfLanes next1 = Splat(aTarget[1].fCentre);
        const WdfLanes next2 = Splat(aTarget[2].fCentre);
        const WdfLanes next3 = Splat(aTarget[3].fCentre);
        const WdfLanes scale = Splat(Format::kErrorScale * Format::kErrorScale);
        const WdfLanes dead = Splat(kDead);
        const WdfLanes top = Splat(Format::kMax);

        // Three children per survivor, with their costs and rank keys. A
        // key carries its candidate's index in its lowest mantissa bits
        // (a tie-break far below any difference that matters).
        WdfLanes aCandValue[kCandGroups];
        WdfLanes aCandCost[kCandGroups];
        WdfLanes aCandKey[kCandGroups];
        for (unsigned g = 0; g < kGroups; ++g) {
            const WdfLanes v = m_aValue[g];
            const WdfLanes d = centre - v;
            const WdfLanes s = SignOf(FloorPow2(AtLeastOne(Abs(d))), d);
            const WdfLanes aChild[3] = {v, v + s, v + s + s};
            for (unsigned a = 0; a < 3; ++a) {
                const unsigned q = 3 * g + a;
                const WdfLanes w = aChild[a];
                const WdfLanes e = Format::Error(w, aTarget[0].fSum);
                const WdfLanes cost = Select(Inside(w, top), m_aCost[g] + e * e, dead);
                WdfLanes look = Splat(0);
                if (uLookahead >= 3) {
                    look = NextThreeErrors(w, next1, next2, next3, top);
                } else if (uLookahead == 2) {
                    look = NextTwoErrors(w, next1, next2, top);
                } else if (uLookahead == 1) {
                    look = NextError(w, next1, top);
                }
                const WdfMask index = WdfMask{0, 1, 2, 3} + static_cast<int32_t>(q * kLanes);
                aCandValue[q] = w;
                aCandCost[q] = cost;
                aCandKey[q] = AsLanes((AsBits(Min(cost + scale * look, dead)) & ~kIndexMask) | index);
            }
        }

        // The kList smallest keys, ascending: each key goes into the sorted
        // list as new[j] = min(old[j], max(old[j - 1], key)).
        WdfLanes aList[kListGroups];
        const WdfLanes emptyKey = AsLanes(AsBits(dead) & ~kIndexMask);  // names candidate 0
        for (unsigned v = 0; v < kListGroups; ++v) aList[v] = emptyKey;
        for (unsigned q = 0; q < kCandGroups; ++q) {
            for (unsigned l = 0; l < kLanes; ++l) {
                const WdfLanes key = Splat(aCandKey[q][l]);
                WdfLanes carry = Splat(0);
                for (unsigned v = 0; v < kListGroups; ++v) {
                    const WdfLanes old = aList[v];
                    const WdfLanes shifted = ShiftIn(carry, old);
                    aList[v] = Min(old, Max(shifted, key));
                    carry = old;
                }
            }
        }

        // Walk the list: a value already held by a smaller key is passed
        // over, and the first kWidth others survive.
        float afCandValue[kCandidates];
        float afCandCost[kCandidates];
        std::memcpy(afCandValue, aCandValue, sizeof afCandValue);
        std::memcpy(afCandCost, aCandCost, sizeof afCandCost);
        int32_t alListBits[kList];
        std::memcpy(alListBits, aList, sizeof alListBits);
        unsigned auListIndex[kList];
        float afListValue[kList];
        for (unsigned i = 0; i < kList; ++i) {
            auListIndex[i] = static_cast<unsigned>(alListBits[i]) & kIndexMask;
            afListValue[i] = afCandValue[auListIndex[i]];
        }
        int32_t alRepeat[kList];
        for (unsigned q = 0; q < kListGroups; ++q) {
            WdfLanes values;
            std::memcpy(&values, afListValue + q * kLanes, sizeof values);
            const WdfMask position = WdfMask{0, 1, 2, 3} + static_cast<int32_t>(q * kLanes);
            WdfMask fRepeat = {0, 0, 0, 0};
            for (unsigned j = 0; j < kList; ++j) {
                fRepeat |= (Splat(afListValue[j]) == values) & (position > static_cast<int32_t>(j));
            }
            fRepeat |= AsBits(aList[q]) >= AsBits(Splat(kDeadKey));
            std::memcpy(alRepeat + q * kLanes, &fRepeat, sizeof fRepeat);
        }
        const unsigned uRow = ulStep % kHistory;
        float afNewValue[kWidth + 1];
        float afNewCost[kWidth + 1];
        BYTE abLabel[kWidth + 1];
        uint16_t ausHistValue[kWidth + 1];
        BYTE abHistParent[kWidth + 1];
        for (unsigned k = 0; k <= kWidth; ++k) {
            afNewValue[k] = 0;
            afNewCost[k] = kDead;
            abLabel[k] = 0;
            ausHistValue[k] = 0;
            abHistParent[k] = 0;
        }
        unsigned uTaken = 0;
        for (unsigned i = 0; i < kList; ++i) {
            const unsigned j = auListIndex[i];
            const bool fTake = alRepeat[i] == 0 && uTaken < kWidth;
            const unsigned uSlot = fTake ? uTaken : kWidth;
            const unsigned uParent = (j / (3 * kLanes)) * kLanes + j % kLanes;
            afNewValue[uSlot] = afListValue[i];
            afNewCost[uSlot] = afCandCost[j];
            abLabel[uSlot] = m_abLabel[uParent];
            ausHistValue[uSlot] = static_cast<uint16_t>(static_cast<int32_t>(afListValue[i]));
            abHistParent[uSlot] = static_cast<BYTE>(uParent);
            uTaken += fTake ? 1U : 0U;
        }
        afNewCost[kWidth] = kDead;
        float fBest = kDead;
        for (unsigned k = 0; k < kWidth; ++k) {
            const bool fBetter = afNewCost[k] < fBest;
            fBest = fBetter ? afNewCost[k] : fBest;
            m_uBest = fBetter ? k : m_uBest;
        }
        for (unsigned k = 0; k < kWidth; ++k) afNewCost[k] -= fBest;
        std::memcpy(m_aValue, afNewValue, sizeof m_aValue);
        std::memcpy(m_aCost, afNewCost, sizeof m_aCost);
        std::memcpy(m_abLabel, abLabel, sizeof m_abLabel);
        std::memcpy(m_ausHistValue[uRow], ausHistValue, sizeof m_ausHistValue[uRow]);
        std::memcpy(m_abHistParent[uRow], abHistParent, sizeof m_abHistParent[uRow]);
    }

    static WdfLanes AtLeastOne(WdfLanes m) { return Select(m < Splat(1), Splat(1), m); }

    // After ulStep samples, a multiple of kCommitSpan: commits the best
    // survivor's path up to one span back and drops the survivors that
    // leave it there. Then labels restart from the current survivors.
    void Checkpoint(ULONG ulStep) {
        if (ulStep >= kHistory) {
            const unsigned uAncestor = m_abLabel[m_uBest];
            for (unsigned k = 0; k < kWidth; ++k) {
                if (m_abLabel[k] != uAncestor) m_aCost[k / kLanes][k % kLanes] = kDead;
            }
            Commit(ulStep - kCommitSpan, uAncestor);
        }
        for (unsigned k = 0; k < kWidth; ++k) m_abLabel[k] = static_cast<BYTE>(k);
    }

    // Traces slot uSlot of step ulStep back to the last committed step and
    // emits the codes of that path.
    void Commit(ULONG ulStep, unsigned uSlot) {
        const auto uLength = static_cast<unsigned>(ulStep - m_ulCommitted);
        int32_t alPath[kHistory];
        for (unsigned k = uLength; k-- > 0;) {
            const unsigned uRow = (m_ulCommitted + 1 + k) % kHistory;
            alPath[k] = m_ausHistValue[uRow][uSlot];
            uSlot = m_abHistParent[uRow][uSlot];
        }
        for (unsigned k = 0; k < uLength; ++k) {
            Emit(m_ulCommitted + k, m_lCommittedValue, alPath[k]);
            m_lCommittedValue = alPath[k];
        }
        m_ulCommitted = ulStep;
    }

    // Writes the code that moves running value lFrom to lTo (equal, or a
    // power of two apart) as code i of the channel.
    void Emit(ULONG i, int32_t lFrom, int32_t lTo) {
        const int32_t d = lTo - lFrom;
        unsigned k = Format::kMaxExponent;
        bool fDown = lFrom < Format::kHalf;  // the no-change code: largest step, blocked direction
        if (d != 0) {
            k = static_cast<unsigned>(std::countr_zero(static_cast<uint32_t>(d < 0 ? -d : d)));
            fDown = d < 0;
        }
        const ULONG t = m_track.ulFirstCode + i * m_track.ulCodeStep;
        const unsigned uNibble = f16Bit ? k : k | (fDown ? 8U : 0U);
        m_block.pbCodes[t / 2] |= static_cast<BYTE>(uNibble << (4 * (t & 1U)));
        if constexpr (f16Bit) {
            m_block.pbCodes[m_block.ulCodeCount + t / 8] |= static_cast<BYTE>((fDown ? 1U : 0U) << (t & 7U));
        }
        if (m_block.pusTrace != nullptr) m_block.pusTrace[t] = static_cast<uint16_t>(lTo);
    }

    const WdfTrack &m_track;
    const WdfSearchBlock &m_block;

    // Survivors after the last step, best rank first; dead slots cost kDead.
    WdfLanes m_aValue[kGroups];
    WdfLanes m_aCost[kGroups];  // relative to the cheapest survivor
    BYTE m_abLabel[kWidth];     // ancestor slot at the last checkpoint
    unsigned m_uBest = 0;       // the cheapest survivor

    // The last kHistory steps: each survivor's value and its parent's slot.
    uint16_t m_ausHistValue[kHistory][kWidth];
    BYTE m_abHistParent[kHistory][kWidth];

    ULONG m_ulCommitted = 0;  // steps whose codes are written
    int32_t m_lCommittedValue = 0;
};

template <bool f16Bit, bool fPair>
void WdfSearchTrack(const WdfTrack &track, const WdfSearchBlock &block, unsigned uLookahead) {
    WdfBeamSearch<f16Bit, fPair, WDF_SEARCH_BEAM_WIDTH>(track, block).Run(uLookahead);
}

}  // namespace

void WdfSearchBeam(const WdfSearchBlock &block, unsigned uLookahead) {
    const ULONG ulBytesPerSample = block.f16Bit ? 2 : 1;
    const ULONG ulChannels = block.usChannels;
    for (ULONG c = 0; c < ulChannels; ++c) {
        WdfTrack track{};
        track.pbFirst = block.pbPcm + ulBytesPerSample * c;
        track.ulStride = ulBytesPerSample * ulChannels * (block.fPac2 ? 2 : 1);
        track.ulPairOffset = ulBytesPerSample * ulChannels;
        track.ulCount = 2 * block.ulCodeCount / ulChannels;
        track.ulFirstCode = c;
        track.ulCodeStep = ulChannels;
        track.ulStart = block.aulFirst[c];
        if (!block.f16Bit) {
            WdfSearchTrack<false, false>(track, block, uLookahead);
        } else if (block.fPac2) {
            WdfSearchTrack<true, true>(track, block, uLookahead);
        } else {
            WdfSearchTrack<true, false>(track, block, uLookahead);
        }
    }
}
