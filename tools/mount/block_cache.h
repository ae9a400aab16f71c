// block_cache.h - decoded blocks shared by every open file, the least
// recently used dropped first, bounded in bytes.
#ifndef WDF_TOOLS_MOUNT_BLOCK_CACHE_H
#define WDF_TOOLS_MOUNT_BLOCK_CACHE_H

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
    // True when the block is held or being decoded.
    bool Has(const BlockKey &key);
    BlockCacheStats stats();

private:
    struct Entry {
        Pcm pcm;  // null while being decoded
        std::list<BlockKey>::iterator position;
    };
    Pcm Fill(std::unique_lock<std::mutex> &lock, const BlockKey &key, const Decoder &decode);

    const uint64_t capacity_;
    std::mutex mutex_;
    std::condition_variable decoded_;
    std::unordered_map<BlockKey, Entry, BlockKeyHash> entries_;
    std::list<BlockKey> recent_;  // most recently used first; held blocks only
    BlockCacheStats stats_;
};

}  // namespace wdftool

#endif
