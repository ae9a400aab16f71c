// Pieces are numbered from 0 and taken by the workers in that order from
// one counter, so every handle moves forward only and walks the file's
// block headers once. The calling thread readies each piece a little
// ahead of the workers, between hand-overs, so that no worker waits for a
// preparation of the whole stretch. Piece i is filled into buffer
// i % slots, which is free once the loan of piece i - slots has ended:
// that alone bounds what is in flight, whatever the length of the stretch,
// and whoever holds a piece (the writer) holds its buffer. A piece that
// cannot be filled ends the pipeline when its turn comes: the caller reads
// on from it alone, with all the memory back, so that what it then meets
// is what a single thread meets (memory may have run short only because
// several threads held it). A side wakes another only when that one waits.
#include "ordered_pieces.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace wdftool {

namespace {

// Pieces start on 64-byte lines (and so are aligned for 16-bit sinks).
constexpr size_t kAlignment = 64;
constexpr size_t kHugePage = size_t{2} << 20;

class PiecePipeline {
public:
    PiecePipeline(const PieceLayout &layout, const PieceFiller &fill, uint64_t pieces, size_t slots)
        : layout_(layout), fill_(fill), pieces_(pieces), slots_(slots) {}

    ~PiecePipeline() { StopAndJoin(); }

    // Takes the buffers, as many as can be had up to the slots asked for;
    // false when not even one can be had. One block holds them all, in
    // huge pages where the system gives them: a few faults to fill it, not
    // one per 4 KiB, and little to tear down (dropping pages costs every
    // core that ran a thread of the process a flush of its translations).
    bool Allocate() {
        slotBytes_ = (layout_.pieceBytes + kAlignment - 1) / kAlignment * kAlignment;
        for (; slots_ > 0; slots_ /= 2) {
            const size_t bytes = (slotBytes_ * slots_ + kHugePage - 1) / kHugePage * kHugePage;
            storage_.reset(static_cast<uint8_t *>(std::aligned_alloc(kHugePage, bytes)));
            if (storage_) {
                ::madvise(storage_.get(), bytes, MADV_HUGEPAGE);  // a hint: small pages do as well, if slower
                break;
            }
        }
        ready_.assign(slots_, 0);
        failed_.assign(slots_, 0);
        freeFor_.resize(slots_);
        for (size_t s = 0; s < slots_; ++s) freeFor_[s] = s;
        slotWaiters_.assign(slots_, 0);
        slotCvs_ = std::make_unique<std::condition_variable[]>(slots_);
        return slots_ > 0;
    }

    // Starts up to `threads` workers; false when none starts.
    bool Start(unsigned threads) {
        // Termination signals belong to the tool's cleanup thread.
        try {
            threads_.reserve(threads);
        } catch (const std::bad_alloc &) {
            return false;
        }
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        for (unsigned t = 0; t < threads; ++t) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error &) {
                break;
            }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return !threads_.empty();
    }

    // Hands the pieces on in order up to the first that could not be
    // filled; returns where that one starts, or the end.
    uint64_t HandOn(const PiecePreparer &prepare, const PieceTaker &take) {
        uint64_t prepared = 0;
        for (uint64_t i = 0; i < pieces_; ++i) {
            // The workers may run as far ahead as there are buffers.
            for (const uint64_t ahead = std::min<uint64_t>(pieces_, i + slots_); prepared < ahead;) {
                if (prepare) prepare(PieceStart(prepared));
                std::lock_guard<std::mutex> lock(lock_);
                prepared_ = ++prepared;
                if (workersWaiting_ > 0) workCv_.notify_all();
            }
            const size_t slot = static_cast<size_t>(i % slots_);
            {
                std::unique_lock<std::mutex> lock(lock_);
                while (ready_[slot] != i + 1) WaitAsTaker(lock);
                if (failed_[slot]) return PieceStart(i);
                ++lent_;
            }
            take(PieceStart(i), LentBytes(Buffer(slot), PieceLength(i),
                                          [this, i] { GiveBack(i); }));
        }
        return layout_.end;
    }

    // Ends the workers, then waits for every loan to end.
    void StopAndJoin() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            fStop_ = true;
            workCv_.notify_all();
            for (size_t s = 0; s < slotWaiters_.size(); ++s) {
                if (slotWaiters_[s] > 0) slotCvs_[s].notify_all();
            }
        }
        for (std::thread &t : threads_) t.join();
        threads_.clear();
        std::unique_lock<std::mutex> lock(lock_);
        while (lent_ > 0) WaitAsTaker(lock);
    }

