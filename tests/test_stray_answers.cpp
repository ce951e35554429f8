// Answers nothing is armed for, over both bridge libraries.
#include "stray_answer_suite.h"

namespace stray {
namespace {

// One atomic counter serves every prefix, so no two names share a number: a first call with
// "stray-" gives stray-1 and a second with "STRAY" gives STRAY2.
std::string NextName(const char* prefix) {
    static std::atomic<int> n{0};
    return prefix + std::to_string(++n);
}

// The first function registers a new station and returns it with its device number. The second
// only attaches the station it is given and returns the path or serial to open it by. Both copy
// bridge because they outlive this call.
Transport OverBridge(const char* name, Bridge bridge) {
    return Transport{
        name,
        [bridge](std::shared_ptr<void>*) {
            Attached a;
            a.station = std::make_shared<sim::SimBaseStation>();
            a.device = RegisterSimStation(NextName(bridge == Bridge::Ch9326 ? "stray-" : "STRAY"),
                                          a.station, Capabilities::Every, bridge);
            return a;
        },
        [bridge](std::shared_ptr<sim::SimBaseStation> st, std::shared_ptr<void>*) {
            if (bridge == Bridge::Ch9326) {
                const std::string path = NextName("stray-open-");
                AttachSimCh9326(path, std::move(st));
                return path;
            }
            const std::string serial = NextName("STRAYOPEN");
            sim::SimHidBus::Get().AddSlab({.serial = serial, .station = std::move(st)});
            return serial;
        }};
}

INSTANTIATE_TEST_SUITE_P(Bridges, StrayAnswerTest,
                         ::testing::Values(OverBridge("Ch9326", Bridge::Ch9326),
                                           OverBridge("SiliconLabs", Bridge::SiliconLabs)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stray
