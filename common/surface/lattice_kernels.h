// Which instructions the field sum uses. Every kernel gives the same bits;
// the fastest the processor has is chosen at load. Tests and benchmarks
// switch kernels to check and time each one.
#pragma once

#include <cstdint>

enum class ChargeKernel { best, scalar, sse, avx2, avx512 };

// Returns false (and keeps the current kernel) when the processor lacks it.
// Not for use while another thread sums a field.
bool selectChargeKernel(ChargeKernel kernel);

// Rows per block of addDropChargeList along x (i) and y (j); 0 or less
// restores the default. The result does not depend on them: tests use small
// blocks to cut drops often, benchmarks to choose the default.
void setChargeBlock(int32_t rowsI, int32_t rowsJ);
