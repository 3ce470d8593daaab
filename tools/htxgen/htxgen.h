// Shared between htxgen's main and its FastCGI calls.
#ifndef TOOLS_HTXGEN_HTXGEN_H
#define TOOLS_HTXGEN_HTXGEN_H

#include <cstdio>

// The log opened by -t, or null: where the engine's page output goes.
extern FILE* htxLogStream;

#endif
