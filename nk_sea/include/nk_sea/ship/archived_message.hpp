// A received archive, validated once and then read in place.
//
// Rules: the buffer is 16-byte aligned and holds one archived M whose root fills its last bytes;
// it was validated as an M when the message was made, or, for a stored sample, when it was stored,
// and is never changed afterwards, so `archived` reads without checks. The message owns the
// buffer; moving it moves the buffer.
#pragma once

#include <nk_archive/archive.hpp>
#include <nk_archive/buffer.hpp>
#include <nk_common/result.hpp>

#include <utility>

namespace nk_sea::ship {

class NetworkShipImpl;

template <class M>
class ArchivedMessage {
 public:
  // Takes the buffer without copying it, or releases it and fails.
  static nk::Result<ArchivedMessage> from_aligned_bytes(nk_archive::AlignedBuffer bytes) {
    if (auto v = nk_archive::access<M>(bytes.bytes()); !v) {
      return nk::err("Could not validate archived message: {}", v.error());
    }
    return ArchivedMessage(std::move(bytes));
  }

  nk_archive::View<M> archived() const { return nk_archive::access_unchecked<M>(bytes_.bytes()); }

  // An owned M; the message stays usable. The validated archive always decodes, so this fails
  // only for a value that the decoder cannot build.
  nk::Result<M> deserialize() const {
    try {
      return nk_archive::decode_root<M>(bytes_.bytes());
    } catch (const std::exception& e) {
      return nk::err("Could not deserialize archived message: {}", e.what());
    }
  }

  const nk_archive::AlignedBuffer& bytes() const noexcept { return bytes_; }

 private:
  friend class NetworkShipImpl;
  // A ship's catch takes stored samples, each validated as an M when it was stored (over the same
  // bytes, wherever they lay; the verdict does not depend on that) and immutable since: validating
  // it again would only repeat that work. Nothing else vouches for bytes this way, hence private.
  static ArchivedMessage from_validated(nk_archive::AlignedBuffer bytes) { return ArchivedMessage(std::move(bytes)); }

  explicit ArchivedMessage(nk_archive::AlignedBuffer b) : bytes_(std::move(b)) {}
  nk_archive::AlignedBuffer bytes_;
};

}  // namespace nk_sea::ship
