// Every call that the platform may fail, failed in turn: the k-th memory
// call of the kernel stand-in (DosAllocMem or DosSetMem), and the k-th call
// of the child storage system (failed, read short, written short, or the
// device gone from then on), over two kinds of run:
//
// - the messages of the MMIO layer through MMIOENTRY, in one whole sequence
//   of record, play, seek, append and identify for a file of each kind.
//   Every result must be one that a failing platform allows, nothing may be
//   reported written that is not in the file, every byte read must be the
//   file's own PCM, and a read fails rather than answer 0 when the child
//   failed before it delivered anything;
// - an application's recording and playback through the MMIO calls, with a
//   script of reads and seeks. A write that reports a whole block put it in
//   the file, a read delivers exactly the PCM at its position, a seek that
//   succeeds lands where the linear definition says, and after a child
//   failure a read answers 0 only at the end of the data.
//
// After every disturbed run the same run must work again undisturbed, and
// the live memory objects must return to where they were.
//
// The test command runs every k for three kinds of file and the
// application's run; WDF_FULL_SWEEP=1 runs every kind with more read sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "block_choice.h"
#include "byte_order.h"
#include "codec.h"
#include "fault_storage.h"
#include "handlers.h"
#include "hostile_files.h"
#include "ioproc_file.h"
#include "oskernel_test.h"
#include "wdf_builders.h"
#include "wdf_layout.h"

