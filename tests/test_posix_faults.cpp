// Faults on a serial line: the station on a pseudo-terminal sends noise
// between its frames, or hangs up in the middle of one.
#include <random>

#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;

namespace {

// Gives each test an open station on a pseudo-terminal and a view of the raw answer frames the
// library has buffered for it. The tests send damaged traffic, wait until the buffer has the
// expected size, and then compare it byte by byte with the whole frames sent.
class SerialFaultTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        serial = std::make_unique<PtyStation>();
        station = serial->station;
        device = serial->device;
        record = LookupDevice(device);
        ASSERT_NE(record, nullptr);
    }
    void TearDown() override {
        serial.reset();
        LibraryTest::TearDown();
    }
    Bytes Answers() {
        // The buffer is filled while the test runs, so it is copied under the device's lock and
        // compared without it.
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        if (!record->AnswerBuf) return {};
        return Bytes(record->AnswerBuf.get(), record->AnswerBuf.get() + record->AnswerLen);
    }

    std::shared_ptr<sim::SimBaseStation> station;
    Deadline deadline{SoakMode() ? 600 : 60};
    std::unique_ptr<PtyStation> serial;
    int device = 0;
    DeviceRecord* record = nullptr;
};

TEST_F(SerialFaultTest, NoiseBetweenFramesLosesNoAnswer) {
    const bool soak = SoakMode();
    const int count = soak ? 5000 : 200;
    // The fixed seed repeats the same noise and the same cuts on every run.
    std::mt19937 random(7);
    Bytes expected;
    for (int i = 0; i < count; ++i) {
        // The loop index is the card number, so a lost, doubled or swapped frame shows up in the
        // comparison.
        const Bytes a = sim::AnswerUpload(static_cast<std::uint64_t>(i), 0, 0x20C00005);
        expected.insert(expected.end(), a.begin(), a.end());
        // Noise that holds no head byte, then the answer split at a random byte.
        Bytes noise(random() % 6);
        // The remainder is at most 0xB0, one below the head byte 0xB1.
        for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 0xB1);
        station->Send(noise);
        // For an 18-byte frame the cut falls between 1 and 17, so neither part is empty.
        station->SendSplit(a, {random() % (a.size() - 1) + 1});
    }
    ASSERT_TRUE(
        Eventually([&] { return Answers().size() >= expected.size(); }, soak ? 120000 : 10000));
    EXPECT_EQ(Answers(), expected);
}

TEST_F(SerialFaultTest, HangUpMidFrameKeepsTheWholeAnswersBeforeIt) {
    const Bytes a1 = sim::AnswerUpload(1, 0, 0x20C00005), a2 = sim::AnswerUpload(2, 0, 0x20C00005);
    Bytes both = a1;
    both.insert(both.end(), a2.begin(), a2.end());
    Bytes sent = both;
    // Only 7 of the 18 bytes of a third frame follow; they must never appear among the answers.
    sent.insert(sent.end(), a1.begin(), a1.begin() + 7);
    station->Send(sent);
    // Both whole frames must be in the buffer before the hang-up, or bytes still unread on the
    // line could be lost with it.
    ASSERT_TRUE(Eventually([&] { return Answers().size() == both.size(); }));
    serial->pty.Close();
    ASSERT_TRUE(Eventually([&] { return record->Connected.load() == 0; }));
    EXPECT_EQ(Answers(), both);
    EXPECT_EQ(ZREDU_StopRecvData(device), RES_OK);
}

}  // namespace
