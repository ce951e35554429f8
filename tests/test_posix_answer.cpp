// An answer session over a serial port: the station on a pseudo-terminal.
#include <algorithm>

#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

// Runs one answer session from the host's calls down to the bytes on the line. Setting the mode
// and starting must produce a single start frame, two uploaded records must come back as JSON
// events, and stopping must end delivery while reception carries on.
TEST_F(LibraryTest, AnswerSessionOverASerialPort) {
    PtyStation serial(true, Capabilities::Default);
    ASSERT_NE(serial.device, 0);
    const auto& station = serial.station;
    const int device = serial.device;
    DeviceRecord* record = LookupDevice(device);

    ASSERT_EQ(ZREDU_SetWorkMode(device, 3, "5:65,130", 2000), RES_OK);
    EXPECT_EQ(ZREDU_Start(device), RES_OK);
    ASSERT_EQ(station->RequestsWith(CMD_ANSWER_START).size(), 1u);
    // The length byte 0F counts the 15 bytes after it, and the last byte brings the sum of the
    // whole frame to 0 modulo 256. The text "5:65,130" becomes 05 41 82, with zeros behind it.
    EXPECT_EQ(sim::Hex(station->RequestsWith(CMD_ANSWER_START)[0]),
              "A1 FF 0F 80 00 03 05 41 82 00 00 00 00 00 00 00 00 06");

    // A kind-254 record and a record with no answer fields, split mid-frame.
    sim::Bytes uploads = sim::AnswerUpload(4294967296ULL, 0, 0xFE070000, 0x21);
    const sim::Bytes plain = sim::AnswerUpload(7, 0x0A, 0x1F000000, 0xAB);
    uploads.insert(uploads.end(), plain.begin(), plain.end());
    station->SendSplit(uploads, {9, 25});
    // An event's length is its number of records, so one event of two and two events of one both
    // reach 2.
    ASSERT_TRUE(EventLog::Get().WaitFor([](const std::vector<Event>& events) {
        int records = 0;
        for (const Event& e : events)
            if (e.type == EVENT_ANSWERS) records += e.length;
        return records >= 2;
    }));
    std::string text;
    for (const Event& e : EventLog::Get().OfType(EVENT_ANSWERS)) {
        EXPECT_EQ(e.device, device);
        text += e.data;
    }
    // Card 4294967296 is 2^32, which 32 bits cannot hold. Version byte 0x21 prints as 2.1 and 0xAB
    // as 10.11, each nibble in decimal.
    const std::string first =
        R"({"CardID":"4294967296","RepeatFlag":"00","Version":"2.1","Type":"254","BigNum":"7"})";
    const std::string second = R"({"CardID":"0000000007","RepeatFlag":"0A","Version":"10.11"})";
    // One batch, or one per record when the halves came in different passes.
    EXPECT_TRUE(text == "[" + first + "," + second + "]" ||
                text == "[" + first + "][" + second + "]")
        << text;

    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    EXPECT_EQ(sim::Hex(station->RequestsWith(CMD_ANSWER_STOP).at(0)), "A1 FF 03 81 00 DC");
    const std::size_t batches = EventLog::Get().OfType(EVENT_ANSWERS).size();
    // With no answer thread left to drain it, this 18-byte frame must stay in the record's buffer
    // and raise no new batch.
    station->Send(sim::AnswerUpload(8, 0, 0x20C00001));
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return record->AnswerLen == 18u;
    }));
    EXPECT_EQ(EventLog::Get().OfType(EVENT_ANSWERS).size(), batches);

    EndDeliveryThreads();
}

}  // namespace
