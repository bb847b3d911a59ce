// Which instructions the field sum uses. Every kernel gives the same bits;
// the fastest the processor has is chosen at load. Tests and benchmarks
// switch kernels to check and time each one.
#pragma once

enum class ChargeKernel { best, scalar, sse, avx2 };

// Returns false (and keeps the current kernel) when the processor lacks it.
// Not for use while another thread sums a field.
bool selectChargeKernel(ChargeKernel kernel);
