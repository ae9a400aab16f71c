// The thread writes a queue of chunks in order: buffers of a ring of the
// writer's own, which the caller fills by copying, and bytes lent to it,
// written from where they are and given back once written (or when the
// writer fails). A ring buffer is allocated when it is first filled, so a
// short output touches little. Each side wakes the other only when that
// one waits: a hand-over costs a lock, not a system call, while the queue
// is busy.
#include "writer_thread.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace wdftool {

namespace {

class ThreadedPcmWriter final : public PcmWriter {
public:
    using Opener = std::function<std::unique_ptr<PcmWriter>()>;

    ThreadedPcmWriter(unsigned bits, Opener open, WriterThreadBuffers shape)
        : PcmWriter(bits), shape_{std::max(shape.count, 1U), std::max<size_t>(shape.bytes & ~size_t{3}, 4)},
          buffers_(shape_.count) {
        // Termination signals belong to the tool's cleanup thread: this
        // thread never takes one, whatever the caller's mask is.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        try {
            thread_ = std::thread([this, open = std::move(open)]() mutable { Run(std::move(open)); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        std::unique_lock<std::mutex> lock(lock_);
        spaceCv_.wait(lock, [this] { return fOpened_; });
        if (error_) {
            lock.unlock();
            thread_.join();
            std::rethrow_exception(error_);
        }
    }

    ~ThreadedPcmWriter() override {
        if (!thread_.joinable()) return;
        if (fillLength_ > 0 && !fFailed_.load(std::memory_order_acquire)) SubmitFill();
        End(Ending::Abandon);
    }

    void Write(const uint8_t *pb, size_t n) override {
        if (fFailed_.load(std::memory_order_acquire)) ThrowFailure();
        const size_t given = n;
        while (n > 0) {
            if (pFill_ == nullptr) AcquireFill();
            const size_t take = std::min(n, fillCapacity_ - fillLength_);
            std::memcpy(pFill_ + fillLength_, pb, take);
            fillLength_ += take;
            pb += take;
            n -= take;
            if (fillLength_ == fillCapacity_) SubmitFill();
        }
        bytesWritten_ += given;
    }

    void WriteLent(LentBytes bytes) override {
        if (fFailed_.load(std::memory_order_acquire)) ThrowFailure();
        const size_t n = bytes.size();
        if (n == 0) return;
        // What was copied before goes first.
        if (fillLength_ > 0) SubmitFill();
        {
            std::lock_guard<std::mutex> lock(lock_);
            // A writer that has failed has ended: nothing queued now would
            // be written or given back.
            if (error_) std::rethrow_exception(error_);
            queue_.push_back(Chunk{bytes.data(), n, false, std::move(bytes)});
            if (fWriterWaits_) workCv_.notify_one();
        }
        bytesWritten_ += n;
    }

    void Finish() override {
        if (!thread_.joinable()) {
            if (error_) std::rethrow_exception(error_);
            return;
        }
        if (fillLength_ > 0 && !fFailed_.load(std::memory_order_acquire)) SubmitFill();
        End(Ending::Finish);
        if (error_) std::rethrow_exception(error_);
        bytesWritten_ = innerBytes_;
    }

private:
    enum class Ending { None, Finish, Abandon };

    struct Chunk {
        const uint8_t *pb = nullptr;
        size_t n = 0;
        bool fRing = false;  // a ring buffer, free again once written
        LentBytes loan;      // else the bytes lent
    };

    // The writer thread.
    void Run(Opener open) {
        std::unique_ptr<PcmWriter> writer;
        std::exception_ptr failure;
        try {
            writer = open();
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(lock_);
        if (writer) dataOffset_ = writer->dataOffset();
        fOpened_ = true;
        if (failure) {
            Fail(failure, lock);
            return;
        }
        spaceCv_.notify_all();
        for (;;) {
            while (queue_.empty() && ending_ == Ending::None) {
                fWriterWaits_ = true;
                workCv_.wait(lock);
                fWriterWaits_ = false;
            }
            if (!queue_.empty()) {
                Chunk chunk = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                try {
                    writer->Write(chunk.pb, chunk.n);
                } catch (...) {
                    failure = std::current_exception();
                }
                chunk.loan.GiveBack();
                lock.lock();
                if (chunk.fRing) {
                    ++ringWritten_;
                    if (fCallerWaits_) spaceCv_.notify_one();
                }
                if (failure) break;
                continue;
            }
            if (ending_ == Ending::Finish) {
                lock.unlock();
                try {
                    writer->Finish();
                } catch (...) {
                    failure = std::current_exception();
                }
                lock.lock();
                innerBytes_ = writer->bytesWritten();
            }
            break;
        }
        if (failure) Fail(failure, lock);
        lock.unlock();
        writer.reset();  // closes the output here, on its own thread
    }

    // With lock_ held (and still held on return): gives back every loan
    // still queued, which will not be written, then records the failure,
    // so that whoever sees the failure finds the loans back.
    void Fail(std::exception_ptr failure, std::unique_lock<std::mutex> &lock) {
        while (!queue_.empty()) {
            std::deque<Chunk> dropped;
            dropped.swap(queue_);
            lock.unlock();
            while (!dropped.empty()) dropped.pop_front();  // in order, outside the lock
            lock.lock();
        }
        error_ = failure;
        fFailed_.store(true, std::memory_order_release);
        spaceCv_.notify_all();
    }

    [[noreturn]] void ThrowFailure() {
        std::lock_guard<std::mutex> lock(lock_);
        std::rethrow_exception(error_);
    }

    void AcquireFill() {
        std::unique_lock<std::mutex> lock(lock_);
        while (ringSubmitted_ - ringWritten_ >= shape_.count && !error_) {
            fCallerWaits_ = true;
            spaceCv_.wait(lock);
            fCallerWaits_ = false;
        }
        if (error_) std::rethrow_exception(error_);
        const size_t at = static_cast<size_t>(ringSubmitted_ % shape_.count);
        lock.unlock();
        if (!buffers_[at]) buffers_[at] = std::make_unique_for_overwrite<uint8_t[]>(shape_.bytes);
        pFill_ = buffers_[at].get();
        fillLength_ = 0;
        // The first buffer ends where a buffer's length of the output
        // ends, so that every write after it starts and ends on whole
        // pages of a file.
        fillCapacity_ = shape_.bytes;
        if (fills_++ == 0) {
            const size_t room = (shape_.bytes - static_cast<size_t>(dataOffset_ % shape_.bytes)) & ~size_t{3};
            if (room > 0) fillCapacity_ = room;
        }
    }

    void SubmitFill() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            queue_.push_back(Chunk{pFill_, fillLength_, true, LentBytes()});
            ++ringSubmitted_;
            if (fWriterWaits_) workCv_.notify_one();
        }
        pFill_ = nullptr;
        fillLength_ = 0;
    }

    void End(Ending ending) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            ending_ = ending;
            workCv_.notify_one();
        }
        thread_.join();
    }

    const WriterThreadBuffers shape_;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;  // the pointers change on the caller's side only
    // The caller's side.
    uint8_t *pFill_ = nullptr;
    size_t fillLength_ = 0, fillCapacity_ = 0;
    uint64_t fills_ = 0;
    // Shared, under lock_.
    std::mutex lock_;
    std::condition_variable workCv_;   // the thread waits for a chunk or the end
    std::condition_variable spaceCv_;  // the caller waits for a free buffer, the opening or a failure
    std::deque<Chunk> queue_;
    uint64_t ringSubmitted_ = 0, ringWritten_ = 0;
    bool fWriterWaits_ = false, fCallerWaits_ = false;
    Ending ending_ = Ending::None;
    bool fOpened_ = false;
    std::exception_ptr error_;
    std::atomic<bool> fFailed_{false};  // error_ is set: a Write looks without the lock
    uint64_t innerBytes_ = 0;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<PcmWriter> OpenOnWriterThread(unsigned bits, std::function<std::unique_ptr<PcmWriter>()> open,
                                              WriterThreadBuffers buffers) {
    return std::make_unique<ThreadedPcmWriter>(bits, std::move(open), buffers);
}

}  // namespace wdftool
