// The opening of every encoded block.
#include "block_start.h"

#include <algorithm>
#include <cstring>

#include "wdf_layout.h"

// The copy stops at ulLength, so short input is never read past its end. A missing 16-bit sample
// is zero PCM, whose running value is 0x8000 after the sign flip, not 0.
WdfBlockStart WdfBlockStartOf(const BYTE *pbPcm, ULONG ulLength, bool f16Bit) {
    BYTE abFirst[4] = {0, 0, 0, 0};
    std::memcpy(abFirst, pbPcm, std::min<ULONG>(ulLength, f16Bit ? 4 : 2));
    if (f16Bit) return {{WdfRunningValueAt<true>(abFirst), WdfRunningValueAt<true>(abFirst + 2)}};
    return {{abFirst[0], abFirst[1]}};
}

void WdfWriteBlockHeader(BYTE *pbBlock, FOURCC marker, const WdfBlockStart &start, const WdfEncodePlan &plan) {
    // The casts lose nothing, as running values stay within 16 bits.
    const WdfBlockHeader header = {marker, static_cast<USHORT>(start.aulFirst[0]), static_cast<USHORT>(start.aulFirst[1]),
                                   plan.ulCodeCount, plan.ulDirectionCount};
    WdfPackBlockHeader(&header, pbBlock);
}
