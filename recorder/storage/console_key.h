// Console key of the recorder's supervision loop.
#pragma once

// Waits at most 500 ms for one byte on standard input; returns it, or 255 when none arrived.
int getch();
