// Thread starts whose std::thread cannot be made because memory ran out: the
// start fails and leaves nothing that claims a thread runs.
//
// This binary replaces the global operator new so that one allocation on the
// test's own thread can be made to fail.
#include <cstdlib>
#include <new>

#include "support.h"

namespace {

// The size below which the next allocation on this thread fails (0: none).
// The thread starts allocate their buffers in large blocks first, so the
// first small block they ask for is the new thread's own state.
thread_local std::size_t tFailBelow = 0;

void FailNextSmallAllocation() { tFailBelow = 4096; }

}  // namespace

void* operator new(std::size_t size) {
    if (tFailBelow != 0 && size < tFailBelow) {
        tFailBelow = 0;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Not inlined: inlined into a delete expression, free() looks mismatched to
// the compiler, which cannot see that operator new above used malloc().
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace vorlanic;
using namespace testsupport;

namespace {

TEST_F(LibraryTest, ReceiveThreadThatCannotBeMadeLeavesTheDeviceStopped) {
    // No transport to read: the start allocates only its buffers and the thread.
    const int device = RegisterDevice(TransportTcp, kInvalidHandle);
    DeviceRecord* record = LookupDevice(device);
    FailNextSmallAllocation();
    EXPECT_EQ(ZREDU_StartRecvData(device), ERR_LOCK);
    EXPECT_EQ(tFailBelow, 0u);  // the failure was used
    EXPECT_EQ(record->RecvRunning.load(), 0);
    EXPECT_FALSE(record->RecvThread.joinable());
    {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        EXPECT_EQ(record->AnswerBuf, nullptr);
        EXPECT_EQ(record->HandBuf, nullptr);
    }
    // A later start tries again from the beginning and a thread runs.
    EXPECT_EQ(ZREDU_StartRecvData(device), RES_OK);
    EXPECT_TRUE(record->RecvThread.joinable());
}

TEST_F(LibraryTest, MonitorThreadThatCannotBeMadeIsNotTakenForRunning) {
    // The monitor runs while a device is open.
    ASSERT_NE(RegisterDevice(TransportTcp, kInvalidHandle), 0);
    int result = 0;
    FailNextSmallAllocation();
    try {
        result = StartMonitorThread();
    } catch (const std::bad_alloc&) {
        result = ERR_HEAP;  // escaped the start with its flags set
    }
    EXPECT_EQ(tFailBelow, 0u);
    EXPECT_EQ(result, ERR_UNSUPPORTED);
    EXPECT_EQ(MonitorThreadRun.load(), 0);
    EXPECT_EQ(LiveMonitorThreads.load(), 0);
    // The next start makes the thread.
    EXPECT_EQ(StartMonitorThread(), RES_OK);
    EXPECT_TRUE(MonitorThread.joinable());
    EXPECT_EQ(EndDeliveryThreads(), RES_OK);
    EXPECT_EQ(LiveMonitorThreads.load(), 0);
}

}  // namespace
