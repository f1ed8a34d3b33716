// Counts the program's heap allocations (operator new), for benchmarks that report
// allocations per operation.
#pragma once

#include <cstdint>

std::uint64_t AllocationCount();
