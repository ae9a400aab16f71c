// Decoded pieces go to the writer thread as loans, uncopied: a piece's
// buffer is not filled again while its bytes are lent, every loan comes
// back (written, or dropped when the writer fails), and the pipeline ends
// only once all of them are back, whatever the taker does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lent_bytes.h"
#include "ordered_pieces.h"
#include "pcm_output.h"
#include "writer_thread.h"

namespace wdftest {
namespace {

using wdftool::FillPiecesInOrder;
using wdftool::LentBytes;
using wdftool::PcmWriter;
using wdftool::PieceLayout;

uint8_t ByteAt(uint64_t position) { return static_cast<uint8_t>(position * 31 + (position >> 8)); }

// Buffers lent to a writer, each with whether and on which thread its
// loan ended.
struct Lender {
    std::vector<std::vector<uint8_t>> buffers;
    std::unique_ptr<std::atomic<bool>[]> back;
    std::vector<std::thread::id> backOn;

    explicit Lender(size_t count) : buffers(count), back(std::make_unique<std::atomic<bool>[]>(count)), backOn(count) {}

    LentBytes Lend(size_t k) {
        return LentBytes(buffers[k].data(), buffers[k].size(), [this, k] {
            backOn[k] = std::this_thread::get_id();
            back[k].store(true);
        });
    }
    // The loan whose bytes pb points into, or -1.
    int Holding(const uint8_t *pb) const {
        for (size_t k = 0; k < buffers.size(); ++k) {
            if (!buffers[k].empty() && pb >= buffers[k].data() && pb < buffers[k].data() + buffers[k].size()) {
                return static_cast<int>(k);
            }
        }
        return -1;
    }
    size_t BackCount() const {
        size_t n = 0;
        for (size_t k = 0; k < buffers.size(); ++k) n += back[k].load() ? 1 : 0;
        return n;
    }
};

// The writer the thread writes to: keeps what it is given, checks that
// lent bytes are still lent while it reads them, and fails at a chosen
// write after waiting at the first one until the test lets it go on.
class RecordingWriter final : public PcmWriter {
public:
    struct Shared {
        const Lender *lender = nullptr;
        std::vector<uint8_t> received;
        int writesUntilFailure = -1;  // -1: never fails
        std::mutex gate;
        std::condition_variable opened;
        bool fGateOpen = true;
        int readAfterLoanEnded = 0;
        uint64_t dataOffset = 0;     // the header the output says it has
        std::vector<size_t> writes;  // the length of every write
    };

    explicit RecordingWriter(Shared &shared) : PcmWriter(16), shared_(shared) { dataOffset_ = shared.dataOffset; }

