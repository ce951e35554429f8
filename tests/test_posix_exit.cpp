// A host may exit, or unload the library, without ZREDU_Release while
// stations are open and the library's threads run: the process still ends
// normally.  Each case runs exit_host against a station on a pseudo-terminal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim_pty.h"
#include "support.h"

// Starts a host program as a child process, waits for it with a time limit, and judges how it
// ended by its exit status and its stderr. The simulated station lives in the test process, so
// what it counted can still be read after the child is gone. The child reaches it only through the
// terminal's path on its command line.
extern char** environ;

namespace {

struct Outcome {
    bool ended = false;  // within the deadline
    int status = 0;
    std::string errors;  // what the host wrote to stderr
};

Outcome RunHost(const std::vector<std::string>& args, int seconds) {
    Outcome outcome;
    const std::string errors_path = ::testing::TempDir() + "exit_host_errors.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC drops the text of an earlier case. A file, unlike a pipe, does not fill up and block
    // the child while the parent is only waiting.
    posix_spawn_file_actions_addopen(&actions, 2, errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    // The pointers borrow from args, which must stay unchanged until the spawn; the list has to
    // end in a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error itself, and pid is then no child to wait for; ended stays
    // false.
    if (spawned != 0) return outcome;
    // Polls every 10 ms, so 20 seconds are 2000 rounds; WNOHANG makes waitpid return 0 while the
    // child still runs.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (waitpid(pid, &outcome.status, WNOHANG) == pid) {
            outcome.ended = true;
            break;
        }
        usleep(10000);
    }
    if (!outcome.ended) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie remains. The status now tells of the SIGKILL,
        // but ended stays false.
        waitpid(pid, &outcome.status, 0);
    }
    std::ifstream in(errors_path);
    std::stringstream text;
    text << in.rdbuf();
    outcome.errors = text.str();
    return outcome;
}

struct ExitCase {
    const char* name;
    const char* mode;
};

class ExitWithoutReleaseTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitWithoutReleaseTest, EndsNormally) {
    auto station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty(station);
    std::vector<std::string> args = {VORLANIC_EXIT_HOST, GetParam().mode, pty.SlaveName()};
    // Only this mode takes a third argument, the path of the library to load.
    if (std::string(GetParam().mode) == "dlclose-exit") args.push_back(VORLANIC_SHARED_LIBRARY);
    const Outcome outcome = RunHost(args, 20);
    ASSERT_TRUE(outcome.ended) << "the host hung";
    EXPECT_TRUE(WIFEXITED(outcome.status)) << "signal " << WTERMSIG(outcome.status);
    // The exit status has a meaning only for a child that was not ended by a signal.
    if (WIFEXITED(outcome.status)) {
        EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    }
    EXPECT_EQ(outcome.errors, "");
    // The host really had the station working when it left.
    EXPECT_GE(station->CountOf(0x22), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExitWithoutReleaseTest,
                         ::testing::Values(ExitCase{"OpenAndExit", "open-exit"},
                                           ExitCase{"OpenCloseAndExit", "open-close-exit"},
                                           ExitCase{"SignInAndExit", "signin-exit"},
                                           ExitCase{"DlcloseAndExit", "dlclose-exit"}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             // Test names may not contain the hyphens found in the modes, hence
                             // the separate name.
                             return std::string(info.param.name);
                         });

}  // namespace