namespace wdftest {
namespace {

constexpr char kRecordName[] = "SWEEPREC.WDF";
constexpr char kPlayName[] = "SWEEPPLAY.WDF";
constexpr char kApplicationName[] = "SWEEPAPP.WDF";

// True when WDF_FULL_SWEEP=1: every sweep runs over every case instead of
// the bounded set the test command uses.
bool FullSweep() {
    const char *psz = std::getenv("WDF_FULL_SWEEP");
    return psz != nullptr && psz[0] == '1';
}

// What the sequence needs to know, worked out before any fault is armed
// (the test's own codec calls would otherwise count as memory calls).
struct Expectations {
    const FileKind *pKind = nullptr;
    SampleFile sample;                 // the file played
    Bytes decoded;                     // all its PCM
    std::vector<Bytes> recordPcm;      // what is recorded, one write each
    std::vector<Bytes> recordBlocks;   // the blocks those writes make
    MMAUDIOHEADER recordHeader{};
    MMAUDIOHEADER playHeader{};        // what get header reports for the played file
    size_t cbReadChunk = 1000;
};

// How a run may be disturbed.
struct Disturbance {
    bool fActive = false;   // false: the clean run, where everything must succeed
    bool fLasting = false;  // every call from the chosen one on fails
    bool fChild = false;    // the child storage system is disturbed (else memory)
};

bool IsDecodeFromABlockStart(const Expectations &e, const Bytes &got) {
    if (got.empty()) return true;
    for (uint64_t start : e.sample.starts) {
        if (Slice(e.decoded, start, got.size()) == got) return true;
    }
    return false;
}

// Reads until two reads in a row bring nothing; each read must be a
// multiple of 4 and no more than asked. A read fails (-1) only when the
// child failed before it delivered anything.
Bytes ReadToTheEnd(IOProcFile &session, size_t cbChunk, const Disturbance &d) {
    Bytes all, piece;
    int cZeros = 0;
    for (int i = 0; i < 10000 && cZeros < 2; ++i) {
        const LONG lGot = session.Read(cbChunk, &piece);
        EXPECT_GE(lGot, d.fActive && d.fChild ? MMIO_ERROR : 0);
        EXPECT_TRUE(lGot % 4 == 0 || lGot == MMIO_ERROR) << lGot;
        EXPECT_LE(lGot, static_cast<LONG>(cbChunk & ~size_t{3}));
        if (lGot <= 0) {
            ++cZeros;
            continue;
        }
        cZeros = 0;
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

void RecordStep(const Expectations &e, FOURCC fccStorage, const Disturbance &d) {
    SCOPED_TRACE("record");
    const LONG lLive = DosTestLiveMemObjects();
    mmioMemFileRemove(kRecordName);
    std::vector<LONG> results;
    bool fHadRecord = false;
    LONG lClose = MMIO_ERROR;
    {
        IOProcFile rec;
        const LONG lOpen = rec.Open(kRecordName, MMIO_WRITE | MMIO_CREATE, fccStorage);
        EXPECT_TRUE(lOpen == 0 || (d.fActive && lOpen == MMIO_ERROR)) << lOpen;
        EXPECT_EQ(rec.IsOpen(), lOpen == 0);
        fHadRecord = rec.IsOpen();
        const bool fChild = fHadRecord && rec.HasChild();
        EXPECT_TRUE(fChild || d.fActive);
        const LONG lSet = rec.SetHeader(e.recordHeader);
        EXPECT_EQ(lSet, fChild ? 40 : 0);
        bool fBroken = false;
        for (size_t i = 0; i < e.recordPcm.size(); ++i) {
            const LONG lWrote = rec.Write(e.recordPcm[i]);
            const auto lFull = static_cast<LONG>(e.recordBlocks[i].size());
            if (fBroken) {
                EXPECT_EQ(lWrote, MMIO_ERROR) << "a write after a partial one was not refused";
            } else if (!d.fActive) {
                EXPECT_EQ(lWrote, lFull);
            } else {
                EXPECT_TRUE(lWrote == 0 || lWrote == MMIO_ERROR || (lWrote > 0 && lWrote <= lFull)) << lWrote;
                EXPECT_TRUE(d.fChild || lWrote == 0 || lWrote == lFull) << "memory faults cannot shorten a write";
            }
            if (lWrote > 0 && lWrote < lFull) fBroken = true;
            results.push_back(lWrote);
        }
        MMAUDIOHEADER got{};
        EXPECT_EQ(rec.GetHeader(&got), fHadRecord ? 40 : 0);
        // A child failure in the header rewrite or the child's close makes
        // close answer -1; nothing else may.
        lClose = rec.Close();
        if (!fHadRecord) {
            EXPECT_EQ(lClose, MMIO_ERROR);
        } else if (!d.fChild) {
            EXPECT_EQ(lClose, 0);
        } else {
            EXPECT_TRUE(lClose == 0 || lClose == MMIO_ERROR) << lClose;
        }
        EXPECT_EQ(rec.Close(), MMIO_ERROR) << "a second close";
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind by the recording";

    // Nothing reported written may be missing, and nothing else may be there.
    Bytes file;
    const LONG lSize = mmioMemFileGet(kRecordName, nullptr, 0);
    if (lSize > 0) {
        file.resize(static_cast<size_t>(lSize));
        mmioMemFileGet(kRecordName, file.data(), lSize);
    }
    Bytes body;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] > 0) {
            body.insert(body.end(), e.recordBlocks[i].begin(),
                        e.recordBlocks[i].begin() + static_cast<std::ptrdiff_t>(results[i]));
        }
    }
    if (file.size() < WDF_FILE_HEADER_SIZE || !WdfCheckFileHeader(file.data(), WDF_FILE_HEADER_SIZE)) {
        EXPECT_TRUE(d.fActive) << "the recording has no valid header";
        EXPECT_TRUE(body.empty()) << "blocks reported written into a file without a header";
        return;
    }
    EXPECT_EQ(Slice(file, WDF_FILE_HEADER_SIZE, file.size()), body)
        << "the blocks behind the header are not exactly those reported written: file of " << file.size()
        << " bytes, " << body.size() << " reported; results " << ::testing::PrintToString(results);
    const ULONG ulData = WdfGetLe32(file.data() + 40);
    const ULONG ulRiff = WdfGetLe32(file.data() + 4);
    if (d.fChild && lClose != 0) {
        // The closing header write may itself have failed, leaving the one
        // set header wrote (data size 0), whole or in part.
        EXPECT_TRUE(ulData == body.size() || ulData == 0) << ulData;
        EXPECT_TRUE(ulRiff == body.size() + 36 || ulRiff == 36) << ulRiff;
    } else {
        // A close that answered 0 saved the header.
        EXPECT_EQ(ulData, body.size()) << "data size";
        EXPECT_EQ(ulRiff, body.size() + 36) << "RIFF size";
    }
}

void PlayAndSeekStep(const Expectations &e, FOURCC fccStorage, const Disturbance &d) {
    SCOPED_TRACE("play and seek");
    const LONG lLive = DosTestLiveMemObjects();
    {
        IOProcFile play;
        const LONG lOpen = play.Open(kPlayName, MMIO_READ, fccStorage);
        EXPECT_TRUE(lOpen == 0 || (d.fActive && lOpen == MMIO_ERROR)) << lOpen;
        if (lOpen != 0) {
            EXPECT_FALSE(play.IsOpen());
            Bytes got;
            EXPECT_EQ(play.Read(4096, &got), MMIO_ERROR) << "read after a refused open";
            EXPECT_EQ(play.Seek(0, MMIO_SEEK_SET), MMIO_ERROR) << "seek after a refused open";
            EXPECT_EQ(play.Close(), MMIO_ERROR);
            EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "a refused open left memory objects";
            return;
        }
        MMAUDIOHEADER header{};
        EXPECT_EQ(play.GetHeader(&header), 40);
        EXPECT_EQ(std::memcmp(&header, &e.playHeader, sizeof header), 0) << "header differs";

        const Bytes all = ReadToTheEnd(play, e.cbReadChunk, d);
        if (!d.fActive || !d.fLasting) {
            EXPECT_EQ(all, e.decoded) << "a single failure lost or changed PCM";
        } else {
            EXPECT_EQ(all, Slice(e.decoded, 0, all.size())) << "PCM before a lasting failure is not the file's";
        }

        // Seeks to every block start, into blocks and past the end, each
        // followed by a read of one block.
        const SampleFile &s = e.sample;
        struct Target {
            LONG lOffset;
            LONG lOrigin;
            size_t block;  // the block that holds it; s.blocks.size() for the end
        };
        std::vector<Target> targets;
        for (size_t b = 0; b < s.blocks.size(); ++b) {
            targets.push_back({static_cast<LONG>(s.starts[b]), MMIO_SEEK_SET, b});
            targets.push_back({static_cast<LONG>(s.starts[b] + 100), MMIO_SEEK_SET, b});
        }
        targets.push_back({static_cast<LONG>(s.Total() + 5000), MMIO_SEEK_SET, s.blocks.size()});
        targets.push_back({1, MMIO_SEEK_END, s.blocks.size() - 1});
        targets.push_back({0, MMIO_SEEK_SET, 0});
        for (const Target &t : targets) {
            const LONG lExpected = static_cast<LONG>(t.block < s.blocks.size() ? s.starts[t.block] : s.Total());
            const LONG lGot = play.Seek(t.lOffset, t.lOrigin);
            EXPECT_TRUE(lGot == lExpected || (d.fActive && lGot == MMIO_ERROR))
                << "seek to " << t.lOffset << " from " << t.lOrigin << " gave " << lGot;
            const size_t cbBlock = t.block < s.blocks.size() ? s.pcm[t.block].size() : 4096;
            Bytes got;
            LONG lRead = play.Read(cbBlock, &got);
            if (lGot == lExpected && lRead <= 0 && d.fActive && !d.fLasting) lRead = play.Read(cbBlock, &got);
            EXPECT_GE(lRead, d.fActive && d.fChild ? MMIO_ERROR : 0);
            if (lGot == lExpected) {
                EXPECT_EQ(got, Slice(e.decoded, static_cast<uint64_t>(lExpected), got.size()))
                    << "read after the seek is not the block's PCM";
                if (!d.fActive || !d.fLasting) {
                    EXPECT_EQ(got.size(), t.block < s.blocks.size() ? cbBlock : 0u) << "read after the seek";
                }
            } else {
                EXPECT_TRUE(IsDecodeFromABlockStart(e, got)) << "read after a failed seek delivered other PCM";
            }
        }
        EXPECT_EQ(play.Close(), 0);
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind by playing";
}

// The played file opened for reading and writing: a read, one block
// appended, close. The old blocks stay, the new one is there exactly as far
// as the write said, and the header counts what is behind it.
void AppendStep(const Expectations &e, FOURCC fccStorage, const Disturbance &d) {
    SCOPED_TRACE("append");
    const LONG lLive = DosTestLiveMemObjects();
    SetMemFile(kRecordName, e.sample.bytes);
    LONG lWrote = 0;
    LONG lClose = 0;
    {
        IOProcFile rw;
        const LONG lOpen = rw.Open(kRecordName, MMIO_READWRITE, fccStorage);
        EXPECT_TRUE(lOpen == 0 || (d.fActive && lOpen == MMIO_ERROR)) << lOpen;
        if (lOpen == 0) {
            Bytes got;
            const LONG lGot = rw.Read(1000, &got);
            EXPECT_TRUE(lGot == 1000 || (d.fActive && lGot <= 1000)) << lGot;
            EXPECT_EQ(got, Slice(e.decoded, 0, got.size()));
            lWrote = rw.Write(e.recordPcm[0]);
            const auto lFull = static_cast<LONG>(e.recordBlocks[0].size());
            EXPECT_TRUE(lWrote == lFull || (d.fActive && lWrote <= lFull)) << lWrote;
            EXPECT_TRUE(d.fChild || lWrote == 0 || lWrote == lFull);
            lClose = rw.Close();
            EXPECT_TRUE(lClose == 0 || (d.fChild && lClose == MMIO_ERROR)) << lClose;
        }
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind by the append";
    const Bytes file = GetMemFile(kRecordName);
    Bytes expected = e.sample.bytes;
    if (lWrote > 0) {
        expected.insert(expected.end(), e.recordBlocks[0].begin(),
                        e.recordBlocks[0].begin() + static_cast<std::ptrdiff_t>(lWrote));
    }
    ASSERT_EQ(file.size(), expected.size()) << "the file is not its old bytes plus what the write reported";
    EXPECT_EQ(Slice(file, 44, file.size()), Slice(expected, 44, expected.size())) << "blocks changed";
    if (lWrote <= 0) {
        EXPECT_EQ(file, e.sample.bytes) << "an unchanged file changed";
    } else if (!d.fChild || lClose == 0) {
        EXPECT_EQ(WdfGetLe32(file.data() + 40), file.size() - 44) << "data size";
    } else {
        const ULONG ulData = WdfGetLe32(file.data() + 40);
        EXPECT_TRUE(ulData == file.size() - 44 || ulData == e.sample.bytes.size() - 44) << ulData;
    }
}

void IdentifyStep(FOURCC fccStorage, const Disturbance &d) {
    SCOPED_TRACE("identify");
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(kPlayName), 0), 0)
        << "identification by name";
    MMIOINFO info{};
    info.fccIOProc = fccStorage;
    HMMIO hmmio = mmioOpen(const_cast<char *>(kPlayName), &info, MMIO_READ);
    EXPECT_TRUE(hmmio != nullptr || d.fActive);
    if (hmmio == nullptr) return;
    const LONG lGot = MMIOENTRY(nullptr, MMIOM_IDENTIFYFILE, 0, reinterpret_cast<intptr_t>(hmmio));
    EXPECT_TRUE(lGot == 0 || (d.fActive && lGot == MMIO_ERROR)) << lGot;
    mmioClose(hmmio, 0);
}

void RunSequence(const Expectations &e, FOURCC fccStorage, const Disturbance &d) {
    RecordStep(e, fccStorage, d);
    PlayAndSeekStep(e, fccStorage, d);
    AppendStep(e, fccStorage, d);
    IdentifyStep(fccStorage, d);
}

Expectations MakeExpectations(const FileKind &kind, size_t cbReadChunk) {
    Expectations e;
    e.pKind = &kind;
    e.cbReadChunk = cbReadChunk;
    e.sample = MakeSampleFile(kind, {1000, 2000, 600}, 31);
    e.decoded = e.sample.Decoded();
    e.recordHeader = StreamHeader(kind.channels, kind.bits, 22050);
    for (size_t cb : {800, 1600, 400}) {
        e.recordPcm.push_back(MakeTestPcm(kind.bits, kind.channels, cb, 5 + static_cast<uint32_t>(cb)));
        e.recordBlocks.push_back(EncodeBlock(e.recordPcm.back(), kind.channels, kind.bits));
    }
    SetMemFile(kPlayName, e.sample.bytes);
    IOProcFile probe(kPlayName, MMIO_READ, FOURCC_MEM);
    EXPECT_TRUE(probe.IsOpen());
    probe.GetHeader(&e.playHeader);
    return e;
}

// ---- An application's recording and playback -----------------------------

// What the blocks of a recording decode to: the blocks each write reported
// whole, in order (a block written in part is cut short, which the read
// path drops). Worked out from the stream, without the codec: the sweep
// fails memory calls while it runs.
struct Truth {
    Bytes pcm;
    std::vector<ULONG> starts{0};
};

// Plays a file, checking every answer against the truth. The position is
// known from the start, after every read, and after every seek that
// succeeds; a failed seek leaves it unknown until the next good one.
class CheckedPlayer {
public:
    CheckedPlayer(HMMIO h, const Truth &truth, bool fChildFaults) : h_(h), truth_(truth), fChildFaults_(fChildFaults) {}

