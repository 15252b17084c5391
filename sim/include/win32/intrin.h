// Compiler intrinsics the project uses: CPUID. The brand string (leaves 0x80000002 to
// 0x80000004) follows the simulated machine's CPU when one is set.
#pragma once

extern "C" void __cpuid(int cpuInfo[4], int function_id);
extern "C" void __cpuidex(int cpuInfo[4], int function_id, int subfunction_id);
