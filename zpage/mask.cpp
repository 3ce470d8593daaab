// Display masks of field tables: COBOL-style pictures such as 9(5)V99 or X(10).
#include <cctype>

#include "zpage/bounded_log.h"
#include "zpage/template.h"

// Walks the mask once, writing it out with its repeat counts expanded while tallying positions and
// decimals. 9(5)V99 gives the text 9999999, length 7, decimals 2 and result 1; X(10) gives ten X,
// length 10 and result 0. A null mask counts as empty, and out, length and decimals may each be
// null.
int zPageExpandMask(const char* mask, char* out, int outSize, int* length, int* decimals) {
    int len = 0, dec = 0;
    bool edit = false, afterPoint = false, stopped = false, cut = false;
    char recent = 0;   // the last counting character
    int room = outSize < ZPAGE_MASK_MAX ? outSize : ZPAGE_MASK_MAX;
    int o = 0;
    // Keeps one byte free for the terminator. Once output is stopped or cut, the tallies still go
    // on, so length can exceed the text written.
    auto put = [&](char c) {
        if (stopped || !out) return;
        if (o + 1 >= room) {
            cut = true;
            return;
        }
        out[o++] = c;
    };
    for (const char* p = mask ? mask : ""; *p; p++) {
        char c = (char)toupper((unsigned char)*p);
        switch (c) {
        case '9':
        case 'Z':
        case '2':  // blank-when-blank numeric pictures count their digits too
            len++;
            edit = true;
            if (afterPoint) dec++;
            recent = c;
            put(c);
            break;
        case 'A':
        case 'U':
        case 'X':
            len++;
            recent = c;
            put(c);
            break;
        case '(': {
            const char* q = p + 1;
            long n = 0;
            bool neg = false;
            if (*q == '-') {
                neg = true;
                q++;
            }
            while (isdigit((unsigned char)*q)) {
                // Growth ends once n passes 100000, so a long run of digits cannot overflow yet
                // still lands above the 8192 limit.
                if (n <= 100000) n = n * 10 + (*q - '0');
                q++;
            }
            if (neg) n = -n;
            if (n < 1) {
                zpage_internal::logBounded("PROBLEM: with mask %s; len %ld\n", mask, n);
                n = 1;
            } else if (n > 8192) {
                zpage_internal::logBounded("PROBLEM: with mask %s; len %ld very large\n", mask, n);
                n = 8192;
            }
            // The character before the parenthesis was already counted once: 9(5) adds 4 to its 1.
            len += (int)n - 1;
            if (!recent) {
                stopped = true;
            } else {
                if (afterPoint && (recent == '9' || recent == 'Z' || recent == '2')) dec += (int)n - 1;
                // Only as many as there is room for: a count of 8,192 costs
                // no more turns than the 255 characters a mask keeps.
                for (long k = 1; k < n && out && !stopped && !cut; k++) put(recent);
            }
            // The loop's p++ then steps past ")", or, without one, onto the first character not
            // consumed.
            p = *q == ')' ? q : q - 1;
            break;
        }
        case '.':
            // The point is written but takes no position: 9.99 has length 3 and decimals 2.
            afterPoint = true;
            edit = true;
            put(c);
            break;
        // Unlike ".", V leaves nothing in the text.
        case 'V':
            afterPoint = true;
            edit = true;
            break;
        case ',':
        case '/':
        case 'B':
        case 'C':
        case 'D':
        case 'R':
            edit = true;
            put(c);
            break;
        default:
            put(c);
            break;
        }
    }
    if (out && room > 0) out[o] = 0;
    if (cut) zpage_internal::logBounded("PROBLEM: with mask %s; expanded mask cut at %d characters\n", mask, o);
    if (length) *length = len;
    if (decimals) *decimals = dec;
    return edit ? 1 : 0;
}
