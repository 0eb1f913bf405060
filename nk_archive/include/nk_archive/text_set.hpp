// Archive of sets of texts (TextSet) and their in-place view.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_archive/text.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nk_archive {

// Sets of texts: 12 bytes (offset to the control bytes, member count, bucket count). The table is
// the buckets (archived texts, bucket i at 8 * (i + 1) bytes before the control bytes) followed by
// the control bytes. Members are enumerated through the control bytes, never looked up.

namespace set {
// Gives the bucket count for n members: at least one more bucket than members, and at least 8/7 of
// n so that at most 7 in 8 buckets are full. For n = 1 it is max(2, 1) = 2, and for n = 40 it is
// max(41, 45) = 45. The free bucket this always leaves is what ends the linear probe in serialize.
inline std::uint64_t capacity_for(std::uint64_t n) { return std::max(n + 1, n * 8 / 7); }
// Rounds the capacity up to 16 and adds 15 bytes, which repeat the first control bytes. For
// capacity 2 this is 16 + 15 = 31, and for capacity 45 it is 48 + 15 = 63.
inline std::uint64_t control_bytes(std::uint64_t capacity) { return align_up(capacity, 16) + 15; }
}  // namespace set

// Points at the control bytes, and reads each member's archived text 8 * (i + 1) bytes before
// them.
class SetView {
 public:
  SetView(const std::uint8_t* control, std::uint32_t count, std::uint32_t capacity)
      : control_(control), count_(count), capacity_(capacity) {}
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Members in bucket order.
  std::vector<std::string_view> members() const {
    std::vector<std::string_view> out;
    out.reserve(count_);
    // The count test keeps the empty view, whose control pointer is null, from reading anything.
    for (std::uint64_t i = 0; i < capacity_ && count_ != 0; ++i) {
      // A clear high bit marks a used bucket: serialize fills empty buckets with 0xFF and gives
      // used ones hash >> 57, which is at most 127.
      if ((control_[i] & 0x80) == 0) out.push_back(text::read(control_ - 8 * (i + 1)));
    }
    return out;
  }

 private:
  const std::uint8_t* control_;
  std::uint32_t count_;
  std::uint32_t capacity_;
};

template <>
struct Archive<TextSet> {
  // Holds the 4-byte relative offset to the control bytes, the member count at 4 and the capacity
  // at 8.
  static constexpr std::size_t size = 12;
  static constexpr std::size_t align = 4;
  static constexpr bool no_children = false;
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = SetView;
  using TA = Archive<std::string>;

