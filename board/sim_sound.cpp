/*
 * Stands in for the board's sound hardware in two separate parts, each with its own mutex.
 * bsp_sound_prepare writes an ALSA configuration that sends the board's PCM names to a plugin,
 * with a capture and a playback file under the board root; a new speed reaches that file only at
 * the next prepare. The mixer is a table of elements in memory, shared by the program's bsp_mixer
 * calls and a test's sim_mixer calls.
 */
#include "bsp_sound.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "board.h"
#include "sim_sound.h"

#ifndef DR_ALSA_PLUGIN
#define DR_ALSA_PLUGIN ""
#endif

namespace {

// `mutex` guards the rest. `ready` stays false until the defaults are filled in, by the first
// lookup or by a reset.
struct Mixer {
    std::mutex mutex;
    std::map<std::string, sim_mixer_element> elements;
    std::vector<std::string> trace;
    bool ready = false;
};

Mixer& mixer() {
    static Mixer* m = new Mixer;  // never destroyed: threads may still play during exit
    return *m;
}

// Minimums, volumes and switches start at 0 through the value-initialisation; the maximum of 31 is
// set for both directions, even where has_volume is false.
sim_mixer_element make(const char* name, bool pvol, bool cvol, bool psw, bool csw) {
    sim_mixer_element e{};
    e.name = name;
    e.has_volume[0] = pvol;
    e.has_volume[1] = cvol;
    e.max[0] = e.max[1] = 31;
    e.has_switch[0] = psw;
    e.has_switch[1] = csw;
    return e;
}

void defaults_locked(Mixer& m) {
    m.elements.clear();
    m.trace.clear();
    m.elements["ALC"] = make("ALC", false, false, false, true);
    m.elements["Capture"] = make("Capture", false, true, false, false);
    m.elements["Speaker Out"] = make("Speaker Out", false, false, true, false);
    m.elements["Line Out"] = make("Line Out", false, false, true, false);
    m.elements["Mono DAC"] = make("Mono DAC", true, false, false, false);
    m.ready = true;
}

// The caller holds the mutex and may use the returned pointer only while holding it, since
// sim_mixer_set can erase the element. A null name is looked up as the empty name.
sim_mixer_element* find(Mixer& m, const char* element) {
    if (!m.ready) defaults_locked(m);
    auto it = m.elements.find(element ? element : "");
    return it == m.elements.end() ? nullptr : &it->second;
}

std::mutex g_conf_mutex;
std::string g_conf_path;
long g_speed = 1;

}  // namespace

struct bsp_mixer {
    int unused;
};