    void Write(const uint8_t *pb, size_t n) override {
        {
            std::unique_lock<std::mutex> lock(shared_.gate);
            shared_.opened.wait(lock, [&] { return shared_.fGateOpen; });
        }
        if (shared_.writesUntilFailure == 0) throw std::runtime_error("the disk is full");
        if (shared_.writesUntilFailure > 0) --shared_.writesUntilFailure;
        const int k = shared_.lender != nullptr ? shared_.lender->Holding(pb) : -1;
        if (k >= 0 && shared_.lender->back[static_cast<size_t>(k)].load()) ++shared_.readAfterLoanEnded;
        shared_.received.insert(shared_.received.end(), pb, pb + n);
        shared_.writes.push_back(n);
        bytesWritten_ += n;
    }
    void Finish() override {}

private:
    Shared &shared_;
};

std::unique_ptr<PcmWriter> OpenRecording(RecordingWriter::Shared &shared, wdftool::WriterThreadBuffers ring) {
    return wdftool::OpenOnWriterThread(16, [&shared] { return std::make_unique<RecordingWriter>(shared); }, ring);
}

TEST(PieceLoans, CopiedAndLentWritesArriveInOrderAndEveryLoanEndsOnTheWriterThreadOnceWritten) {
    // Sizes of the writes, in order: negative ones are copied (Write),
    // positive ones lent (WriteLent); the ring holds 2 buffers of 64 bytes.
    struct Row {
        const char *name;
        std::vector<int> writes;
    };
    const Row rows[] = {
        {"loans only", {100, 64, 1, 300, 7}},
        {"a part-filled ring buffer goes before the loan", {-10, 50, -3, -5, 20, -1}},
        {"copies longer than the ring between loans", {-200, 30, -129, -64, 64, -300}},
        {"a loan of nothing", {-8, 0, 8}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        size_t loans = 0;
        for (int w : row.writes) loans += w >= 0 ? 1 : 0;
        Lender lender(loans);
        RecordingWriter::Shared shared;
        shared.lender = &lender;
        // Every write's bytes are made before the writer starts.
        std::vector<std::vector<uint8_t>> copies;
        std::vector<uint8_t> expected;
        uint64_t position = 0;
        for (size_t k = 0; int w : row.writes) {
            std::vector<uint8_t> bytes(static_cast<size_t>(std::abs(w)));
            for (uint8_t &b : bytes) b = ByteAt(position++);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            (w < 0 ? copies.emplace_back() : lender.buffers[k++]) = bytes;
        }
        {
            std::unique_ptr<PcmWriter> writer = OpenRecording(shared, {2, 64});
            size_t k = 0, c = 0;
            for (int w : row.writes) {
                if (w < 0) {
                    writer->Write(copies[c].data(), copies[c].size());
                    ++c;
                } else {
                    writer->WriteLent(lender.Lend(k++));
                }
            }
            writer->Finish();
            EXPECT_EQ(writer->bytesWritten(), expected.size());
        }
        EXPECT_EQ(shared.received, expected);
        EXPECT_EQ(shared.readAfterLoanEnded, 0);
        EXPECT_EQ(lender.BackCount(), loans);
        for (size_t k = 0; k < loans; ++k) {
            if (!lender.buffers[k].empty()) {
                EXPECT_NE(lender.backOn[k], std::this_thread::get_id()) << "loan " << k;
            }
        }
    }
}

TEST(PieceLoans, CopiedWritesAfterAHeaderEndOnWholeBuffersOfTheOutput) {
    // The ring holds buffers of 64 bytes; the output's header is dataOffset
    // bytes: the first write ends where 64 bytes of the output end (a
    // multiple of 4 short of it, that cuts no frame), every later one is a
    // whole buffer.
    struct Row {
        uint64_t dataOffset;
        std::vector<size_t> writes;
    };
    const Row rows[] = {
        {0, {64, 64, 64, 8}},
        {44, {20, 64, 64, 52}},
        {54, {8, 64, 64, 64}},      // 10 bytes to the boundary: 8, a whole number of 4-byte frames
        {64 + 44, {20, 64, 64, 52}},
        {62, {64, 64, 64, 8}},      // 2 bytes to the boundary: no room for a frame, so a whole buffer
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("header of " + std::to_string(row.dataOffset) + " bytes");
        RecordingWriter::Shared shared;
        shared.dataOffset = row.dataOffset;
        std::vector<uint8_t> bytes(200);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = ByteAt(k);
        {
            std::unique_ptr<PcmWriter> writer = OpenRecording(shared, {2, 64});
            EXPECT_EQ(writer->dataOffset(), row.dataOffset);
            for (size_t at = 0; at < bytes.size(); at += 40) writer->Write(bytes.data() + at, 40);
            writer->Finish();
        }
        EXPECT_EQ(shared.received, bytes);
        EXPECT_EQ(shared.writes, row.writes);
    }
}

TEST(PieceLoans, AWriterThatFailsGivesBackWhatItHoldsAndTheNextWriteThrowsItsWords) {
    // The first write waits until several loans are queued behind it; the
    // write numbered failAt fails.
    for (const int failAt : {0, 2}) {
        SCOPED_TRACE("failing write " + std::to_string(failAt));
        constexpr size_t kQueued = 6;
        Lender lender(kQueued + 1);
        for (auto &b : lender.buffers) b.assign(32, 0x5A);
        RecordingWriter::Shared shared;
        shared.lender = &lender;
        shared.writesUntilFailure = failAt;
        shared.fGateOpen = false;
        std::unique_ptr<PcmWriter> writer = OpenRecording(shared, {2, 64});
        for (size_t k = 0; k < kQueued; ++k) writer->WriteLent(lender.Lend(k));
        {
            std::lock_guard<std::mutex> lock(shared.gate);
            shared.fGateOpen = true;
        }
        shared.opened.notify_all();
        // Until the failure is seen, writes are taken; then the next one
        // throws, and gives back what it was lent.
        std::string words;
        try {
            for (int tries = 0; tries < 1000000 && words.empty(); ++tries) {
                std::vector<uint8_t> more(16, 1);
                writer->Write(more.data(), more.size());
            }
        } catch (const std::runtime_error &e) {
            words = e.what();
        }
        EXPECT_EQ(words, "the disk is full");
        EXPECT_THROW(writer->WriteLent(lender.Lend(kQueued)), std::runtime_error);
        EXPECT_TRUE(lender.back[kQueued].load());
        EXPECT_EQ(lender.BackCount(), kQueued + 1);
        EXPECT_EQ(shared.received.size(), static_cast<size_t>(failAt) * 32);
        EXPECT_EQ(shared.readAfterLoanEnded, 0);
        EXPECT_THROW(writer->Finish(), std::runtime_error);
    }
}

// Holds the pieces it is lent on a thread of its own and gives them back
// late: each one once `keep` later ones have come, or (fReversed) all it
// holds, newest first, once it holds more than `keep`; the rest when told
// or at the last piece. (Holding a piece for ever would hold its buffer,
// and the pipeline with it.)
class LateGiver {
public:
    LateGiver(size_t keep, bool fReversed, size_t pieces) : keep_(keep), fReversed_(fReversed), pieces_(pieces) {
        thread_ = std::thread([this] { Run(); });
    }
    ~LateGiver() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            fQuit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Take(uint64_t at, LentBytes piece) {
        // The bytes are checked when they come back: still the piece's own.
        std::lock_guard<std::mutex> lock(lock_);
        inbox_.push_back({at, std::move(piece)});
        ++taken_;
        cv_.notify_all();
    }
    void GiveAllBack() {
        std::lock_guard<std::mutex> lock(lock_);
        fAllBack_ = true;
        cv_.notify_all();
    }
    int damaged() const { return damaged_.load(); }

private:
    struct Held {
        uint64_t at;
        LentBytes piece;
    };
    void Run() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            cv_.wait(lock, [&] { return fQuit_ || !inbox_.empty() || (fAllBack_ && !held_.empty()); });
            while (!inbox_.empty()) {
                held_.push_back(std::move(inbox_.front()));
                inbox_.pop_front();
            }
            const bool fAll = fAllBack_ || taken_ == pieces_;
            std::vector<Held> giving;
            const size_t left = fAll || (fReversed_ && held_.size() > keep_) ? 0 : keep_;
            while (held_.size() > left) {
                if (fReversed_) {
                    giving.push_back(std::move(held_.back()));
                    held_.pop_back();
                } else {
                    giving.push_back(std::move(held_.front()));
                    held_.pop_front();
                }
            }
            lock.unlock();
            for (Held &h : giving) {
                for (size_t k = 0; k < h.piece.size(); ++k) {
                    if (h.piece.data()[k] != ByteAt(h.at + k)) {
                        ++damaged_;
                        break;
                    }
                }
                h.piece.GiveBack();
            }
            lock.lock();
            if (fQuit_ && inbox_.empty()) return;
        }
    }