    void Read(LONG lCount) {
        Bytes buffer(static_cast<size_t>(lCount));
        const LONG lGot = mmioRead(h_, reinterpret_cast<char *>(buffer.data()), lCount);
        ASSERT_GE(lGot, MMIO_ERROR);
        ASSERT_LE(lGot, lCount & ~3);
        if (lGot < 0 || !pos_) return;  // a failure, reported as one
        const size_t at = *pos_;
        ASSERT_LE(at + static_cast<size_t>(lGot), truth_.pcm.size()) << "read past the end at " << at;
        EXPECT_EQ(Slice(buffer, 0, static_cast<size_t>(lGot)), Slice(truth_.pcm, at, static_cast<size_t>(lGot)))
            << "read at " << at;
        // Short memory may end a read with nothing; a child failure may not
        // pass for the end of the data.
        if (lGot == 0 && fChildFaults_) {
            EXPECT_EQ(at, truth_.pcm.size()) << "0 before the end";
        }
        *pos_ += static_cast<ULONG>(lGot);
    }

    // Reads on to the end of the data, or for a bounded number of reads.
    void ReadOn(int iMaxReads) {
        for (int i = 0; i < iMaxReads && !(pos_ && *pos_ == truth_.pcm.size()); ++i) Read(4096);
    }

