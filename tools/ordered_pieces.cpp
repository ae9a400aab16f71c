// Pieces are numbered from 0 and taken by the workers in that order from
// one counter, so every handle moves forward only and walks the file's
// block headers once. Piece i is filled into buffer i % slots, which is
// free once piece i - slots has been handed on: that alone bounds what is
// in flight, whatever the length of the stretch. A piece that cannot be
// filled ends the pipeline when its turn comes: the caller reads on from
// it alone, with all the memory back, so that what it then meets is what
// a single thread meets (memory may have run short only because several
// threads held it).
#include "ordered_pieces.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace wdftool {

namespace {

class PiecePipeline {
public:
    PiecePipeline(const PieceLayout &layout, const PieceFiller &fill, uint64_t pieces, size_t slots)
        : layout_(layout), fill_(fill), pieces_(pieces), slots_(slots), ready_(slots, 0),
          failed_(slots, 0) {}

    ~PiecePipeline() { StopAndJoin(); }

    // Takes the buffers; false when not even one can be had.
    bool Allocate() {
        for (size_t s = 0; s < slots_; ++s) {
            try {
                // 16-bit storage keeps pieces aligned for 16-bit sinks.
                buffers_.push_back(std::make_unique_for_overwrite<int16_t[]>((layout_.pieceBytes + 1) / 2));
            } catch (const std::bad_alloc &) {
                break;
            }
        }
        slots_ = buffers_.size();
        ready_.resize(slots_);
        failed_.resize(slots_);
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
    uint64_t HandOn(const PieceTaker &take) {
        for (uint64_t i = 0; i < pieces_; ++i) {
            const size_t slot = static_cast<size_t>(i % slots_);
            {
                std::unique_lock<std::mutex> lock(lock_);
                filledCv_.wait(lock, [&] { return ready_[slot] == i + 1; });
                if (failed_[slot]) return PieceStart(i);
            }
            // The buffer stays this thread's until handed_ passes it.
            take(PieceStart(i), reinterpret_cast<const uint8_t *>(buffers_[slot].get()), PieceLength(i));
            {
                std::lock_guard<std::mutex> lock(lock_);
                ++handed_;
            }
            freedCv_.notify_all();
        }
        return layout_.end;
    }

    void StopAndJoin() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            fStop_ = true;
        }
        freedCv_.notify_all();
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    uint64_t PieceStart(uint64_t i) const { return layout_.start + i * layout_.pieceBytes; }
    size_t PieceLength(uint64_t i) const {
        return static_cast<size_t>(std::min<uint64_t>(layout_.pieceBytes, layout_.end - PieceStart(i)));
    }

    void Work() {
        for (;;) {
            uint64_t i = 0;
            {
                std::unique_lock<std::mutex> lock(lock_);
                if (fStop_ || fFailed_ || next_ >= pieces_) return;
                i = next_++;
                freedCv_.wait(lock, [&] { return fStop_ || i < handed_ + slots_; });
                if (fStop_) return;
            }
            const size_t slot = static_cast<size_t>(i % slots_);
            bool fFilled = false;
            try {
                fFilled = fill_(PieceStart(i), reinterpret_cast<uint8_t *>(buffers_[slot].get()), PieceLength(i));
            } catch (...) {
            }
            {
                std::lock_guard<std::mutex> lock(lock_);
                failed_[slot] = fFilled ? 0 : 1;
                ready_[slot] = i + 1;
                // Pieces after a failed one are never handed on.
                if (!fFilled) fFailed_ = true;
            }
            filledCv_.notify_all();
            if (!fFilled) return;
        }
    }

    const PieceLayout &layout_;
    const PieceFiller &fill_;
    const uint64_t pieces_;
    size_t slots_;
    std::vector<std::unique_ptr<int16_t[]>> buffers_;

    std::mutex lock_;
    std::condition_variable filledCv_, freedCv_;
    std::vector<uint64_t> ready_;  // per slot: 1 + the piece it holds, 0 for none
    std::vector<char> failed_;     // per slot: its piece could not be filled
    uint64_t next_ = 0;    // the next piece a worker takes
    uint64_t handed_ = 0;  // pieces handed on
    bool fStop_ = false, fFailed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

uint64_t FillPiecesInOrder(const PieceLayout &layout, const PieceFiller &fill, const PieceTaker &take) {
    if (layout.end <= layout.start || layout.pieceBytes == 0) return layout.end;
    const uint64_t pieces = (layout.end - layout.start + layout.pieceBytes - 1) / layout.pieceBytes;
    const uint64_t threads = std::min<uint64_t>(std::max(layout.threads, 1U), pieces);
    const uint64_t slots = std::min<uint64_t>(threads * std::max(layout.piecesPerThread, 1U), pieces);
    PiecePipeline pipeline(layout, fill, pieces, static_cast<size_t>(slots));
    if (!pipeline.Allocate() || !pipeline.Start(static_cast<unsigned>(threads))) return layout.start;
    const uint64_t handedTo = pipeline.HandOn(take);
    pipeline.StopAndJoin();
    return handedTo;
}

}  // namespace wdftool
