// The workflow suites leave the way the program does: process-wide objects
// are never destroyed and workers are never joined, so the process ends
// without running static destructors under threads that still use them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // as the program: sockets are written without MSG_NOSIGNAL
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
