// Runs the driving-feature algorithm on a script read from standard input and prints what every
// operation returned, for the reference-model comparison (gsnr_alg_reference.py). One command a
// line, hex for bytes, "-" for a missing gyro buffer; each result line starts "= " (the
// algorithm itself may print to standard output):
//   init <seconds> <kind>                    -> "init <result>"
//   user <type> <hex>                        -> "user"
//   calc <room> <head hex> <g hex> <gyro>    -> "calc <n> <hex of out[0..n)>"
//   flush <room>                             -> "flush <n> <hex>"
//   clear                                    -> "clear"
// The output buffer holds exactly `room` bytes, so a write past the room trips the sanitizer.
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gsnr_alg.h"

namespace {

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    if (s == "-") return out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

void print_out(const char* what, int n, const std::vector<uint8_t>& buf) {
    static const char* digits = "0123456789abcdef";
    std::string line = "= ";
    line += what;
    line += ' ';
    line += std::to_string(n);
    line += ' ';
    for (int i = 0; i < n; ++i) {
        line += digits[buf[i] >> 4];
        line += digits[buf[i] & 15];
    }
    std::cout << line << '\n';
}

}  // namespace

int main() {
    st_GsnrCal* st = GsnrAlgCreate();
    if (!st) return 2;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op == "init") {
            int seconds = 0, kind = 0;
            in >> seconds >> kind;
            int r = GsnrAlgInit(st, seconds, kind);  // may print to stdout itself
            std::cout << "= init " << r << '\n';
        } else if (op == "user") {
            int type = 0;
            std::string hex;
            in >> type >> hex;
            std::vector<uint8_t> data = unhex(hex);
            data.resize(24, 0);
            GsnrAlgUserData(st, data.data(), type);
            std::cout << "= user\n";
        } else if (op == "calc") {
            int room = 0;
            std::string head, g, gyro;
            in >> room >> head >> g >> gyro;
            std::vector<uint8_t> h = unhex(head), gs = unhex(g), ys = unhex(gyro);
            std::vector<uint8_t> out(room > 0 ? static_cast<size_t>(room) : 0);
            uint8_t dummy = 0;
            int n = GsnrAlgCalc(st, reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(h.data()),
                                out.empty() ? &dummy : out.data(), room, gs.data(),
                                ys.empty() ? nullptr : ys.data());
            print_out("calc", n, out);
        } else if (op == "flush") {
            int room = 0;
            in >> room;
            std::vector<uint8_t> out(room > 0 ? static_cast<size_t>(room) : 0);
            uint8_t dummy = 0;
            int n = GsnrAlgFlush(st, out.empty() ? &dummy : out.data(), room);
            print_out("flush", n, out);
        } else if (op == "clear") {
            GsnrAlgClear(st);
            std::cout << "= clear\n";
        } else if (!op.empty()) {
            std::cerr << "unknown command: " << op << '\n';
            return 2;
        }
    }
    GsnrAlgFree(st);
    return 0;
}
