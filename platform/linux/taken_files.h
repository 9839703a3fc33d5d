#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zelko::platform {

// What the event log's journal knows of the entry files it took, in 32 bytes a file: a folder may
// remember over a hundred thousand of them, and a map of nodes cost 110 bytes each. A file is known
// by a 64-bit digest of its identity and its content by another; past `limit` the oldest are
// forgotten.
class TakenFiles {
  public:
    struct Known {
        uint64_t key = 0;  // 0 once the file was taken again under a later record
        uint64_t content = 0;
        int64_t changed_ns = 0;
        uint64_t number = 0;  // its record's
    };

    explicit TakenFiles(size_t limit) : limit_(limit) {}

    // The file under `key`, or null.
    Known* Find(uint64_t key) {
        key = Usable(key);
        if (index_.empty()) return nullptr;
        for (size_t at = key & (index_.size() - 1);; at = (at + 1) & (index_.size() - 1)) {
            if (index_[at] == kEmpty) return nullptr;
            Known& known = files_[Offset(index_[at])];
            if (known.key == key) return &known;
        }
    }
    const Known* Find(uint64_t key) const { return const_cast<TakenFiles*>(this)->Find(key); }

    // Remembers a file as taken now, in place of what was known of it; returns the change time of
    // a file forgotten to make room (INT64_MIN when none).
    int64_t Remember(uint64_t key, uint64_t content, int64_t changed_ns, uint64_t number) {
        key = Usable(key);
        if (Known* known = Find(key)) {
            Erase(key);
            known->key = 0;
        }
        if (2 * (live_ + 1) > index_.size()) Grow();
        files_.push_back({key, content, changed_ns, number});
        Place(key, PlaceOf(files_.size() - 1));
        ++live_;
        int64_t forgotten = INT64_MIN;
        while (files_.size() > limit_ || (!files_.empty() && files_.front().key == 0)) {
            if (const Known& oldest = files_.front(); oldest.key != 0) {
                forgotten = std::max(forgotten, oldest.changed_ns);
                if (oldest.changed_ns > latest_forgotten_) {
                    latest_forgotten_ = oldest.changed_ns;
                    edge_.clear();
                }
                if (oldest.changed_ns == latest_forgotten_) edge_.push_back(oldest.key);
                Erase(oldest.key);
            }
            files_.pop_front();
            ++first_;
        }
        return forgotten;
    }

    // Whether a file not remembered, changed last at `changed_ns`, may be one the bound forgot: none
    // changed later than the latest forgotten, and of those changed then the forgotten ones are
    // known. Holds while the clock that sets change times did not step back.
    bool MayBeForgotten(uint64_t key, int64_t changed_ns) const {
        key = Usable(key);
        return changed_ns < latest_forgotten_ ||
               (changed_ns == latest_forgotten_ && std::find(edge_.begin(), edge_.end(), key) != edge_.end());
    }

    // What an earlier start's bound forgot: every file changed up to `changed_ns` that is not
    // remembered.
    void ForgottenUpTo(int64_t changed_ns) {
        if (changed_ns == INT64_MAX || changed_ns + 1 <= latest_forgotten_) return;
        latest_forgotten_ = changed_ns + 1;
        edge_.clear();
    }

    // Forgets a file, as though it had never been taken.
    void Forget(uint64_t key) {
        if (Known* known = Find(key)) {
            Erase(known->key);
            known->key = 0;
        }
    }

    size_t size() const { return live_; }

    // Calls `visit` with each file remembered, oldest first.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (const Known& known : files_) {
            if (known.key != 0) visit(known);
        }
    }

  private:
    // Slots of the index hold the place of a file among every file remembered, counted from the
    // first and taken modulo 2^31: fewer files than that are remembered at once.
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr uint64_t kPlaces = uint64_t{1} << 31;

    uint32_t PlaceOf(size_t offset) const { return static_cast<uint32_t>((first_ + offset) % kPlaces); }
    size_t Offset(uint32_t place) const { return static_cast<size_t>((place + kPlaces - first_ % kPlaces) % kPlaces); }

    static uint64_t Usable(uint64_t key) { return key == 0 ? 1 : key; }

    void Place(uint64_t key, uint32_t place) {
        size_t at = key & (index_.size() - 1);
        while (index_[at] != kEmpty) at = (at + 1) & (index_.size() - 1);
        index_[at] = place;
    }

    // Removes a key from the index, moving back the keys after it that probed past its slot.
    void Erase(uint64_t key) {
        const size_t mask = index_.size() - 1;
        size_t at = key & mask;
        while (files_[Offset(index_[at])].key != key) at = (at + 1) & mask;
        for (size_t next = (at + 1) & mask; index_[next] != kEmpty; next = (next + 1) & mask) {
            const size_t home = files_[Offset(index_[next])].key & mask;
            // The key at `next` may fill the hole unless its home lies after the hole, up to `next`.
            if (((next - home) & mask) >= ((next - at) & mask)) {
                index_[at] = index_[next];
                at = next;
            }
        }
        index_[at] = kEmpty;
        --live_;
    }

    void Grow() {
        index_.assign(std::max<size_t>(64, index_.size() * 2), kEmpty);
        for (size_t i = 0; i < files_.size(); ++i) {
            if (files_[i].key != 0) Place(files_[i].key, PlaceOf(i));
        }
    }

    size_t limit_;
    std::deque<Known> files_;      // oldest first
    uint64_t first_ = 0;           // how many were forgotten: the place of files_.front()
    std::vector<uint32_t> index_;  // open addressing over the keys' own bits
    size_t live_ = 0;
    int64_t latest_forgotten_ = INT64_MIN;  // the latest change time the bound forgot ...
    std::vector<uint64_t> edge_;            // ... and the keys it forgot at that time
};

}  // namespace zelko::platform
