#include "block_cache.h"

namespace wdftool {

BlockCache::Pcm BlockCache::Get(const BlockKey &key, const Decoder &decode) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto it = entries_.find(key);
        if (it == entries_.end()) break;
        if (it->second.pcm) {
            ++stats_.hits;
            recent_.splice(recent_.begin(), recent_, it->second.position);
            return it->second.pcm;
        }
        decoded_.wait(lock);
    }
    return Fill(lock, key, decode);
}

void BlockCache::Prefetch(const BlockKey &key, const Decoder &decode) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (entries_.count(key) != 0) return;
    Fill(lock, key, decode);
}

bool BlockCache::Has(const BlockKey &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(key) != 0;
}

BlockCacheStats BlockCache::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    BlockCacheStats stats = stats_;
    stats.entries = recent_.size();
    return stats;
}

// Called with the lock held and no entry for key; decodes without it.
BlockCache::Pcm BlockCache::Fill(std::unique_lock<std::mutex> &lock, const BlockKey &key, const Decoder &decode) {
    entries_.emplace(key, Entry{nullptr, recent_.end()});
    lock.unlock();
    Pcm pcm = decode();
    lock.lock();
    auto it = entries_.find(key);
    if (!pcm) {
        entries_.erase(it);
        decoded_.notify_all();
        return pcm;
    }
    ++stats_.decoded;
    const uint64_t size = pcm->size();
    if (size > capacity_) {
        // Served once, never kept: it would push out everything else.
        entries_.erase(it);
    } else {
        it->second.pcm = pcm;
        recent_.push_front(key);
        it->second.position = recent_.begin();
        stats_.bytes += size;
        while (stats_.bytes > capacity_) {
            const auto oldest = entries_.find(recent_.back());
            stats_.bytes -= oldest->second.pcm->size();
            recent_.pop_back();
            entries_.erase(oldest);
        }
    }
    decoded_.notify_all();
    return pcm;
}

}  // namespace wdftool
