#pragma once

// What every fuzz target shares: include it and write
//
//     REGTOOLS_FUZZ_TARGET(data, size) { ... hand the bytes to a reader ... }
//
// The day log (standard output) goes to /dev/null, so that the readers'
// log lines do not flood the fuzzer's terminal; libFuzzer reports on
// standard error. FUZZ_CHECK(c) stops the run like a crash when c is false,
// so a target can state what must hold of a reader's result.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#define REGTOOLS_FUZZ_TARGET(data, size)                                                    \
    static void regtoolsFuzzOne(const uint8_t* data, size_t size);                          \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                      \
    {                                                                                       \
        if (!std::getenv("REGTOOLS_FUZZ_SHOW_LOG"))                                         \
            (void)std::freopen("/dev/null", "w", stdout);                                   \
        return 0;                                                                           \
    }                                                                                       \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)                 \
    {                                                                                       \
        regtoolsFuzzOne(data, size);                                                        \
        return 0;                                                                           \
    }                                                                                       \
    static void regtoolsFuzzOne(const uint8_t* data, size_t size)
