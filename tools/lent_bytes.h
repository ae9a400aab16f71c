// lent_bytes.h - bytes handed to someone who may keep them for a while:
// the owner gets them back when the loan is destroyed, on whatever thread
// that happens, so that a decoded piece can be written from where it was
// decoded, without a copy.
#ifndef WDF_TOOLS_LENT_BYTES_H
#define WDF_TOOLS_LENT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace wdftool {

class LentBytes {
public:
    LentBytes() = default;
    // giveBack runs once, when the loan ends; it must not throw.
    LentBytes(const uint8_t *pb, size_t n, std::function<void()> giveBack)
        : pb_(pb), n_(n), giveBack_(std::move(giveBack)) {}
    LentBytes(LentBytes &&other) noexcept
        : pb_(std::exchange(other.pb_, nullptr)), n_(std::exchange(other.n_, 0)),
          giveBack_(std::exchange(other.giveBack_, nullptr)) {}
    LentBytes &operator=(LentBytes &&other) noexcept {
        if (this != &other) {
            GiveBack();
            pb_ = std::exchange(other.pb_, nullptr);
            n_ = std::exchange(other.n_, 0);
            giveBack_ = std::exchange(other.giveBack_, nullptr);
        }
        return *this;
    }
    LentBytes(const LentBytes &) = delete;
    LentBytes &operator=(const LentBytes &) = delete;
    ~LentBytes() { GiveBack(); }

    const uint8_t *data() const { return pb_; }
    size_t size() const { return n_; }
    // Ends the loan now; the bytes are not to be read after.
    void GiveBack() {
        if (giveBack_) std::exchange(giveBack_, nullptr)();
        pb_ = nullptr;
        n_ = 0;
    }

private:
    const uint8_t *pb_ = nullptr;
    size_t n_ = 0;
    std::function<void()> giveBack_;
};

}  // namespace wdftool

#endif
