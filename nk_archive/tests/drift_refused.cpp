// Records whose field list does not match their members, each of which the archive must refuse
// at compile time. The build of this file is expected to fail for every NK_DRIFT_CASE but 0; the
// tests match the compiler's message.
#include <nk_archive/archive.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace {

#if NK_DRIFT_CASE == 0  // control: everything named, so the file itself is sound
struct Drifted {
  std::uint32_t id;
  std::string name;
  double weight;
  using archive_fields = nk_archive::Fields<&Drifted::id, &Drifted::name, &Drifted::weight>;
};
#elif NK_DRIFT_CASE == 1  // a member left out
struct Drifted {
  std::uint32_t id;
  std::string name;
  double weight;
  using archive_fields = nk_archive::Fields<&Drifted::id, &Drifted::name>;
};
#elif NK_DRIFT_CASE == 2  // one member named twice, another left out
struct Drifted {
  std::uint32_t id;
  std::string name;
  double weight;
  using archive_fields = nk_archive::Fields<&Drifted::id, &Drifted::name, &Drifted::name>;
};
#elif NK_DRIFT_CASE == 3  // an enumeration variant's fields leave one out
struct Arm {
  std::uint32_t id;
  double weight;
  using archive_variant_fields = nk_archive::Fields<&Arm::id>;
};
struct Drifted {
  std::variant<std::uint8_t, Arm> value;
  static constexpr auto archive_variant = &Drifted::value;
};
#elif NK_DRIFT_CASE == 4  // a variant wrapper with a second member
struct Drifted {
  std::variant<std::uint8_t, double> value;
  std::uint32_t extra;
  static constexpr auto archive_variant = &Drifted::value;
};
#endif

}  // namespace

nk::Result<nk_archive::AlignedBuffer> archive_drifted(const Drifted& d) { return nk_archive::to_bytes(d); }
