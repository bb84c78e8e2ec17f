// The modem peer of the simulated board (sim/modem_peer.py) on a pseudo-terminal linked at a
// logical port under the test's root, driven line by line through its standard input.
#pragma once

#include <string>
#include <vector>

#include "temp_root.h"
#include "test_peers.h"

class ModemPeer : public CScriptedPeer {
public:
    // `scenario`: a file of sim/scenarios/modem/ played before the peer is ready ("" for none).
    ModemPeer(const TempRoot& root, const std::string& family, const std::string& port = "/dev/ttyUSB2",
              const std::string& scenario = "")
        : CScriptedPeer(Args(root, family, port, scenario), root.host("/sim/modem_peer.log")) {}

private:
    static std::vector<std::string> Args(const TempRoot& root, const std::string& family, const std::string& port,
                                         const std::string& scenario) {
        root.mkdirs("/sim");
        std::vector<std::string> args = {"/usr/bin/python3", test_source_path("sim/modem_peer.py"), "--link",
                                         root.host(port), "--family", family};
        if (!scenario.empty())
            args.insert(args.end(), {"--scenario", test_source_path("sim/scenarios/modem/" + scenario)});
        args.insert(args.end(), {"--log", root.host("/sim/modem_peer.log"), "--stdin"});
        return args;
    }
};
