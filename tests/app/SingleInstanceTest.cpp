// The instance lock and the window slot under their real names, both in a
// private runtime folder.
#include "app/SingleInstance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/core/Kernel.h"

namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestro-app-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runtimeDir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        plat::SharedSlot::Remove(app::kWindowSlotName);
    }
    void TearDown() override {
        app::ReleaseSingleInstance();
        plat::SharedSlot::Remove(app::kWindowSlotName);
        std::filesystem::remove_all(runtimeDir_);
    }
    static void WriteSlot(uint32_t value) { plat::SharedSlot::Open(app::kWindowSlotName)->Write(value); }

    std::string runtimeDir_;
};

TEST_F(SingleInstance, FirstInstancePublishesAndRemovesItsSlotOnRelease) {
    uint32_t window = 7;
    ASSERT_TRUE(app::CheckSingleInstance(window));
    EXPECT_EQ(window, 7u);  // untouched

    // While the first runs, the lock is taken for everybody else.
    plat::NamedLock other(app::kInstanceLockName);
    EXPECT_EQ(other.TryLock(), plat::LockResult::Busy);

    EXPECT_EQ(app::ReadPublishedWindow(), 0u);  // nothing before the dialog exists
    app::PublishMainWindow(0x2a00005);
    EXPECT_EQ(app::ReadPublishedWindow(), 0x2a00005u);

    app::ReleaseSingleInstance();
    EXPECT_EQ(other.TryLock(), plat::LockResult::Acquired);
    EXPECT_EQ(app::ReadPublishedWindow(), 0u);  // the slot went with the lock
}

TEST_F(SingleInstance, LaterStartReadsThePublishedWindowAndLeavesTheSlotAlone) {
    plat::NamedLock first(app::kInstanceLockName);
    ASSERT_EQ(first.TryLock(), plat::LockResult::Acquired);
    WriteSlot(0x1c00003);

    uint32_t window = 0;
    EXPECT_FALSE(app::CheckSingleInstance(window));
    EXPECT_EQ(window, 0x1c00003u);

    app::ReleaseSingleInstance();  // not the owner: neither the lock nor the slot is its to drop
    EXPECT_TRUE(first.IsHeld());
    EXPECT_EQ(app::ReadPublishedWindow(), 0x1c00003u);
}

TEST_F(SingleInstance, LaterStartBeforeThePublicationGetsNoWindow) {
    plat::NamedLock first(app::kInstanceLockName);
    ASSERT_EQ(first.TryLock(), plat::LockResult::Acquired);

    uint32_t window = 5;
    EXPECT_FALSE(app::CheckSingleInstance(window));
    EXPECT_EQ(window, 0u);
}

TEST_F(SingleInstance, NewFirstInstanceClearsTheIdOfADeadOne) {
    WriteSlot(0x3e00007);  // left by an owner that was killed
    uint32_t window = 0;
    ASSERT_TRUE(app::CheckSingleInstance(window));
    EXPECT_EQ(app::ReadPublishedWindow(), 0u);
}

// Two sessions with runtime folders of their own: a start in the second is
// its first instance, and leaves the first session's published window alone.
TEST_F(SingleInstance, RunsWithDifferentRuntimeFoldersNeitherShareNorClash) {
    plat::NamedLock first(app::kInstanceLockName);
    ASSERT_EQ(first.TryLock(), plat::LockResult::Acquired);
    WriteSlot(0x1c00003);

    const std::string otherSession = runtimeDir_ + "/other";
    std::filesystem::create_directory(otherSession);
    setenv("XDG_RUNTIME_DIR", otherSession.c_str(), 1);
    uint32_t window = 0;
    EXPECT_TRUE(app::CheckSingleInstance(window));
    EXPECT_EQ(app::ReadPublishedWindow(), 0u);
    app::PublishMainWindow(0x2a00005);
    EXPECT_EQ(app::ReadPublishedWindow(), 0x2a00005u);

    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    EXPECT_EQ(app::ReadPublishedWindow(), 0x1c00003u);
    setenv("XDG_RUNTIME_DIR", otherSession.c_str(), 1);
    app::ReleaseSingleInstance();
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
}

TEST_F(SingleInstance, LockErrorCountsAsRunningInstanceWithoutWindow) {
    // The lock file's place is taken by a folder: the lock cannot be opened.
    std::filesystem::create_directory(plat::NamedLock::PathFor(app::kInstanceLockName));
    WriteSlot(0x1c00003);
    uint32_t window = 0;
    EXPECT_FALSE(app::CheckSingleInstance(window));
    EXPECT_EQ(window, 0u);
}

}  // namespace
