#pragma once
// The processor's vector units that the counting kernels are built for. The
// program is built for baseline x86-64 (SSE2); a kernel built for a wider unit
// is called only where the processor and the system run it, and gives the
// same results (integer work and exact conversions only).
#include <cstdint>

namespace vesk {

enum class VectorUnit : std::uint8_t { Sse2, Avx2 };

// Whether the unit runs here (the processor has it and the system saves its
// registers).
bool runs(VectorUnit unit) noexcept;

// Avx2 where it runs, else Sse2; looked up once per process.
VectorUnit widest_vector_unit() noexcept;

const char* vector_unit_name(VectorUnit unit) noexcept;

}  // namespace vesk
