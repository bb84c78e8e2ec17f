// When the network programs close the second of the recorder's event words.
#pragma once

// A word stamped at most this many seconds back (a shock is sent with its trigger's time, after
// the status word of the current second) joins the open second: on its own it would look like a
// second without the ignition bit. A larger step back is the clock being set.
constexpr long EVENT_LATE_WORD_SECONDS = 10;

// True when a word of second `time` closes the open second `last`: any other second but a
// slightly late one, so that after the clock steps back the words are evaluated at once rather
// than only once the clock has passed the old second again.
inline bool event_second_closes(long time, long last) {
    if (time == last) return false;
    return !(time < last && last - time <= EVENT_LATE_WORD_SECONDS);
}
