// Log facility: options, line format, files. (Bodies filled in progressively.)
#include "common/log.h"

#include <cstdarg>

int32_t logCtrlFlgs = 0x80;
int logTimeInterval = 0;
int logTimeSec = 0;
int logHexAdrs = 0;

void logOptions(const char*) {}
int logPrintf(const char*, ...) { return 0; }
void logForceFlush() {}
FILE* logGetFILE() { return nullptr; }
const char* logGetFname() { return "log.error"; }
FILE* logOpen(const char*, int) { return nullptr; }
void logClose() {}
FILE* logReOpen() { return nullptr; }
void logCyclePoint() {}
void logSpecial(const char*) {}
int dumpHex(FILE*, const void*, int, int len, const unsigned char*) { return len; }
int dumpChar(FILE*, const void*, int len) { return len; }
int logDumpHex(const char*, const void*, int) { return 0; }
int logDumpChar(const char*, const void*, int) { return 0; }
int logError(const char*, ...) { return 1; }
int logDumpError(const char*, const void*, int) { return 1; }
int logConsole(const char* root, const char*, ...) { return root ? 1 : 0; }
FILE* logOpenError(const char*, int) { return nullptr; }
void logCloseError() {}
int logSaveFile(int, const char*) { return 0; }
