// Makes the voice-prompt and beep files of the simulated board: 8 kHz mono 16-bit PCM WAV
// files under the names the sound thread loads. Each is a short tone figure of its own (a beep,
// a two-tone event sound, a falling error sound, and a distinct little melody per voice prompt),
// so what reached the speaker can be told apart by ear or by its samples.
//   make_prompts DIR
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr int kRate = 8000;

void tone(std::vector<int16_t>& out, double hz, int ms, double level = 0.5) {
    int n = kRate * ms / 1000;
    for (int i = 0; i < n; ++i) {
        double env = i < 80 ? i / 80.0 : (n - i < 80 ? (n - i) / 80.0 : 1.0);  // no clicks
        out.push_back((int16_t)(level * env * 32767 * sin(2 * M_PI * hz * i / kRate)));
    }
}

void rest(std::vector<int16_t>& out, int ms) {
    out.insert(out.end(), (size_t)(kRate * ms / 1000), 0);
}

void put32(FILE* f, uint32_t v) {
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
    fwrite(b, 1, 4, f);
}
void put16(FILE* f, uint16_t v) {
    unsigned char b[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
    fwrite(b, 1, 2, f);
}

bool write_wav(const std::string& path, const std::vector<int16_t>& s) {
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    uint32_t data = (uint32_t)s.size() * 2;
    fwrite("RIFF", 1, 4, f);
    put32(f, 36 + data);
    fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1);  // PCM
    put16(f, 1);  // mono
    put32(f, kRate);
    put32(f, kRate * 2);
    put16(f, 2);
    put16(f, 16);
    fwrite("data", 1, 4, f);
    put32(f, data);
    for (int16_t v : s) put16(f, (uint16_t)v);
    bool ok = fclose(f) == 0;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// A melody of its own for each voice prompt: notes picked from the name.
std::vector<int16_t> melody(const std::string& name) {
    static const double notes[] = {523.25, 587.33, 659.25, 698.46, 783.99, 880.0, 987.77, 1046.5};
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ (unsigned char)c) * 16777619u;
    std::vector<int16_t> s;
    for (int i = 0; i < 4; ++i) {
        tone(s, notes[(h >> (3 * i)) & 7], 160);
        rest(s, 40);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_prompts DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    std::vector<std::pair<std::string, std::vector<int16_t>>> files;
    std::vector<int16_t> s;
    tone(s, 1000, 150);
    files.push_back({"beep.wav", s});
    s.clear();
    tone(s, 880, 120);
    tone(s, 660, 120);
    files.push_back({"event.wav", s});
    s.clear();
    tone(s, 440, 200);
    tone(s, 330, 300);
    files.push_back({"error.wav", s});
    s.clear();
    for (int i = 0; i < 3; ++i) {
        tone(s, 400, 100);
        rest(s, 50);
    }
    files.push_back({"network_error.wav", s});
    s.clear();
    tone(s, 1200, 100);
    rest(s, 50);
    tone(s, 1200, 100);
    files.push_back({"traffic_warning.wav", s});
    s.clear();
    tone(s, 1500, 80);
    tone(s, 1000, 80);
    files.push_back({"beep_event.wav", s});
    s.clear();
    tone(s, 700, 60);
    files.push_back({"trigger.wav", s});
    const char* voices[] = {
        "1_System_Start.wav",        "4_System_Error.wav",       "5_Network_Device_Error.wav",
        "6_Network_Data_Error.wav",  "7_Calibration.wav",        "16_beep_Panic_Button.wav",
        "9_Sudden_Accel.wav",        "10_Sudden_Brake.wav",      "11_Sudden_Steering.wav",
        "13_Shock.wav",              "14_Continuous_Driving.wav", "15_Over_Speed.wav",
        "1_System_Start_V.wav",      "3_System_Error_V.wav",     "4_Network_Device_Error_V.wav",
        "5_Network_Data_Error_V.wav", "2_Calibration_V.wav",     "9_bCall_V.wav",
        "10_Sudden_Accel_V.wav",     "11_Sudden_Brake_V.wav",    "12_Sudden_Steering_V.wav",
        "14_Shock_V.wav",            "6_eCall_Send_Error_V.wav", "8_eCall_V.wav",
    };
    for (const char* v : voices) files.push_back({v, melody(v)});
    for (const auto& f : files) {
        if (!write_wav(dir + "/" + f.first, f.second)) {
            fprintf(stderr, "make_prompts: cannot write %s/%s\n", dir.c_str(), f.first.c_str());
            return 1;
        }
    }
    return 0;
}
