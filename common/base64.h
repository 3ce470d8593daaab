// Base64 with the standard alphabet and '=' padding.
#ifndef ZAT_COMMON_BASE64_H
#define ZAT_COMMON_BASE64_H

// Encodes n bytes of `in` (n below 0: the NUL-terminated text) into out and
// adds a NUL. REQUIRES: out holds 4*((n+2)/3)+1 bytes. Returns out.
char* toBase64(char* out, const void* in, int n);

// Decodes the complete groups of 4 characters of `in` (n below 0: up to the
// NUL) into out and adds a NUL; decoding ends at the first '=' padding and a
// trailing incomplete group is ignored. A blank decodes like '+' and any other
// character outside the alphabet like 'A'.
// REQUIRES: out holds 3*(n/4)+1 bytes. Returns out.
char* fromBase64(char* out, const char* in, int n);

#endif
