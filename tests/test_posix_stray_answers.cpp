// Answers nothing is armed for, over a serial port: the station on a
// pseudo-terminal.
#include "stray_answer_suite.h"
#include "support_pty.h"

namespace stray {
namespace {

// Both lambdas leave the object that owns the pseudo-terminal in *keep, because what they return
// holds only a device number and station, or just a name.
Transport OverSerialPort() {
    return Transport{"Serial",
                     [](std::shared_ptr<void>* keep) {
                         auto serial = std::make_shared<PtyStation>(true, Capabilities::Every);
                         *keep = serial;
                         return Attached{serial->device, serial->station};
                     },
                     [](std::shared_ptr<sim::SimBaseStation> st, std::shared_ptr<void>* keep) {
                         auto pty = std::make_shared<sim::SimPty>(std::move(st));
                         *keep = pty;
                         // The slave's name is of use only while the terminal exists; *keep shares
                         // its ownership, so it outlives the local pointer.
                         return pty->SlaveName();
                     }};
}

INSTANTIATE_TEST_SUITE_P(Serial, StrayAnswerTest, ::testing::Values(OverSerialPort()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stray
