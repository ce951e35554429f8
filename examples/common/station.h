// Where an example's station comes from: the device named on the command
// line, or, when none is named, a simulated station on a pseudo-terminal.
// The simulated station is the test suites' simulator (tests/sim), started
// in simulated.cpp and kept apart from the examples' own code, which goes
// through vorlanic.h alone as any host's would.
#pragma once

#include <string>

namespace example {

// What the simulated station plays.
enum class Scenario {
    List,     // answers the identity, reader ID and state queries
    Answers,  // keypads answer and hands go up once collection starts
    Roster,   // keeps a whitelist, takes attendance, sends sign-in lists
    Upgrade,  // acknowledges every image block, and says so
};

// Starts the simulated station and returns the name the library opens.
std::string StartSimulatedStation(Scenario scenario);
// Ends it (after the example closed the device); nothing when none runs.
void StopSimulatedStation();

}  // namespace example