private:
    uint8_t *Buffer(size_t slot) const { return storage_.get() + slot * slotBytes_; }
    uint64_t PieceStart(uint64_t i) const { return layout_.start + i * layout_.pieceBytes; }
    size_t PieceLength(uint64_t i) const {
        return static_cast<size_t>(std::min<uint64_t>(layout_.pieceBytes, layout_.end - PieceStart(i)));
    }

    // Under lock_.
    void WaitAsTaker(std::unique_lock<std::mutex> &lock) {
        fTakerWaits_ = true;
        takerCv_.wait(lock);
        fTakerWaits_ = false;
    }
    void WaitAsWorker(std::unique_lock<std::mutex> &lock) {
        ++workersWaiting_;
        workCv_.wait(lock);
        --workersWaiting_;
    }
    // Only the worker that fills a slot next is woken when it is freed.
    void WaitForSlot(std::unique_lock<std::mutex> &lock, size_t slot) {
        ++slotWaiters_[slot];
        slotCvs_[slot].wait(lock);
        --slotWaiters_[slot];
    }

    // The loan of piece i has ended: its buffer is free for piece i + slots.
    void GiveBack(uint64_t i) {
        std::lock_guard<std::mutex> lock(lock_);
        const auto slot = static_cast<size_t>(i % slots_);
        freeFor_[slot] = i + slots_;
        --lent_;
        if (slotWaiters_[slot] > 0) slotCvs_[slot].notify_all();
        if (fTakerWaits_) takerCv_.notify_one();
    }

    void Work() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            if (fStop_ || fFailed_ || next_ >= pieces_) return;
            if (next_ >= prepared_) {
                WaitAsWorker(lock);
                continue;
            }
            const uint64_t i = next_++;
            const size_t slot = static_cast<size_t>(i % slots_);
            while (!fStop_ && freeFor_[slot] != i) WaitForSlot(lock, slot);
            if (fStop_) return;
            lock.unlock();
            bool fFilled = false;
            try {
                fFilled = fill_(PieceStart(i), Buffer(slot), PieceLength(i));
            } catch (...) {
            }
            lock.lock();
            failed_[slot] = fFilled ? 0 : 1;
            ready_[slot] = i + 1;
            // Pieces after a failed one are never handed on.
            if (!fFilled) fFailed_ = true;
            if (fTakerWaits_) takerCv_.notify_one();
            if (!fFilled) return;
        }
    }

    const PieceLayout &layout_;
    const PieceFiller &fill_;
    const uint64_t pieces_;
    size_t slots_;
    size_t slotBytes_ = 0;
    struct Freer {
        void operator()(uint8_t *pb) const { std::free(pb); }
    };
    std::unique_ptr<uint8_t, Freer> storage_;

    std::mutex lock_;
    std::condition_variable workCv_;   // workers wait for a piece readied or the stop
    std::condition_variable takerCv_;  // the calling thread waits for a piece filled or a loan ended
    std::vector<uint64_t> ready_;    // per slot: 1 + the piece it holds, 0 for none
    std::vector<char> failed_;       // per slot: its piece could not be filled
    std::vector<uint64_t> freeFor_;  // per slot: the piece that may be filled into it next
    std::vector<unsigned> slotWaiters_;                  // per slot: workers that wait for it
    std::unique_ptr<std::condition_variable[]> slotCvs_;  // per slot: ... on this
    uint64_t prepared_ = 0;  // pieces readied
    uint64_t next_ = 0;      // the next piece a worker takes
    uint64_t lent_ = 0;      // pieces handed on whose loan has not ended
    unsigned workersWaiting_ = 0;
    bool fTakerWaits_ = false;
    bool fStop_ = false, fFailed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

uint64_t FillPiecesInOrder(const PieceLayout &layout, const PiecePreparer &prepare, const PieceFiller &fill,
                           const PieceTaker &take) {
    if (layout.end <= layout.start || layout.pieceBytes == 0) return layout.end;
    const uint64_t pieces = (layout.end - layout.start + layout.pieceBytes - 1) / layout.pieceBytes;
    const uint64_t threads = std::min<uint64_t>(std::max(layout.threads, 1U), pieces);
    const uint64_t slots = std::min<uint64_t>(threads * std::max(layout.piecesPerThread, 1U), pieces);
    PiecePipeline pipeline(layout, fill, pieces, static_cast<size_t>(slots));
    if (!pipeline.Allocate() || !pipeline.Start(static_cast<unsigned>(threads))) return layout.start;
    const uint64_t handedTo = pipeline.HandOn(prepare, take);
    pipeline.StopAndJoin();
    return handedTo;
}

}  // namespace wdftool
