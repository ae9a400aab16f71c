/*
 * Serves decoded blocks from locked shards and decodes outside the lock, so a slow block does not
 * stop the others of its shard. Get and Prefetch both go through Fill, which first enters a null
 * placeholder; a Get for the same key sleeps until it is filled or removed. Sizes are summed over
 * all shards, and Trim brings the sum down.
 */
#include "block_cache.h"

namespace wdftool {

BlockCache::Pcm BlockCache::Get(const BlockKey &key, const Decoder &decode) {
    Shard &shard = ShardOf(key);
    std::unique_lock<std::mutex> lock(shard.mutex);
    for (;;) {
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end()) break;
        if (it->second.pcm) {
            ++hits_;
            shard.recent.splice(shard.recent.begin(), shard.recent, it->second.position);
            return it->second.pcm;
        }
        // After waking, the key is looked up anew: a failed decode has removed it, and this caller
        // then decodes itself.
        shard.decoded.wait(lock);
    }
    return Fill(shard, lock, key, decode);
}

void BlockCache::Prefetch(const BlockKey &key, const Decoder &decode) {
    Shard &shard = ShardOf(key);
    std::unique_lock<std::mutex> lock(shard.mutex);
    if (shard.entries.count(key) != 0) return;
    Fill(shard, lock, key, decode);
}

BlockCacheStats BlockCache::stats() {
    BlockCacheStats stats;
    stats.hits = hits_;
    stats.decoded = decoded_;
    stats.bytes = bytes_;
    for (Shard &shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        stats.entries += shard.recent.size();
    }
    return stats;
}

// Called with the shard's lock held and no entry for key; decodes without it.
BlockCache::Pcm BlockCache::Fill(Shard &shard, std::unique_lock<std::mutex> &lock, const BlockKey &key,
                                 const Decoder &decode) {
    shard.entries.emplace(key, Entry{nullptr, shard.recent.end()});
    lock.unlock();
    Pcm pcm = decode();
    lock.lock();
    // Found again, because inserts made while the lock was open may have rehashed the map and
    // invalidated iterators.
    const auto it = shard.entries.find(key);
    if (pcm) ++decoded_;
    const uint64_t size = pcm ? pcm->size() : 0;
    if (!pcm || size > capacity_) {
        // A failure keeps nothing; a block larger than the whole cache is
        // served once, never kept, rather than push out everything else.
        shard.entries.erase(it);
    } else {
        it->second.pcm = pcm;
        shard.recent.push_front(key);
        it->second.position = shard.recent.begin();
        bytes_ += size;
    }
    shard.decoded.notify_all();
    lock.unlock();
    // Called unlocked, since Trim may lock this same shard.
    if (bytes_ > capacity_) Trim();
    return pcm;
}

void BlockCache::Trim() {
    // Takes one block per shard in turn, and gives up after kShards empty shards in a row. Blocks
    // being decoded are not in recent, so they are never dropped.
    for (size_t empty = 0; bytes_ > capacity_ && empty < kShards;) {
        Shard &shard = shards_[nextToTrim_++ % kShards];
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.recent.empty()) {
            ++empty;
            continue;
        }
        empty = 0;
        const auto oldest = shard.entries.find(shard.recent.back());
        bytes_ -= oldest->second.pcm->size();
        shard.recent.pop_back();
        shard.entries.erase(oldest);
    }
}

}  // namespace wdftool
