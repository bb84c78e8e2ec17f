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

// The second of a word the recorder sends with no time (its power-off decision): the one after the
// open second `last`, so that the word closes that second at once (the shutdown that follows
// sends no later word, and a shock of that second would go unevaluated, or be dated 1970 as
// second 0); the current second `now` when none was closed yet.
inline long event_word_second(long time, long last, long now) {
    if (time != 0) return time;
    return last > 0 ? last + 1 : now;
}
