/*
 * Turns the text of a scenario file into groups of actions for the simulator. loadScenario goes
 * line by line: tokenize splits the line, the first word picks the action, and parseBytes decodes
 * quoted text, hex and bare words into bytes. An "answer" line opens a group, packet words append
 * to the newest group, and attribute lines change the action added last, so the order of lines
 * carries meaning. The first bad line ends the load with its number in the error text; the helpers
 * themselves only report failure.
 */
#include "sim_scenario.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zatsim {

namespace {

// Splits a line into tokens. Quoted tokens keep their quotes (and an x prefix)
// so that parseBytes can tell text from hex; "#" outside quotes starts a comment.
bool tokenize(const std::string& line, std::vector<std::string>& tokens) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') { ++i; continue; }
        // A "#" counts only where a token would start; in a#b it is an ordinary character of the
        // word.
        if (c == '#') break;
        std::string tok;
        // The x is a hex prefix only when a quote follows directly, so words such as xyz stay
        // bare. After this step i stands on that quote.
        if (c == 'x' && i + 1 < line.size() && line[i + 1] == '"') tok += line[i++];
        if (line[i] == '"') {
            tok += line[i++];
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                tok += d;
                // A backslash takes the next character with it, so an escaped quote does not close
                // the token. Both are kept, because decoding is left to parseBytes.
                if (d == '\\' && i < line.size()) { tok += line[i++]; continue; }
                if (d == '"') { closed = true; break; }
            }
            if (!closed) return false;
        } else {
            // Quotes inside a bare word have no effect: ab"c d" splits at the blank.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                tok += line[i++];
        }
        tokens.push_back(tok);
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseNumber(const std::string& s, long& out) {
    // strtol would accept an empty string as 0, with end on the terminator, so it is refused
    // first.
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 0 lets the prefix choose: 16 and 0x10 both give 16, while 010 gives 8. Trailing
    // characters, as in 12ab, fail the check on end.
    out = strtol(s.c_str(), &end, 0);
    return *end == '\0';
}

bool oneBytes(const std::string& token, Bytes& out) {
    return parseBytes(std::vector<std::string>{token}, 0, out);
}

// Decodes one operand. An absent operand and one that cannot be decoded both give an empty string,
// so a caller that needs a value has to test for that, as await does.
std::string text(const std::vector<std::string>& t, size_t i) {
    Bytes b;
    if (i >= t.size() || !oneBytes(t[i], b)) return "";
    return std::string(b.begin(), b.end());
}

}  // namespace

// Joins the bytes of all tokens from index "from" on, with nothing between them: "AB" x"0d 0a" C
// gives 41 42 0d 0a 43. The output is cleared first, so it never adds to old content, and after a
// false return it may hold a part.
bool parseBytes(const std::vector<std::string>& tokens, size_t from, Bytes& out) {
    out.clear();
    for (size_t k = from; k < tokens.size(); ++k) {
        const std::string& t = tokens[k];
        if (t.size() >= 3 && t[0] == 'x' && t[1] == '"') {
            std::string digits;
            // Starts behind the x and the quote and stops before the closing quote. Blanks only
            // group the digits, so the count is tested for evenness after they are gone.
            for (size_t i = 2; i + 1 < t.size(); ++i)
                if (t[i] != ' ') digits += t[i];
            if (digits.size() % 2) return false;
            for (size_t i = 0; i < digits.size(); i += 2) {
                int hi = hexDigit(digits[i]), lo = hexDigit(digits[i + 1]);
                if (hi < 0 || lo < 0) return false;
                out.push_back(static_cast<unsigned char>(hi * 16 + lo));
            }
        } else if (!t.empty() && t[0] == '"') {
            for (size_t i = 1; i + 1 < t.size(); ++i) {
                char c = t[i];
                if (c != '\\') { out.push_back(static_cast<unsigned char>(c)); continue; }
                // In a token from tokenize a backslash is always followed by another character
                // before the closing quote, so this step stays inside the token.
                char e = t[++i];
                if (e == 'n') out.push_back('\n');
                else if (e == 'r') out.push_back('\r');
                else if (e == 't') out.push_back('\t');
                else if (e == 'x' && i + 2 < t.size()) {
                    // For "\x41" i stands on the x, the digits at i + 1 and i + 2 give 65, and i
                    // then moves onto the second digit so that the loop goes on behind it.
                    int hi = hexDigit(t[i + 1]), lo = hexDigit(t[i + 2]);
                    if (hi < 0 || lo < 0) return false;
                    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
                    i += 2;
                } else out.push_back(static_cast<unsigned char>(e));
            }
        } else {
            out.insert(out.end(), t.begin(), t.end());
        }
    }
    return true;
}

