// How the dense kernels' hot loops are compiled: on x86-64 once for AVX2 and once for the
// baseline, picked at load time. Both clones run the same operations in the same order on every
// element (no contraction, no reassociation), so they give the same bits; vectorising only packs
// independent elements. Other architectures, and ThreadSanitizer builds (whose instrumented
// resolver would run before the sanitizer's runtime), build the one portable version.
#pragma once

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define MORVA_DENSE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MORVA_DENSE_CLONES
#endif
