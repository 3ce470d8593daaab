// Scenario files of the simulated session server: what the host does for one
// transaction. See README.md for the format.
#ifndef ZATSIM_SIM_SCENARIO_H
#define ZATSIM_SIM_SCENARIO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim_wire.h"

namespace zatsim {

struct Action {
    enum Kind { Prok, Msgo, Delay, Await, Screen, End, HubRead, HubSend, Close, Drop, Raw, Wire, Stall };
    Kind kind = Prok;
    // Receiver of the packet: the session itself, another one, or a number.
    enum To { Own, Other, Fixed } to = Own;
    uint32_t toValue = 0;
    int delayMs = 0;
    // await: the file whose existence lets the connection's output go on, and
    // how long it is waited for at most.
    std::string awaitPath;
    int awaitBoundMs = 60000;
    // Screen output.
    std::string name;
    char letter = 'O';
    bool haveIds = false;
    uint32_t ids[4] = {0, 0, 0, 0};
    Bytes pib;
    size_t pibSize = 156;
    Bytes data;
    int size = -1, count = -1;
    char status = ' ';
    std::string terminal = "T001";
    Bytes fcc, cursor, error;
    size_t params = 5;
    bool badParamLength = false;
    // Program end.
    char reason = ' ';
    Bytes cda;
    // HubTX.
    std::string group, form;
    Bytes header, page;
    // Raw bytes (framed for Raw, as they are for Wire).
    Bytes raw;
};

struct Scenario {
    // answers[0] answers the program start; answers[i] the i-th request after it.
    std::vector<std::vector<Action>> answers;
    // Format name -> file with the definition bytes.
    std::map<std::string, std::string> formats;
};

// Reads a scenario; on failure returns false with "line N: reason" in error.
bool loadScenario(const std::string& path, Scenario& out, std::string& error);

// Parses a bytes literal list: "text" (escapes \\ \" \n \r \t \xNN), x"hex", or a bare word.
bool parseBytes(const std::vector<std::string>& tokens, size_t from, Bytes& out);

}  // namespace zatsim

#endif
