// Every export, called from inside every kind of callback, about the station
// being handled and about another, while a host thread stops, starts and
// questions the same station: no call hangs, none crashes, ThreadSanitizer
// sees no race and no lock-order inversion, and both stations work
// afterwards.  The kinds are the answers (answer thread), the hand raises
// (monitor thread), raw frames from the serial reader and from a bridge's
// receive thread, device events of a lost station, sign-in lists and
// upgrade progress (the host's own thread).  Each case runs under a bound of
// its own, and the whole under a deadline.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/receive.h"
#include "sim/sim_pty.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

enum class Kind { Answers, Hands, RawFromReader, RawFromThread, DeviceEvent, SignInList, Upgrade };

struct KindCase {
    const char* name;
    Kind kind;
    int event;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kShort = 50;  // the time-out of every request made inside
const unsigned char kImage[600] = {1, 2, 3};
constexpr char kSpare[] = "sweep-spare";

// One export, made about `device`.
struct ExportCall {
    const char* name;
    std::function<int(int device)> call;
};

const std::vector<ExportCall>& Exports() {
    static const std::vector<ExportCall> exports = {
        {"Init", [](int) { return ZREDU_Init(); }},
        {"Release", [](int) { return ZREDU_Release(); }},
        {"EnumDevices",
         [](int) {
             std::vector<char> list(66560);
             return ZREDU_EnumDevices(list.data());
         }},
        {"OpenDevice", [](int) { return ZREDU_OpenDevice(kSpare); }},
        {"CloseDevice", [](int d) { return ZREDU_CloseDevice(d); }},
        {"SetCallbackAddr", [](int) { return ZREDU_SetCallbackAddr(nullptr); }},
        {"GetFirmwareVer",
         [](int d) {
             unsigned char major = 0, minor = 0;
             return ZREDU_GetFirmwareVer(d, &major, &minor);
         }},
        {"GetMiddlewareVer",
         [](int) {
             unsigned char major = 0, minor = 0;
             return ZREDU_GetMiddlewareVer(&major, &minor);
         }},
        {"GetDeviceStatus",
         [](int d) {
             DeviceStatus status{};
             return ZREDU_GetDeviceStatus(d, &status, kShort);
         }},
        {"About",
         [](int d) {
             char text[64] = {};
             return ZREDU_About(d, text, sizeof text, kShort);
         }},
        {"SetWorkMode", [](int d) { return ZREDU_SetWorkMode(d, 1, "2", kShort); }},
        {"Start", [](int d) { return ZREDU_Start(d); }},
        {"Stop", [](int d) { return ZREDU_Stop(d); }},
        {"AnswerStart",
         [](int d) {
             const int types[1] = {2};
             return ZREDU_AnswerStart(d, 1, types, 1, static_cast<int>(kShort));
         }},
        {"AnswerStop", [](int d) { return ZREDU_AnswerStop(d, static_cast<int>(kShort)); }},
        {"StartRecvData", [](int d) { return ZREDU_StartRecvData(d); }},
        {"StopRecvData", [](int d) { return ZREDU_StopRecvData(d); }},
        {"HeartBeat", [](int d) { return ZREDU_HeartBeat(d, static_cast<int>(kShort)); }},
        {"UpdateTime", [](int d) { return ZREDU_UpdateTime(d, kShort); }},
        {"Reset", [](int d) { return ZREDU_Reset(d, kShort); }},
        {"SetReaderID", [](int d) { return ZREDU_SetReaderID(d, 7, kShort); }},
        {"QueryReaderID",
         [](int d) {
             int id = 0;
             return ZREDU_QueryReaderID(d, &id, kShort);
         }},
        {"Encrypt", [](int d) { return ZREDU_Encrypt(d, 1, kShort); }},
        {"UnlockRegister", [](int d) { return ZREDU_UnlockRegister(d, kShort); }},
        {"AutoTestStart", [](int d) { return ZREDU_AutoTest(d, 1, 3, kShort); }},
        {"AutoTestStop", [](int d) { return ZREDU_AutoTest(d, 0, 0, kShort); }},
        {"ConcurrentTestStart", [](int d) { return ZREDU_ConcurrentTest(d, 1, kShort); }},
        {"ConcurrentTestStop", [](int d) { return ZREDU_ConcurrentTest(d, 0, kShort); }},
        {"CarrierTest", [](int d) { return ZREDU_CarrierTest(d, 1, kShort); }},
        {"AttStart", [](int d) { return ZREDU_AttStart(d, "12345", static_cast<int>(kShort)); }},
        {"AttClose", [](int d) { return ZREDU_AttClose(d, "12345", static_cast<int>(kShort)); }},
        {"Att_All_Start", [](int d) { return ZREDU_Att_All_Start(d, kShort); }},
        {"Att_All_Close", [](int d) { return ZREDU_Att_All_Close(d, kShort); }},
        {"Att_All_Init", [](int d) { return ZREDU_Att_All_Init(d, kShort); }},
        {"SignIn", [](int d) { return ZREDU_SignIn(d, kShort); }},
        {"SignInWithTimeStamp", [](int d) { return ZREDU_SignInWithTimeStamp(d, kShort); }},
        {"SignInClose", [](int d) { return ZREDU_SignInClose(d, 0); }},
        {"EnableWhitelist", [](int d) { return ZREDU_EnableWhitelist(d, 1, kShort); }},
        {"AddtoWhitelist",
         [](int d) {
             char cards[] = "1001;1002";
             return ZREDU_AddtoWhitelist(d, cards, kShort);
         }},
        {"RemovefromWhitelist", [](int d) { return ZREDU_RemovefromWhitelist(d, "1001", kShort); }},
        {"GetWhitelist",
         [](int d) {
             std::vector<unsigned long long> cards(200);
             return ZREDU_GetWhitelist(d, cards.data(), 1);
         }},
        {"UpgradeStart",
         [](int d) { return ZREDU_UpgradeStart(d, 1, 1, kImage, sizeof kImage, 0, kShort); }},
        {"UpgradeStop", [](int d) { return ZREDU_UpgradeStop(d, kShort); }},
        {"Program_HandShark", [](int d) { return ZREDU_Program_HandShark(d); }},
        {"Program_FileSize", [](int d) { return ZREDU_Program_FileSize(d, sizeof kImage); }},
        {"Program_File",
         [](int d) { return ZREDU_Program_File(d, kImage, sizeof kImage, kShort); }},
        {"Program_Over", [](int d) { return ZREDU_Program_Over(d); }},
    };
    return exports;
}

// The case armed now: the next event of its kind from the own station runs
// it inside the callback.
struct Armed {
    std::mutex lock;
    int event = 0;
    int own = 0;
    const ExportCall* call = nullptr;
    int target = 0;
    bool ran = false;
    int result = 0;
};
Armed gArmed;

void ZREDU_CDECL Dispatch(int device, int type, int, const char*) {
    const ExportCall* call = nullptr;
    int target = 0;
    {
        std::lock_guard<std::mutex> lock(gArmed.lock);
        if (gArmed.call == nullptr || type != gArmed.event || device != gArmed.own) return;
        call = gArmed.call;
        target = gArmed.target;
        gArmed.call = nullptr;  // once
    }
    const int result = call->call(target);
    std::lock_guard<std::mutex> lock(gArmed.lock);
    gArmed.ran = true;
    gArmed.result = result;
}

class InsideSweepTest : public LibraryTest, public ::testing::WithParamInterface<KindCase> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        kind_ = GetParam().kind;
        AttachSimCh9326(kSpare);
        Bytes list = sim::WithChecksum({0xB1, 0x00, 0x07, CMD_SIGN_IN_POLL, 0, 0, 0, 0x30, 0x39});
        for (auto* st : {&own_, &other_}) {
            *st = std::make_shared<sim::SimBaseStation>();
            (*st)->SetHandler(CMD_SIGN_IN_POLL, [list](const Bytes&) {
                return std::vector<sim::Piece>{{list, 0}};
            });
        }
        if (kind_ == Kind::RawFromReader) {
            pty_ = std::make_unique<sim::SimPty>(own_);
            own_name_ = pty_->SlaveName();
        } else if (kind_ != Kind::DeviceEvent) {
            AttachSimCh9326(own_name_, own_);
        }
        AttachSimCh9326(other_name_, other_);
        ZREDU_SetCallbackAddr(Dispatch);
    }
    void TearDown() override {
        worker_run_.store(false);
        if (worker_.joinable()) worker_.join();
        {
            std::lock_guard<std::mutex> lock(gArmed.lock);
            gArmed.call = nullptr;
        }
        EXPECT_EQ(ZREDU_Release(), RES_OK);
        ZREDU_SetCallbackAddr(nullptr);
        EventLog::Get().Install();
        pty_.reset();
        LibraryTest::TearDown();
    }

    static int NumberOf(const std::string& name) {
        for (int n = 1; n <= MaxDevices; ++n)
            if (DeviceRecord* r = LookupDevice(n);
                r != nullptr && (name == r->HidPath || name == r->ComName))
                return n;
        return 0;
    }

    // A host thread working on the own station the whole time, paused while
    // the stations are put back as a case found them.
    void StartWorker() {
        worker_ = std::thread([this] {
            int round = 0;
            while (worker_run_.load()) {
                {
                    std::lock_guard<std::mutex> lock(worker_lock_);
                    if (!worker_pause_.load()) {
                        const int own = NumberOf(own_name_);
                        // A restart drops what the station had sent: now and
                        // then, so that the requests of a case still get
                        // their answers.
                        if (++round % 8 == 0) {
                            ZREDU_StopRecvData(own);
                            ZREDU_StartRecvData(own);
                        }
                        unsigned char major = 0, minor = 0;
                        ZREDU_GetFirmwareVer(own, &major, &minor);
                    }
                }
                platform::SleepMs(5);
            }
        });
    }
    void PauseWorker() {
        worker_pause_.store(true);
        std::lock_guard<std::mutex> lock(worker_lock_);  // its round in progress ends
    }
    void ResumeWorker() { worker_pause_.store(false); }

    // Opens the station named `*name` again if a case closed it.  A lost
    // station cannot be opened again: a new one is, under a new name, and
    // is lost as soon as it is open.
    void EnsureOpen(std::string* name, std::shared_ptr<sim::SimBaseStation>* station) {
        if (NumberOf(*name) != 0) return;
        const bool lost = kind_ == Kind::DeviceEvent && station == &own_;
        if (lost) {
            *station = std::make_shared<sim::SimBaseStation>();
            *name = "sweep-lost-" + std::to_string(++lost_);
            AttachSimCh9326(*name, *station);
        }
        ASSERT_EQ(ZREDU_OpenDevice(name->c_str()), RES_OK) << *name;
        if (lost) (*station)->Vanish();
    }

    // Puts the library and both stations back the way the kind needs them.
    void Repair() {
        PauseWorker();
        ZREDU_SetCallbackAddr(Dispatch);
        if (!Initialised.load()) {
            ASSERT_EQ(ZREDU_Init(), RES_OK);
        }
        if (const int spare = NumberOf(kSpare); spare != 0) ZREDU_CloseDevice(spare);
        if (kind_ != Kind::SignInList && SignInRunning.load() != 0) EndSignInWorker();
        EnsureOpen(&own_name_, &own_);
        EnsureOpen(&other_name_, &other_);
        const int own = NumberOf(own_name_), other = NumberOf(other_name_);
        if (kind_ == Kind::SignInList) {
            if (SignInRunning.load() == 0) {
                ZREDU_StartRecvData(own);
                ZREDU_StartRecvData(other);
                ASSERT_EQ(ZREDU_SignIn(own, 1000), RES_OK);
            }
        } else {
            ZREDU_StartRecvData(own);
            ZREDU_StartRecvData(other);
        }
        if (kind_ == Kind::Answers) {
            ASSERT_EQ(StartAnswerThread(), RES_OK);
        }
        // Hand raises go to the monitor only while no answer thread drains them.
        if (kind_ == Kind::Hands) {
            ASSERT_EQ(StopAnswerThread(3000), RES_OK);
        }
        ResumeWorker();
    }

    // Makes the next event of the kind come from the own station.
    void Trigger(int own) {
        switch (kind_) {
            case Kind::Answers:
                own_->Send(sim::AnswerUpload(1234, 0, 0x11));
                break;
            case Kind::Hands:
                own_->Send(sim::HandUpload(1234));
                break;
            case Kind::RawFromReader:
            case Kind::RawFromThread:
                own_->Send(sim::UploadFrame(UPLOAD_RAW, {0x01, 0x02}));
                break;
            case Kind::Upgrade:
                ZREDU_UpgradeStart(own, 1, 1, kImage, sizeof kImage, 0, 200);
                break;
            case Kind::DeviceEvent:  // reported on every pass
            case Kind::SignInList:   // a list after every poll
                break;
        }
    }

    // Runs `call` about `target` from inside the next event; false when it
    // did not run, or did not end, within the bound.
    bool RunInside(const ExportCall& call, bool own_target, int* result) {
        Repair();
        const int own = NumberOf(own_name_);
        {
            std::lock_guard<std::mutex> lock(gArmed.lock);
            gArmed.event = GetParam().event;
            gArmed.own = own;
            gArmed.call = &call;
            gArmed.target = own_target ? own : NumberOf(other_name_);
            gArmed.ran = false;
        }
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(gArmed.lock);
                if (gArmed.ran) {
                    *result = gArmed.result;
                    return true;
                }
            }
            Trigger(own);
            platform::SleepMs(10);
        }
        std::lock_guard<std::mutex> lock(gArmed.lock);
        gArmed.call = nullptr;
        return false;
    }

    Kind kind_ = Kind::Answers;
    std::shared_ptr<sim::SimBaseStation> own_, other_;
    std::unique_ptr<sim::SimPty> pty_;
    std::string own_name_ = "sweep-own";
    int lost_ = 0;
    std::string other_name_ = "sweep-other";
    std::thread worker_;
    std::mutex worker_lock_;
    std::atomic<bool> worker_run_{true}, worker_pause_{false};
    Deadline deadline_{SoakMode() ? 1800 : 600};
};