    const size_t keep_;
    const bool fReversed_;
    const size_t pieces_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Held> inbox_, held_;
    size_t taken_ = 0;
    bool fAllBack_ = false, fQuit_ = false;
    std::atomic<int> damaged_{0};
    std::thread thread_;
};

TEST(PieceLoans, APieceIsNotRefilledWhileLentAndThePipelineEndsWithEveryLoanBack) {
    struct Row {
        const char *name;
        unsigned threads;
        unsigned piecesPerThread;
        size_t keep;      // loans held at once
        bool fReversed;   // given back newest first
        int failFill;     // the piece that cannot be filled, -1 for none
        int throwAt;      // the piece whose take throws, -1 for none
    };
    const Row rows[] = {
        {"held a while, given back in order", 3, 2, 3, false, -1, -1},
        {"held as long as the buffers allow", 3, 2, 5, false, -1, -1},
        {"one worker, held as long as the buffers allow", 1, 4, 3, false, -1, -1},
        {"given back newest first", 3, 2, 4, true, -1, -1},
        {"a piece that cannot be filled, with loans out", 3, 2, 4, false, 23, -1},
        {"the taker throws with loans out", 3, 2, 4, true, -1, 17},
    };
    constexpr size_t kPieces = 40;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PieceLayout layout;
        layout.start = 1000;
        layout.pieceBytes = 64;
        layout.end = layout.start + kPieces * layout.pieceBytes - 10;  // a short last piece
        layout.threads = row.threads;
        layout.piecesPerThread = row.piecesPerThread;
        auto startOf = [&](uint64_t k) { return layout.start + k * layout.pieceBytes; };
        const size_t pieces = kPieces;
        std::mutex lock;
        std::vector<uint64_t> prepared;
        std::atomic<uint64_t> lastPrepared{0};
        std::atomic<int> unprepared{0};
        auto prepare = [&](uint64_t at) {
            std::lock_guard<std::mutex> guard(lock);
            prepared.push_back(at);
            lastPrepared.store(at);
        };
        // The buffers lent out now: none of them is to be filled.
        std::mutex lentLock;
        std::vector<const uint8_t *> lent;
        std::atomic<int> filledWhileLent{0};
        auto fill = [&](uint64_t at, uint8_t *pb, size_t n) {
            if (at > lastPrepared.load()) ++unprepared;
            {
                std::lock_guard<std::mutex> guard(lentLock);
                if (std::find(lent.begin(), lent.end(), pb) != lent.end()) ++filledWhileLent;
            }
            if (row.failFill >= 0 && at == startOf(static_cast<uint64_t>(row.failFill))) return false;
            for (size_t k = 0; k < n; ++k) pb[k] = ByteAt(at + k);
            return true;
        };
        std::atomic<size_t> given{0};
        std::vector<uint64_t> order;
        std::vector<size_t> lengths;
        uint64_t reached = 0;
        bool fThrown = false;
        {
            // It gives back all it holds at the last piece it will be lent.
            LateGiver giver(row.keep, row.fReversed, row.failFill >= 0 ? static_cast<size_t>(row.failFill) : pieces);
            auto take = [&](uint64_t at, LentBytes piece) {
                order.push_back(at);
                lengths.push_back(piece.size());
                if (row.throwAt >= 0 && order.size() == static_cast<size_t>(row.throwAt) + 1) {
                    giver.GiveAllBack();
                    throw std::runtime_error("the sink failed");
                }
                ++given;
                {
                    std::lock_guard<std::mutex> guard(lentLock);
                    lent.push_back(piece.data());
                }
                // Counted back before the pipeline sees it back.
                auto held = std::make_shared<LentBytes>(std::move(piece));
                giver.Take(at, LentBytes(held->data(), held->size(), [&, held] {
                    {
                        std::lock_guard<std::mutex> guard(lentLock);
                        lent.erase(std::find(lent.begin(), lent.end(), held->data()));
                    }
                    --given;
                    held->GiveBack();
                }));
            };
            try {
                reached = FillPiecesInOrder(layout, prepare, fill, take);
            } catch (const std::runtime_error &) {
                fThrown = true;
            }
            // Every loan is back by the time the pipeline has ended.
            EXPECT_EQ(given.load(), 0U);
            EXPECT_EQ(giver.damaged(), 0);
        }
        EXPECT_EQ(filledWhileLent.load(), 0);
        EXPECT_EQ(unprepared.load(), 0);
        for (size_t k = 0; k < prepared.size(); ++k) EXPECT_EQ(prepared[k], startOf(k));
        for (size_t k = 0; k < order.size(); ++k) {
            EXPECT_EQ(order[k], startOf(k));
            EXPECT_EQ(lengths[k], std::min<uint64_t>(startOf(k + 1), layout.end) - startOf(k));
        }
        if (row.throwAt >= 0) {
            EXPECT_TRUE(fThrown);
            EXPECT_EQ(order.size(), static_cast<size_t>(row.throwAt) + 1);
        } else if (row.failFill >= 0) {
            EXPECT_EQ(reached, startOf(static_cast<uint64_t>(row.failFill)));
            EXPECT_EQ(order.size(), static_cast<size_t>(row.failFill));
        } else {
            EXPECT_EQ(reached, layout.end);
            EXPECT_EQ(order.size(), pieces);
        }
    }
}

}  // namespace
}  // namespace wdftest
