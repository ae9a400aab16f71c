// Writer threads and write buffers kept between handles.
//
// The pool is never destroyed: an idle writer may still be waiting when the
// program's static objects go, and the program may end with writers idle.
// A writer in the pool waits up to kIdleLife for a handle; then it leaves
// the pool and ends, unless a handle took it meanwhile (the pool's lock
// decides which came first).
#include "background_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace mmio {

class BackgroundWriter {
public:
    void Begin(int fd, const char *p, size_t cb, int64_t llOffset) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            job_ = Job{fd, p, cb, llOffset};
            fBusy_ = true;
        }
        changed_.notify_all();
    }

    // The answer of the last write; a write the host refused in part
    // leaves the host's reason in the caller's errno.
    ssize_t Finish() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [this] { return !fBusy_; });
        if (err_ != 0) errno = err_;
        return put_;
    }

    // Under the pool's lock.
    void SetIdle(bool fIdle) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            fIdle_ = fIdle;
        }
        changed_.notify_all();
    }

    // The thread: serves writes until it has been idle in the pool for
    // kIdleLife and leaves it.
    static void Serve(BackgroundWriter *writer) {
        while (!writer->ServeUntilIdleTooLong()) {
        }
        delete writer;
    }

private:
    struct Job {
        int fd;
        const char *p;
        size_t cb;
        int64_t llOffset;
    };

    // True when the writer has left the pool for good.
    bool ServeUntilIdleTooLong();
    // After kIdleLife idle: leaves the pool, unless a handle took the
    // writer meanwhile (false then).
    bool LeavePoolIfStillIdle();

    std::mutex lock_;
    std::condition_variable changed_;
    Job job_{};
    bool fBusy_ = false;
    bool fIdle_ = false;  // in the pool
    ssize_t put_ = 0;
    int err_ = 0;  // errno of a write the host refused in part
};

namespace {

constexpr auto kIdleLife = std::chrono::seconds(2);

struct Pool {
    std::mutex lock;
    std::vector<BackgroundWriter *> idleWriters;
    std::vector<char *> idleBuffers;
};

Pool *g_pool = nullptr;

// A child of fork() has none of the parent's threads: it starts with an
// empty pool (the parent's may even be locked), leaving the old one behind.
void ForgetPoolInChild() { g_pool = new (std::nothrow) Pool; }

Pool *ThePool() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pool = new (std::nothrow) Pool;
        pthread_atfork(nullptr, nullptr, ForgetPoolInChild);
    });
    return g_pool;
}

// A new writer with its thread, which takes no signals: they are the
// application's.
BackgroundWriter *StartWriter() {
    auto *writer = new (std::nothrow) BackgroundWriter;
    if (writer == nullptr) return nullptr;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool fStarted = true;
    try {
        std::thread(BackgroundWriter::Serve, writer).detach();
    } catch (const std::system_error &) {
        fStarted = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fStarted) return writer;
    delete writer;
    return nullptr;
}

}  // namespace

bool BackgroundWriter::ServeUntilIdleTooLong() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        if (fBusy_) {
            const Job job = job_;
            lock.unlock();
            const ssize_t put = WriteAt(job.fd, job.p, job.cb, job.llOffset);
            const int err = put == static_cast<ssize_t>(job.cb) ? 0 : errno;
            lock.lock();
            put_ = put;
            err_ = err;
            fBusy_ = false;
            changed_.notify_all();
            continue;
        }
        if (!fIdle_) {
            changed_.wait(lock, [this] { return fBusy_ || fIdle_; });
            continue;
        }
        if (changed_.wait_for(lock, kIdleLife, [this] { return fBusy_ || !fIdle_; })) continue;
        lock.unlock();
        return LeavePoolIfStillIdle();
    }
}

bool BackgroundWriter::LeavePoolIfStillIdle() {
    Pool *pool = ThePool();
    std::unique_lock<std::mutex> poolLock;
    if (pool != nullptr) {
        poolLock = std::unique_lock<std::mutex>(pool->lock);
        for (auto it = pool->idleWriters.begin(); it != pool->idleWriters.end(); ++it) {
            if (*it == this) {
                pool->idleWriters.erase(it);
                break;
            }
        }
    }
    // A handle takes a writer under the pool's lock and marks it taken
    // there; one that is still idle now is nobody's.
    std::lock_guard<std::mutex> lock(lock_);
    return fIdle_;
}

ssize_t WriteAt(int fd, const char *p, size_t cb, int64_t llOffset) {
    size_t done = 0;
    while (done < cb) {
        const ssize_t put = ::pwrite(fd, p + done, cb - done, static_cast<off_t>(llOffset) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

char *TakeWriteBuffer() {
    if (Pool *pool = ThePool()) {
        std::lock_guard<std::mutex> lock(pool->lock);
        if (!pool->idleBuffers.empty()) {
            char *p = pool->idleBuffers.back();
            pool->idleBuffers.pop_back();
            return p;
        }
    }
    return new (std::nothrow) char[kWriteBufferSize];
}

void GiveWriteBuffer(char *p) {
    if (p == nullptr) return;
    if (Pool *pool = ThePool()) {
        std::lock_guard<std::mutex> lock(pool->lock);
        if (pool->idleBuffers.size() < kKeptBuffers) {
            try {
                pool->idleBuffers.push_back(p);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    delete[] p;
}

BackgroundWriter *TakeBackgroundWriter() {
    if (Pool *pool = ThePool()) {
        std::lock_guard<std::mutex> lock(pool->lock);
        if (!pool->idleWriters.empty()) {
            BackgroundWriter *writer = pool->idleWriters.back();
            pool->idleWriters.pop_back();
            writer->SetIdle(false);
            return writer;
        }
    }
    return StartWriter();
}

void GiveBackgroundWriter(BackgroundWriter *writer) {
    if (writer == nullptr) return;
    if (Pool *pool = ThePool()) {
        std::lock_guard<std::mutex> lock(pool->lock);
        try {
            pool->idleWriters.push_back(writer);
            writer->SetIdle(true);
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    // No room in the pool: it ends once its idle time is over.
    writer->SetIdle(true);
}

void BeginBackgroundWrite(BackgroundWriter *writer, int fd, const char *p, size_t cb, int64_t llOffset) {
    writer->Begin(fd, p, cb, llOffset);
}

ssize_t FinishBackgroundWrite(BackgroundWriter *writer) { return writer->Finish(); }

}  // namespace mmio