    void Seek(LONG lOffset, LONG lOrigin) {
        if (lOrigin == MMIO_SEEK_CUR && !pos_) return;  // nothing to be relative to
        const ULONG ulTotal = truth_.starts.back();
        ULONG ulTarget = static_cast<ULONG>(lOffset);
        if (lOrigin == MMIO_SEEK_CUR) ulTarget = *pos_ + static_cast<ULONG>(lOffset);
        if (lOrigin == MMIO_SEEK_END) ulTarget = ulTotal - static_cast<ULONG>(lOffset);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const LONG lGot = mmioSeek(h_, lOffset, lOrigin);
            if (lGot < 0) {
                pos_.reset();
                if (lOrigin == MMIO_SEEK_CUR) return;
                continue;  // an application tries once more
            }
            const ULONG ulExpected = truth_.starts[ChooseLinearly(truth_.starts, ulTarget)];
            EXPECT_EQ(lGot, static_cast<LONG>(ulExpected)) << "seek to " << ulTarget;
            pos_ = static_cast<ULONG>(lGot);
            return;
        }
    }

private:
    HMMIO h_;
    const Truth &truth_;
    bool fChildFaults_;
    std::optional<ULONG> pos_ = 0;
};

// Records a stream through the MMIO calls and plays the file back.
class ApplicationRun {
public:
    ApplicationRun() : stream_(MakeEncodedStream(2, 16, {4096, 4096, 8192, 4096, 2048, 4096}, 314)) {}

