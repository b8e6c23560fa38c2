// Seed of a randomised reliability test: DS_TEST_SEED repeats a logged run,
// otherwise a fresh one is drawn. The seed goes to the test's output and
// into its XML record, so a failure can be replayed.
#ifndef DRIFTSCAPE_TESTS_RELIABILITY_SEED_H
#define DRIFTSCAPE_TESTS_RELIABILITY_SEED_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace dstest {

inline uint32_t reliabilitySeed()
{
    uint32_t seed = 0;
    if (const char* env = std::getenv("DS_TEST_SEED"))
        seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
    else
        seed = std::random_device{}();
    printf("seed=%u (repeat with DS_TEST_SEED=%u)\n", seed, seed);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_RELIABILITY_SEED_H
