// ITU-T G.711 conversions between 16-bit linear samples and 8-bit A-law and mu-law bytes.
#pragma once

extern "C" {
// The index of the first table entry not below `value`, or `size` when there is none.
int g711_search_segment(int value, const short* table, int size);
// One 16-bit linear sample to one mu-law byte (the recorder's audio encoding).
unsigned char Lin2Mulaw(int sample);
unsigned char Lin2Alaw(int sample);
int Alaw2Lin(unsigned char a);
int Mulaw2Lin(unsigned char u);
unsigned char alaw2ulaw(unsigned char a);
unsigned char ulaw2alaw(unsigned char u);
}