    void operator()(FOURCC fccStorage, const Disturbance &d) const {
        SCOPED_TRACE("record and play through the MMIO calls");
        const LONG lLiveBefore = DosTestLiveMemObjects();
        mmioMemFileRemove(kApplicationName);
        std::vector<LONG> writes;
        USHORT usClose = 0;
        if (HMMIO h = OpenThroughMmio(kApplicationName, MMIO_CREATE | MMIO_WRITE, fccStorage)) {
            MMAUDIOHEADER header = StreamHeader(2, 16, 44100);
            LONG lPut = 0;
            mmioSetHeader(h, &header, 40, &lPut, 0, 0);
            for (const Bytes &pcm : stream_.pcm) {
                writes.push_back(mmioWrite(h, reinterpret_cast<const char *>(pcm.data()), static_cast<LONG>(pcm.size())));
            }
            // Only a child failure in the header rewrite or the child's own
            // close makes close fail; then it says so.
            usClose = mmioClose(h, 0);
            EXPECT_TRUE(usClose == 0 || (d.fChild && FaultTriggered())) << usClose;
        } else {
            EXPECT_TRUE(d.fActive) << "the recording did not open";
        }
        ASSERT_EQ(DosTestLiveMemObjects(), lLiveBefore) << "after recording";
        if (!d.fActive) {
            ASSERT_EQ(writes.size(), stream_.blocks.size());
            for (size_t i = 0; i < writes.size(); ++i) {
                EXPECT_EQ(writes[i], static_cast<LONG>(stream_.blocks[i].size())) << "write " << i;
            }
        }
        const LONG lSize = mmioMemFileGet(kApplicationName, nullptr, 0);
        if (lSize < 0) {
            for (LONG w : writes) EXPECT_LE(w, 0) << "a block was reported but there is no file";
            return;
        }
        const Bytes recorded = GetMemFile(kApplicationName);
        const Truth truth = CheckRecording(recorded, writes);
        if (usClose == 0 && recorded.size() >= 44) {
            EXPECT_EQ(GetLe32At(recorded, 40), recorded.size() - 44) << "a close that answered 0 saved the header";
        }

        if (HMMIO h = OpenThroughMmio(kApplicationName, MMIO_READ, fccStorage)) {
            CheckedPlayer player(h, truth, d.fChild || !d.fActive);
            player.Read(4096);
            player.Read(4096);
            player.Read(1000);
            player.Seek(5000, MMIO_SEEK_SET);
            player.Read(4096);
            player.Read(3000);
            player.Seek(0, MMIO_SEEK_END);
            player.Read(4096);
            player.Seek(-9000, MMIO_SEEK_CUR);
            player.ReadOn(20);
            player.Seek(0, MMIO_SEEK_SET);
            player.ReadOn(40);
            EXPECT_EQ(mmioClose(h, 0), 0);
        } else {
            EXPECT_TRUE(d.fActive) << "the recording does not open for playing";
        }
        EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore) << "after playing";
    }

private:
    // Every write that reported a whole block put it there, in order; one
    // that reported part of a block put that part there and ended the
    // recording; the others put nothing. Returns what the whole blocks
    // decode to.
    Truth CheckRecording(const Bytes &recorded, const std::vector<LONG> &writes) const {
        Truth truth;
        if (recorded.size() < 44) {
            for (LONG w : writes) EXPECT_LE(w, 0) << "a block was reported but the file holds no header";
            return truth;
        }
        EXPECT_TRUE(WdfCheckFileHeader(recorded.data(), 44)) << "the recording's header";
        Bytes expected;
        bool fBroken = false;
        for (size_t i = 0; i < writes.size(); ++i) {
            const Bytes &block = stream_.blocks[i];
            if (fBroken) {
                EXPECT_LE(writes[i], 0) << "write " << i << " behind an incomplete block";
                continue;
            }
            if (writes[i] == static_cast<LONG>(block.size())) {
                expected.insert(expected.end(), block.begin(), block.end());
                truth.pcm.insert(truth.pcm.end(), stream_.decoded[i].begin(), stream_.decoded[i].end());
                truth.starts.push_back(static_cast<ULONG>(truth.pcm.size()));
            } else if (writes[i] > 0) {
                EXPECT_LT(writes[i], static_cast<LONG>(block.size()));
                expected.insert(expected.end(), block.begin(), block.begin() + writes[i]);
                fBroken = true;
            }
        }
        EXPECT_EQ(ToHex(Slice(recorded, 44, recorded.size() - 44)), ToHex(expected));
        return truth;
    }