int bsp_sound_prepare() {
    std::lock_guard<std::mutex> lock(g_conf_mutex);
    std::string conf = board_path(SIM_SOUND_ALSA_CONF);
    std::string dir = conf.substr(0, conf.rfind('/'));
    std::string root = board_path("/");
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    // The folder and the configuration are the board's own; written once per root.
    std::string parent = board_path("/sim");
    ::mkdir(parent.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    // The speed is part of the text compared below, so a changed factor rewrites the file. The
    // leading space lets it follow a closing quote.
    std::string speed = " speed " + std::to_string(g_speed);
    std::ostringstream text;
    // The `!` replaces an earlier ALSA definition of the name instead of merging with it. CARD,
    // DEV and SUBDEV are accepted so that names such as plughw:0,0 parse, but whatever their
    // values, the same two files are used.
    text << "# The board's PCM names, resolved to the simulated sound codec.\n"
         << "pcm_type.drsim { lib \"" << DR_ALSA_PLUGIN << "\" }\n"
         << "pcm.!plughw {\n"
         << "  @args [ CARD DEV SUBDEV ]\n"
         << "  @args.CARD { type string default \"0\" }\n"
         << "  @args.DEV { type integer default 0 }\n"
         << "  @args.SUBDEV { type integer default -1 }\n"
         << "  type drsim\n"
         << "  capture \"" << board_path(SIM_SOUND_MIC) << "\"\n"
         << "  playback \"" << board_path(SIM_SOUND_SPEAKER) << "\"\n"
         << " " << speed << "\n"
         << "}\n"
         << "pcm.!hw { @args [ CARD DEV SUBDEV ] @args.CARD { type string default \"0\" }"
         << " @args.DEV { type integer default 0 } @args.SUBDEV { type integer default -1 }"
         << " type drsim capture \"" << board_path(SIM_SOUND_MIC) << "\" playback \""
         << board_path(SIM_SOUND_SPEAKER) << "\"" << speed << " }\n"
         << "pcm.!default { type drsim capture \"" << board_path(SIM_SOUND_MIC) << "\" playback \""
         << board_path(SIM_SOUND_SPEAKER) << "\"" << speed << " }\n";
    std::ifstream in(conf);
    std::stringstream have;
    have << in.rdbuf();
    // A missing file reads as empty text and so differs. The new text goes to a side file, and
    // rename puts it in place in one step once close has shown that the writing succeeded.
    if (have.str() != text.str()) {
        std::string tmp = conf + ".tmp";
        std::ofstream out(tmp, std::ios::trunc);
        out << text.str();
        out.close();
        if (!out || ::rename(tmp.c_str(), conf.c_str()) != 0) return -1;
    }
    if (g_conf_path != conf) {
        // ALSA reads the variable when it next updates its configuration.
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        g_conf_path = conf;
    }
    return 0;
}

bsp_mixer* bsp_mixer_open(const char* card) {
    if (!card) return nullptr;
    // Every open returns this one object, which holds no mixer state, so closing a handle leaves
    // the others usable.
    static bsp_mixer one{0};
    return &one;
}

void bsp_mixer_close(bsp_mixer*) {}

int bsp_mixer_has_volume(bsp_mixer* m, const char* element, int dir) {
    if (!m || (dir != 0 && dir != 1)) return 0;
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    sim_mixer_element* e = find(x, element);
    return e && e->has_volume[dir] ? 1 : 0;
}

int bsp_mixer_volume_range(bsp_mixer* m, const char* element, int dir, long* min, long* max) {
    if (!m || (dir != 0 && dir != 1)) return -1;
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    sim_mixer_element* e = find(x, element);
    if (!e || !e->has_volume[dir]) return -1;
    *min = e->min[dir];
    *max = e->max[dir];
    return 0;
}

// An out-of-range value is clamped, not refused: with the default range 0..31, 40 stores 31 and -3
// stores 0. Volume changes are not traced.
int bsp_mixer_set_volume(bsp_mixer* m, const char* element, int dir, long value) {
    if (!m || (dir != 0 && dir != 1)) return -1;
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    sim_mixer_element* e = find(x, element);
    if (!e || !e->has_volume[dir]) return -1;
    e->volume[dir] = value < e->min[dir] ? e->min[dir] : value > e->max[dir] ? e->max[dir] : value;
    return 0;
}

int bsp_mixer_set_switch(bsp_mixer* m, const char* element, int dir, int on) {
    if (!m || (dir != 0 && dir != 1)) return -1;
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    sim_mixer_element* e = find(x, element);
    if (!e || !e->has_switch[dir]) return -1;
    e->on[dir] = on ? 1 : 0;
    // Setting a switch to the value it already has is traced too. The name comes from the element,
    // not the map key, so an element passed to sim_mixer_set needs its `name` filled in.
    x.trace.push_back(e->name + "=" + (on ? "1" : "0"));
    return 0;
}

void sim_sound_set_speed(long factor) {
    std::lock_guard<std::mutex> lock(g_conf_mutex);
    g_speed = factor > 0 ? factor : 1;
}

void sim_mixer_reset() {
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    defaults_locked(x);
}

bool sim_mixer_get(const char* element, sim_mixer_element* out) {
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    sim_mixer_element* e = find(x, element);
    if (!e) return false;
    *out = *e;
    return true;
}

void sim_mixer_set(const char* element, const sim_mixer_element* value) {
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    // Called only to fill in the defaults. Otherwise the first later lookup would run
    // defaults_locked and wipe the change made here.
    find(x, element);
    if (value)
        x.elements[element] = *value;
    else
        x.elements.erase(element);
}

std::vector<std::string> sim_mixer_trace() {
    Mixer& x = mixer();
    std::lock_guard<std::mutex> lock(x.mutex);
    return x.trace;
}

std::vector<int16_t> sim_sound_played() {
    std::ifstream in(board_path(SIM_SOUND_SPEAKER), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Byte pairs become samples in the host's byte order, and an odd last byte is dropped: 5 bytes
    // give 2 samples. A missing file gives none.
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}