  static bool serialize(Writer& w, const TextSet& s) {
    // An empty set writes nothing and pushes no position, and resolve takes none for it, so the
    // writer's queue stays paired.
    if (s.empty()) return true;
    // Bounding n by half of UINT32_MAX keeps capacity_for(n), about n * 8 / 7, inside the 32-bit
    // capacity word that resolve stores.
    if (s.size() > UINT32_MAX / 2) {
      return w.fail(nk::err("set of {} members does not fit its 32-bit capacity", s.size()));
    }
    const std::uint64_t cap = set::capacity_for(s.size());
    const std::uint64_t nctl = set::control_bytes(cap);
    std::vector<const std::string*> bucket(cap, nullptr);
    std::vector<std::uint8_t> control(nctl, 0xFF);
    for (const std::string& m : s) {
      const std::uint64_t h = text_hash(m);
      std::uint64_t i = h % cap;
      while (bucket[i] != nullptr) i = (i + 1) % cap;
      bucket[i] = &m;
      // The top 7 bits of the hash become the control byte, which always has its high bit clear.
      control[i] = static_cast<std::uint8_t>(h >> 57);
    }
    // Copies control byte i to cap + i for each of the first nctl - cap buckets that is used;
    // empty ones keep 0xFF there. validate demands exactly this repeat.
    for (std::uint64_t i = 0; i < cap && i < nctl - cap; ++i) {
      if (bucket[i] != nullptr) control[cap + i] = control[i];
    }
    // The member texts push their children's positions after this mark, and the cursor at the mark
    // replays them in the same bucket order.
    const std::size_t mark = w.mark();
    for (std::uint64_t i = 0; i < cap; ++i) {
      if (bucket[i] != nullptr && !TA::serialize(w, *bucket[i])) return false;
    }
    w.pad_to(4);
    const std::uint64_t table = w.pos();
    std::uint8_t* out = w.append_zero(cap * 8);
    Cursor c = w.cursor(mark);
    for (std::uint64_t i = 0; i < cap; ++i) {
      // Bucket i lies 8 * (cap - 1 - i) bytes into the table, so bucket 0 is the last one,
      // directly before the control bytes, and control - 8 * (i + 1) finds each bucket.
      const std::uint64_t at = 8 * (cap - 1 - i);
      if (bucket[i] != nullptr) TA::resolve(*bucket[i], c, out + at, table + at);
    }
    w.append(control.data(), control.size());
    w.release(mark);
    // Pushes the position of the control bytes, which resolve takes as this set's offset target.
    w.push(table + cap * 8);
    return true;
  }
  static void resolve(const TextSet& s, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    if (s.empty()) {
      // The empty form stores offset 1 with zero count and capacity. validate and view_at return
      // on the zero pair before they read the offset.
      store<std::int32_t>(out, 1);
      store<std::uint32_t>(out + 4, 0);
      store<std::uint32_t>(out + 8, 0);
      return;
    }
    put_offset(c, out, pos, c.take());
    store<std::uint32_t>(out + 4, static_cast<std::uint32_t>(s.size()));
    // Recomputes the capacity from the size, so it matches the table that serialize built.
    store<std::uint32_t>(out + 8, static_cast<std::uint32_t>(set::capacity_for(s.size())));
  }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    const std::uint64_t n = v.u32(p + 4);
    const std::uint64_t cap = v.u32(p + 8);
    if (n == 0 && cap == 0) return {};  // the empty set has no table
    const std::uint64_t nctl = set::control_bytes(cap);
    NK_TRY(std::uint64_t control, v.target(p, p));
    // Rejects a control position so low that a table of cap * 8 bytes would begin before position
    // 0.
    if (control < cap * 8) return nk::err("set table at {} starts before the buffer", p);
    const std::uint64_t table = control - cap * 8;
    // Claims the table and the control bytes as one 4-aligned object. While the members are
    // checked inside it, only space before the table stays open for their text bytes.
    return v.claim(table, cap * 8 + nctl, 4, "set table", [&](std::uint64_t) -> nk::Result<void> {
      return v.with_bytes(control, nctl, [&](const std::uint8_t* ctl) -> nk::Result<void> {
        std::uint64_t used = 0;
        for (std::uint64_t i = 0; i < cap; ++i) {
          if ((ctl[i] & 0x80) != 0) continue;
          ++used;
          // A used bucket i whose repeat exists (i < nctl - cap) must have an equal byte at cap +
          // i.
          if (i < nctl - cap && ctl[cap + i] != ctl[i]) {
            return nk::err("set control byte {} does not repeat control byte {}", cap + i, i);
          }
          NK_TRY_VOID(TA::validate(v, control - 8 * (i + 1)));
        }
        // Every used bucket is validated, so a cleared or spurious control byte shows up as a
        // count different from the stored one.
        if (used != n) return nk::err("set holds {} used buckets but claims {} members", used, n);
        return {};
      });
    });
  }
  static void decode(const std::uint8_t* p, TextSet& out) {
    out.clear();
    // Clears first, so decoding into a filled set leaves only the archived members.
    for (std::string_view m : view_at(p).members()) out.emplace(m);
  }
  static view view_at(const std::uint8_t* p) {
    const std::uint32_t n = load<std::uint32_t>(p + 4);
    const std::uint32_t cap = load<std::uint32_t>(p + 8);
    if (n == 0 && cap == 0) return view(nullptr, 0, 0);
    return view(p + load<std::int32_t>(p), n, cap);
  }
};

}  // namespace nk_archive
