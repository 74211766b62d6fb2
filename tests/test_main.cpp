/*
 * Calls init_attacks once before any test body runs, then returns GoogleTest's result.
 */
#include "attacks.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    velmar::init_attacks();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
