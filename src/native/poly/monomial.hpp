// A monomial key: the multiset of variable indices of one term, kept sorted so
// that equal monomials compare and hash equal. Repeated indices stay (an
// integer variable makes x*x differ from x). Up to four factors are stored
// inline; the hash is computed once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace zt {

// Spreads every input bit over the whole word (the splitmix64 finaliser).
// Hash tables index by the low bits, and indices that differ only in high bits
// (strided, shifted, sparse numberings) must still land apart.
inline std::uint64_t mix_bits(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

class Monomial {
public:
    using Index = std::int64_t;
    static constexpr std::uint32_t kInline = 4;

    Monomial() { rehash(); }
    // From any indices; they are sorted here.
    Monomial(const Index* first, std::uint32_t n) {
        assign(first, n);
        std::sort(data(), data() + size_);
        rehash();
    }
    static Monomial single(Index i) {
        Monomial m;
        m.inline_[0] = i;
        m.size_ = 1;
        m.rehash();
        return m;
    }

    Monomial(const Monomial& o) {
        assign(o.data(), o.size_);
        hash_ = o.hash_;
    }
    Monomial(Monomial&& o) noexcept : size_(o.size_), hash_(o.hash_) {
        if (o.heap_) {
            heap_ = std::move(o.heap_);
        } else {
            std::memcpy(inline_, o.inline_, sizeof inline_);
        }
        o.size_ = 0;
    }
    Monomial& operator=(const Monomial& o) {
        if (this != &o) {
            heap_.reset();
            assign(o.data(), o.size_);
            hash_ = o.hash_;
        }
        return *this;
    }
    Monomial& operator=(Monomial&& o) noexcept {
        if (this != &o) {
            size_ = o.size_;
            hash_ = o.hash_;
            if (o.heap_) {
                heap_ = std::move(o.heap_);
            } else {
                heap_.reset();
                std::memcpy(inline_, o.inline_, sizeof inline_);
            }
            o.size_ = 0;
        }
        return *this;
    }

    // The product of two monomials: the sorted merge of their factors.
    friend Monomial operator*(const Monomial& a, const Monomial& b) {
        // More factors than a size can count cannot be stored either.
        if (a.size_ > UINT32_MAX - b.size_) throw std::bad_alloc();
        Monomial r;
        r.reserve(a.size_ + b.size_);
        std::merge(a.data(), a.data() + a.size_, b.data(), b.data() + b.size_, r.data());
        r.size_ = a.size_ + b.size_;
        r.rehash();
        return r;
    }

    std::uint32_t size() const { return size_; }
    const Index* begin() const { return data(); }
    const Index* end() const { return data() + size_; }
    Index operator[](std::uint32_t i) const { return data()[i]; }
    std::size_t hash() const { return hash_; }

    friend bool operator==(const Monomial& a, const Monomial& b) {
        return a.hash_ == b.hash_ && a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    const Index* data() const { return heap_ ? heap_.get() : inline_; }
    Index* data() { return heap_ ? heap_.get() : inline_; }
    void reserve(std::uint32_t n) {
        if (n > kInline) heap_ = std::make_unique<Index[]>(n);
    }
    void assign(const Index* first, std::uint32_t n) {
        reserve(n);
        std::copy(first, first + n, data());
        size_ = n;
    }
    void rehash() {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ size_;
        for (Index v : *this) h = mix_bits(h ^ static_cast<std::uint64_t>(v)) + 0x9E3779B97F4A7C15ull;
        hash_ = static_cast<std::size_t>(h);
    }

    std::unique_ptr<Index[]> heap_;
    Index inline_[kInline] = {};
    std::uint32_t size_ = 0;
    std::size_t hash_ = 0;
};

}  // namespace zt
