// The main of every C++ test program. A program runs all its tests in one process, so each test starts
// from what the program's state is in a new process: French texts and endpoints never read.
#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "core/lang.h"

namespace {

class FreshStart : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        velmora::UI_ENGLISH = false;
        velmora::reset_endpoints();
    }
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStart);
    return RUN_ALL_TESTS();
}