    EncodedStream stream_;
};

// ---- The sweeps ------------------------------------------------------------

// A run to disturb: given the storage system for the child, and how it is
// disturbed.
using SweptRun = std::function<void(FOURCC, const Disturbance &)>;

std::vector<const FileKind *> SweptKinds() {
    std::vector<const FileKind *> kinds;
    for (const FileKind &kind : kFileKinds) {
        // The bounded sweep takes one kind of each decoder: 8-bit, PACK, PAC2.
        const std::string name = kind.name;
        if (FullSweep() || name == "stereo8" || name == "mono16" || name == "stereo16_pac2") kinds.push_back(&kind);
    }
    return kinds;
}

std::vector<size_t> ReadChunks() {
    if (FullSweep()) return {4, 1000, 4099, 65536};
    return {1000};
}

// Fails every memory call of the run in turn, once and from then on.
void SweepMemoryCalls(const SweptRun &run) {
    const LONG lLive = DosTestLiveMemObjects();
    const ULONG ulBefore = DosTestMemCallCount();
    run(FOURCC_MEM, {});
    const ULONG ulCalls = DosTestMemCallCount() - ulBefore;
    ASSERT_GE(ulCalls, 10u) << "the run makes memory calls";
    for (ULONG fEvery = 0; fEvery <= 1; ++fEvery) {
        for (ULONG k = 1; k <= ulCalls; ++k) {
            SCOPED_TRACE((fEvery ? "every memory call from " : "memory call ") + std::to_string(k) + " of " +
                         std::to_string(ulCalls) + " fails");
            DosTestFailMemCall(k, fEvery);
            run(FOURCC_MEM, {true, fEvery != 0, false});
            DosTestFailMemCall(0, 0);
            // The same file works again once memory is back.
            run(FOURCC_MEM, {});
            ASSERT_EQ(DosTestLiveMemObjects(), lLive);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Fails, or cuts short, every child call of the run in turn.
void SweepChildCalls(const SweptRun &run) {
    struct Mode {
        const char *name;
        FaultPlan::Kind kind;
        USHORT usCounted;  // the calls that k counts (0: all)
        bool fLasting;
    } modes[] = {
        {"fails", FaultPlan::Kind::Fail, 0, false},
        {"fails, and every call after it", FaultPlan::Kind::FailEvery, 0, true},
        {"reads short", FaultPlan::Kind::ShortRead, MMIOM_READ, false},
        {"writes short", FaultPlan::Kind::ShortWrite, MMIOM_WRITE, false},
        {"fails, and every write after it", FaultPlan::Kind::FailEveryWrite, MMIOM_WRITE, false},
    };
    const LONG lLive = DosTestLiveMemObjects();
    ClearFaultPlan();
    run(kFaultStorage, {});
    ASSERT_GT(FaultCallCount(MMIOM_READ), 10u) << "the run reads";
    ASSERT_GT(FaultCallCount(MMIOM_WRITE), 6u) << "the run writes";
    for (const Mode &mode : modes) {
        const ULONG ulCalls = FaultCallCount(mode.usCounted);
        ASSERT_GE(ulCalls, 3u) << mode.name;
        for (ULONG k = 1; k <= ulCalls; ++k) {
            SCOPED_TRACE(std::string("child call ") + std::to_string(k) + " of " + std::to_string(ulCalls) + " " +
                         mode.name);
            {
                FaultPlanGuard guard({k, mode.kind, mode.usCounted});
                run(kFaultStorage, {true, mode.fLasting, true});
                EXPECT_TRUE(FaultTriggered());
            }
            // The same file works again once the child does.
            run(kFaultStorage, {});
            ASSERT_EQ(DosTestLiveMemObjects(), lLive);
            if (::testing::Test::HasFailure()) return;
        }
        // Counts restart with each plan: count again for the next mode.
        ClearFaultPlan();
        run(kFaultStorage, {});
    }
}

class FaultSweep : public ::testing::Test {
protected:
    void SetUp() override {
        InstallWdfIOProc();
        InstallFaultStorage();
        DosTestFailMemCall(0, 0);
    }
    void TearDown() override {
        DosTestFailMemCall(0, 0);
        ClearFaultPlan();
        mmioMemFileRemove(kRecordName);
        mmioMemFileRemove(kPlayName);
        mmioMemFileRemove(kApplicationName);
    }

    // Sweeps the message sequence for every kind and read size, then the
    // application's run.
    void SweepEveryRun(void (*pfnSweep)(const SweptRun &)) {
        for (const FileKind *pKind : SweptKinds()) {
            for (size_t cbChunk : ReadChunks()) {
                SCOPED_TRACE(std::string(pKind->name) + ", reads of " + std::to_string(cbChunk));
                const Expectations e = MakeExpectations(*pKind, cbChunk);
                pfnSweep([&e](FOURCC fccStorage, const Disturbance &d) { RunSequence(e, fccStorage, d); });
                if (HasFailure()) return;
            }
        }
        const ApplicationRun application;
        pfnSweep([&application](FOURCC fccStorage, const Disturbance &d) { application(fccStorage, d); });
    }
};

TEST_F(FaultSweep, EveryMemoryCallFailsInTurn) { SweepEveryRun(SweepMemoryCalls); }

TEST_F(FaultSweep, EveryChildCallFailsInTurn) { SweepEveryRun(SweepChildCalls); }

}  // namespace
}  // namespace wdftest
