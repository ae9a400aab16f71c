// block_cache.h - decoded blocks shared by every open file, the least
// recently used dropped first, bounded in bytes.
#ifndef WDF_TOOLS_MOUNT_BLOCK_CACHE_H
#define WDF_TOOLS_MOUNT_BLOCK_CACHE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace wdftool {

struct BlockKey {
    uint64_t imageId;
    uint64_t block;
    bool operator==(const BlockKey &other) const { return imageId == other.imageId && block == other.block; }
};

struct BlockKeyHash {
    size_t operator()(const BlockKey &key) const {
        return std::hash<uint64_t>()(key.imageId * 0x9E3779B97F4A7C15ULL ^ key.block);
    }
};

struct BlockCacheStats {
    uint64_t hits = 0;
    uint64_t decoded = 0;  // blocks decoded, by readers and read-ahead alike
    uint64_t bytes = 0;    // held now
    uint64_t entries = 0;
};

class BlockCache {
public:
    using Pcm = std::shared_ptr<const std::vector<uint8_t>>;
    // Decodes a block; null when it cannot.
    using Decoder = std::function<Pcm()>;

    explicit BlockCache(uint64_t capacityBytes) : capacity_(capacityBytes) {}

    // The block's PCM, from the cache or from decode. A block that another
    // thread is decoding is waited for, never decoded twice at once. Null
    // when decode fails (nothing is kept then).
    Pcm Get(const BlockKey &key, const Decoder &decode);
    // Decodes the block into the cache, unless it is there or on its way.
    void Prefetch(const BlockKey &key, const Decoder &decode);
    BlockCacheStats stats();

private:
    struct Entry {
        Pcm pcm;  // null while being decoded
        std::list<BlockKey>::iterator position;
    };
    // Readers and read-ahead workers take blocks at high rates: the blocks
    // are spread over shards with a lock each, neighbours in one shard.
    struct Shard {
        std::mutex mutex;
        std::condition_variable decoded;
        std::unordered_map<BlockKey, Entry, BlockKeyHash> entries;
        std::list<BlockKey> recent;  // most recently used first; held blocks only
    };
    static constexpr size_t kShards = 16;
    static constexpr unsigned kNeighbourBits = 4;

    Shard &ShardOf(const BlockKey &key) {
        return shards_[BlockKeyHash()(BlockKey{key.imageId, key.block >> kNeighbourBits}) % kShards];
    }
    Pcm Fill(Shard &shard, std::unique_lock<std::mutex> &lock, const BlockKey &key, const Decoder &decode);
    // Drops the least recently used blocks, shard by shard, down to the capacity.
    void Trim();

    const uint64_t capacity_;
    Shard shards_[kShards];
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> hits_{0};
    std::atomic<uint64_t> decoded_{0};
    std::atomic<size_t> nextToTrim_{0};
};

}  // namespace wdftool

#endif