bool loadScenario(const std::string& path, Scenario& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // Reset only once the file is open: a failed open leaves the caller's scenario as it was,
    // while a bad line leaves it partly filled.
    out = Scenario();
    Action* current = nullptr;   // the packet that attribute lines refine
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::vector<std::string> t;
        if (!tokenize(line, t)) return fail("unterminated quote");
        if (t.empty()) continue;
        const std::string& w = t[0];
        long n = 0;
        Bytes bytes;
        // Handled before the check for an open answer, so formats may stand at the top of the
        // file. A repeated name replaces the earlier file, and the current packet stays current.
        if (w == "format") {
            if (t.size() != 3) return fail("format NAME FILE");
            out.formats[t[1]] = t[2];
            continue;
        }
        if (w == "answer") {
            out.answers.emplace_back();
            // Attributes must not reach back into the previous group, so a packet has to come
            // first.
            current = nullptr;
            continue;
        }
        if (out.answers.empty()) return fail("'" + w + "' before the first 'answer'");
        std::vector<Action>& group = out.answers.back();
        // Growing the vector may move its actions, so current is taken afresh after each append.
        auto add = [&](Action::Kind k) {
            group.emplace_back();
            group.back().kind = k;
            current = &group.back();
            return current;
        };
        if (w == "prok") add(Action::Prok);
        else if (w == "msgo") add(Action::Msgo);
        else if (w == "close") add(Action::Close);
        else if (w == "drop") add(Action::Drop);
        else if (w == "stall") add(Action::Stall);
        else if (w == "delay") {
            if (t.size() != 2 || !parseNumber(t[1], n) || n < 0) return fail("delay MS");
            add(Action::Delay)->delayMs = static_cast<int>(n);
        } else if (w == "await") {
            // The bound must lie between 1 and 3600000 ms, which is one hour. Without it the
            // action keeps its default.
            if (t.size() < 2 || t.size() > 3 || text(t, 1).empty() ||
                (t.size() == 3 && (!parseNumber(t[2], n) || n <= 0 || n > 3600000)))
                return fail("await FILE [MS]");
            Action* a = add(Action::Await);
            a->awaitPath = text(t, 1);
            if (t.size() == 3) a->awaitBoundMs = static_cast<int>(n);
        } else if (w == "screen") {
            if (t.size() < 2 || t.size() > 3) return fail("screen NAME [O|V|E|F|letter]");
            Action* a = add(Action::Screen);
            a->name = text(t, 1);
            // Takes the first character of the token as written, without decoding: screen S1 O
            // gives the letter O.
            if (t.size() == 3) a->letter = t[2][0];
        } else if (w == "end") {
            Action* a = add(Action::End);
            if (t.size() >= 2) {
                std::string r = text(t, 1);
                a->reason = r.empty() ? ' ' : r[0];
            }
            // All tokens from the third on form one run of bytes.
            if (t.size() >= 3 && !parseBytes(t, 2, a->cda)) return fail("bad CDA bytes");
        } else if (w == "hubtx") {
            if (t.size() != 3) return fail("hubtx GROUP FORM");
            Action* a = add(Action::HubRead);
            a->group = text(t, 1);
            a->form = text(t, 2);
        } else if (w == "page") {
            if (t.size() != 4) return fail("page FORM HEADER PAGE");
            Action* a = add(Action::HubSend);
            a->form = text(t, 1);
            if (!oneBytes(t[2], a->header) || !oneBytes(t[3], a->page)) return fail("bad bytes");
        } else if (w == "raw" || w == "wire") {
            Action* a = add(w == "raw" ? Action::Raw : Action::Wire);
            if (!parseBytes(t, 1, a->raw)) return fail("bad bytes");
        } else {
            // Attribute lines refine the packet above them.
            if (!current) return fail("attribute '" + w + "' without a packet");
            // The reference holds for this line only, which is enough because attribute lines
            // append nothing.
            Action& a = *current;
            bool isScreen = a.kind == Action::Screen;
            // Accepted after any action, unlike the words below, which depend on its kind.
            if (w == "to") {
                if (t.size() != 2) return fail("to other|NUMBER");
                if (t[1] == "other") a.to = Action::Other;
                else if (parseNumber(t[1], n)) { a.to = Action::Fixed; a.toValue = uint32_t(n); }
                else return fail("to other|NUMBER");
            } else if (w == "group" && (a.kind == Action::HubSend || a.kind == Action::HubRead)) {
                a.group = text(t, 1);
            } else if (!isScreen) {
                // From here on only screens remain, so the words below need no check of the kind.
                return fail("unknown word '" + w + "'");
            } else if (w == "ids") {
                if (t.size() != 5) return fail("ids A B C D");
                for (int i = 0; i < 4; ++i) {
                    if (!parseNumber(t[i + 1], n)) return fail("ids A B C D");
                    a.ids[i] = uint32_t(n);
                }
                a.haveIds = true;
            } else if (w == "size" || w == "count" || w == "params" || w == "pib-size") {
                if (t.size() != 2 || !parseNumber(t[1], n) || n < 0) return fail(w + " NUMBER");
                if (w == "size") a.size = int(n);
                else if (w == "count") a.count = int(n);
                else if (w == "params") a.params = size_t(n);
                else a.pibSize = size_t(n);
            } else if (w == "status" || w == "terminal") {
                std::string v = text(t, 1);
                if (w == "status") a.status = v.empty() ? ' ' : v[0];
                else a.terminal = v;
            } else if (w == "bad-param-length") {
                a.badParamLength = true;
            } else if (w == "pib" || w == "data" || w == "fcc" || w == "cursor" || w == "error") {
                // One decoder serves all five fields. Since parseBytes clears its target, a
                // repeated line replaces the earlier value.
                Bytes& dst = w == "pib" ? a.pib : w == "data" ? a.data : w == "fcc" ? a.fcc
                             : w == "cursor" ? a.cursor : a.error;
                if (!parseBytes(t, 1, dst)) return fail("bad bytes");
            } else {
                return fail("unknown word '" + w + "'");
            }
        }
    }
    // One "answer" is enough, even with no packets under it. The line number in this message is
    // that of the last line read, or 0 for an empty file.
    if (out.answers.empty()) return fail("no 'answer'");
    return true;
}

}  // namespace zatsim
