// The buffers form a ring: the caller fills buffer `submitted % count`
// while the thread writes buffers `written % count` up to it. A buffer is
// allocated when it is first filled, so a short output touches little.
#include "writer_thread.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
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
          buffers_(shape_.count), lengths_(shape_.count, 0) {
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
            const size_t take = std::min(n, shape_.bytes - fillLength_);
            std::memcpy(pFill_ + fillLength_, pb, take);
            fillLength_ += take;
            pb += take;
            n -= take;
            if (fillLength_ == shape_.bytes) SubmitFill();
        }
        bytesWritten_ += given;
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
        fOpened_ = true;
        if (failure) {
            Fail(failure);
            return;
        }
        spaceCv_.notify_all();
        for (;;) {
            workCv_.wait(lock, [this] { return written_ < submitted_ || ending_ != Ending::None; });
            if (written_ < submitted_) {
                const size_t at = static_cast<size_t>(written_ % shape_.count);
                const uint8_t *pb = buffers_[at].get();
                const size_t n = lengths_[at];
                lock.unlock();
                try {
                    writer->Write(pb, n);
                } catch (...) {
                    failure = std::current_exception();
                }
                lock.lock();
                ++written_;
                if (failure) break;
                spaceCv_.notify_one();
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
        if (failure) Fail(failure);
        lock.unlock();
        writer.reset();  // closes the output here, on its own thread
    }

    // Under lock_.
    void Fail(std::exception_ptr failure) {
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
        spaceCv_.wait(lock, [this] { return submitted_ - written_ < shape_.count || error_; });
        if (error_) std::rethrow_exception(error_);
        const size_t at = static_cast<size_t>(submitted_ % shape_.count);
        lock.unlock();
        if (!buffers_[at]) buffers_[at] = std::make_unique_for_overwrite<uint8_t[]>(shape_.bytes);
        pFill_ = buffers_[at].get();
        fillLength_ = 0;
    }

    void SubmitFill() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            lengths_[static_cast<size_t>(submitted_ % shape_.count)] = fillLength_;
            ++submitted_;
        }
        workCv_.notify_one();
        pFill_ = nullptr;
        fillLength_ = 0;
    }

    void End(Ending ending) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            ending_ = ending;
        }
        workCv_.notify_one();
        thread_.join();
    }

    const WriterThreadBuffers shape_;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;  // the pointers change on the caller's side only
    std::vector<size_t> lengths_;                      // under lock_
    // The caller's side.
    uint8_t *pFill_ = nullptr;
    size_t fillLength_ = 0;
    // Shared, under lock_.
    std::mutex lock_;
    std::condition_variable workCv_;   // the thread waits for a full buffer or the end
    std::condition_variable spaceCv_;  // the caller waits for a free buffer, the opening or a failure
    uint64_t submitted_ = 0, written_ = 0;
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
