#include "platform/vector_unit.hpp"

namespace vesk {

bool runs(VectorUnit unit) noexcept {
    if (unit == VectorUnit::Sse2) return true;
    // libgcc sets the AVX features only when the system saves their registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

VectorUnit widest_vector_unit() noexcept {
    static const VectorUnit unit = runs(VectorUnit::Avx2) ? VectorUnit::Avx2 : VectorUnit::Sse2;
    return unit;
}

const char* vector_unit_name(VectorUnit unit) noexcept { return unit == VectorUnit::Avx2 ? "avx2" : "sse2"; }

}  // namespace vesk
