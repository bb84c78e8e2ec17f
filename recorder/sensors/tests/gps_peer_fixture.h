// The GPS receiver peer (sim/gps_peer.py) on a pseudo-terminal linked at the board's
// "/dev/ttyS1" under the test's root, driven line by line through its standard input.
#pragma once

#include <string>
#include <vector>

#include "temp_root.h"
#include "test_peers.h"

class GpsPeer : public CScriptedPeer {
public:
    GpsPeer(const TempRoot& root, const std::string& ubx = "ack")
        : CScriptedPeer(Args(root, ubx), root.host("/sim/gps_peer.log")) {}

private:
    static std::vector<std::string> Args(const TempRoot& root, const std::string& ubx) {
        root.mkdirs("/sim");
        root.mkdirs("/dev");
        return {"/usr/bin/python3", test_source_path("sim/gps_peer.py"), "--link", root.host("/dev/ttyS1"),
                "--log", root.host("/sim/gps_peer.log"), "--ubx", ubx, "--stdin"};
    }
};
