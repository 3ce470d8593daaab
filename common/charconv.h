// Character conversions between the host world's codes and ASCII: EBCDIC
// (code page 037 with the host's bracket and bar positions), the byte stream of
// block-mode terminals, the Fieldata code of older terminals and display fields
// whose last byte carries the sign.
#ifndef ZAT_COMMON_CHARCONV_H
#define ZAT_COMMON_CHARCONV_H

extern const unsigned char ebc2asc[256];
extern const unsigned char asc2ebc[256];
extern const char field2ascii[64];

inline unsigned char eb_to_as(unsigned char c) { return ebc2asc[c]; }
inline unsigned char as_to_eb(unsigned char c) { return asc2ebc[c]; }

// Convert n bytes in place and return buf; n below 1 changes nothing.
char* toEbcdic(char* buf, int n);
char* toAscii(char* buf, int n);

// Terminal streams, in place: a DLE (0x10) and the three bytes after it (a
// cursor sequence) pass unchanged.
char* termToEbcdic(char* buf, int n);
char* termToAscii(char* buf, int n);

// Fieldata codes (0..63) to ASCII and back; unknown bytes become a blank and
// code 0 respectively.
char* fieldToAscii(char* out, const char* in, int n);
char* asciiToField(char* out, const char* in, int n);

// Display fields of n digits, the sign in the last byte, in place.
char* dispToEbcdic(char* field, int n);
char* dispToAscii(char* field, int n);

#endif
