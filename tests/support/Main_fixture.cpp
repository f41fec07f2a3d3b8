// The entry point of every support test program.
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    // The classes convert texts to the locale's code page, as the programs that use them do.
    std::setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