TEST_P(InsideSweepTest, EveryExportFromInsideNeitherHangsNorBreaksAnything) {
    Repair();
    StartWorker();
    std::map<std::string, int> results;
    for (const ExportCall& call : Exports()) {
        for (const bool own_target : {true, false}) {
            const std::string name = std::string(call.name) + (own_target ? " own" : " other");
            int result = 0;
            const bool ran = RunInside(call, own_target, &result);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(ran) << name << " did not run or end";
            results[name] = result;
        }
    }
    // Stopping, restarting or reading the handled station itself from a
    // delivery visit would wait for that visit: refused at once.
    if (kind_ == Kind::Answers || kind_ == Kind::Hands) {
        for (const char* refused :
             {"CloseDevice own", "Release own", "StartRecvData own", "StopRecvData own",
              "GetWhitelist own", "SignInClose own"})
            EXPECT_EQ(results[refused], ZREDU_ERR_IN_CALLBACK) << refused;
    }
    // Both stations still work.
    Repair();
    PauseWorker();
    if (kind_ == Kind::SignInList) EndSignInWorker();
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(NumberOf(other_name_), &major, &minor), RES_OK);
    if (kind_ != Kind::DeviceEvent) {
        const int own = NumberOf(own_name_);
        ZREDU_StartRecvData(own);
        EXPECT_EQ(ZREDU_GetFirmwareVer(own, &major, &minor), RES_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lifetimes, InsideSweepTest,
    ::testing::Values(KindCase{"Answers", Kind::Answers, EVENT_ANSWERS},
                      KindCase{"Hands", Kind::Hands, EVENT_HANDS},
                      KindCase{"RawFramesFromTheReader", Kind::RawFromReader, EVENT_RAW_FRAME},
                      KindCase{"RawFramesFromAReceiveThread", Kind::RawFromThread,
                               EVENT_RAW_FRAME},
                      KindCase{"DeviceEvents", Kind::DeviceEvent, EVENT_DISCONNECTED},
                      KindCase{"SignInLists", Kind::SignInList, EVENT_SIGN_IN},
                      KindCase{"UpgradeProgress", Kind::Upgrade, EVENT_UPGRADE_PROGRESS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
